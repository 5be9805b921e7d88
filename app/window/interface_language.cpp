/*
 * Chooses the window's language and installs its texts: the environment variable wins over the
 * settings file, and any "zh" tag needs no translation file.
 */
#include "app/window/interface_language.h"

#include <QCoreApplication>
#include <QTranslator>
#include <cstdlib>
#include <memory>

#include "app/window/program_look.h"
#include "app/window/settings.h"
#include "platform/ini_file.h"

namespace lumastamp::window {

QString InterfaceLanguage(const std::string& settingsPath) {
  // An empty LUMASTAMP_LANG counts as unset and falls through to the settings file.
  if (const char* wanted = std::getenv("LUMASTAMP_LANG"); wanted != nullptr && *wanted != '\0')
    return QString::fromLocal8Bit(wanted);
  const platform::IniFile ini(settingsPath);
  const std::string stored = ini.ReadText(kSettingsSection, "Language", kChinese);
  // An entry that is present but empty still yields Chinese.
  return stored.empty() ? QString(kChinese) : QString::fromStdString(stored);
}

bool InstallInterfaceLanguage(QCoreApplication& application, const QString& language) {
  // Any tag beginning "zh", such as "zh_TW", is treated as Chinese.
  if (language.startsWith("zh")) {
    InstallQtChineseTexts(application);
    return true;
  }
  auto translator = std::make_unique<QTranslator>();
  // Built into the program: "en" finds lumastamp_en, "en_GB" too.
  if (!translator->load(QStringLiteral(":/i18n/lumastamp_") + language)) return false;
  // The application owns the translator from here on; when loading fails, the unique_ptr deletes
  // it instead.
  translator->setParent(&application);
  return QCoreApplication::installTranslator(translator.release());
}

}  // namespace lumastamp::window
