#include "app/window/program_look.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <memory>

namespace lumastamp::window {

namespace {

// The packaged icon's sizes, built into the program from the same files
// the installation puts in the icon theme.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

}  // namespace

bool InstallQtChineseTexts(QCoreApplication& application) {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  // Handed to the application, which keeps it installed until it ends.
  translator->setParent(&application);
  return QCoreApplication::installTranslator(translator.release());
}

QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : kIconSizes) icon.addFile(ProgramIconFile(size), QSize(size, size));
  return icon;
}

QString ProgramIconFile(int size) { return QStringLiteral(":/icons/lumastamp-%1.png").arg(size); }

}  // namespace lumastamp::window
