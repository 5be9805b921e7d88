#include "platform/fonts.h"

#include <cstdio>

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace lumastamp::platform {

namespace {

struct FaceMapping {
  const char* designName;  // lower case
  const char* installed;
};

// Metric-compatible faces keep line breaks and text widths as designed.
constexpr FaceMapping kFaceMappings[] = {
    {"times new roman", "Liberation Serif"},
    {"arial", "Liberation Sans"},
    {"ms sans serif", "Liberation Sans"},
    {"microsoft sans serif", "Liberation Sans"},
    {"courier new", "Liberation Mono"},
};

constexpr const char* kCjkFallbacks[] = {"WenQuanYi Zen Hei", "Noto Sans CJK SC", "Noto Serif CJK SC",
                                         "AR PL UMing CN", "Droid Sans Fallback"};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string MappedFace(const std::string& family) {
  const std::string key = Lower(family);
  for (const FaceMapping& mapping : kFaceMappings)
    if (key == mapping.designName) return mapping.installed;
  return family;
}

// The toolkit tears its own globals down before ours are destroyed, so
// deleting the application object at exit would crash: it is kept until the
// process ends, together with the argc/argv it insists on referencing.
struct KeepUntilExit {
  void operator()(QGuiApplication*) const {}
};

struct FontSystem {
  int argc = 1;
  char name[16] = "lumastamp";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QGuiApplication, KeepUntilExit> app;
};

FontSystem& TheFontSystem() {
  static FontSystem system;
  return system;
}

}  // namespace

bool FontSystemRunning() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

namespace {

// Headless runs (root shells, CI, cron) often have no XDG_RUNTIME_DIR; Qt's
// notice about it is noise in a command's output, every other message passes.
QtMessageHandler gPreviousHandler = nullptr;

void QuietMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))) return;
  if (gPreviousHandler) {
    gPreviousHandler(type, context, message);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(message));
  }
}

}  // namespace

bool StartFontSystem() {
  if (FontSystemRunning()) return true;
  gPreviousHandler = qInstallMessageHandler(QuietMessageHandler);
  // A non-GUI application object already exists: a second one cannot be made.
  if (QCoreApplication::instance() != nullptr) return false;
  // Only the window shows anything; text drawn into a picture needs fonts,
  // never a display, and a command must run the same with or without one.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  FontSystem& system = TheFontSystem();
  system.app.reset(new QGuiApplication(system.argc, system.argv));
  return FontSystemRunning();
}

std::vector<std::string> FontFamiliesFor(const std::string& family) {
  std::vector<std::string> families;
  families.push_back(MappedFace(family.empty() ? std::string("Arial") : family));
  for (const char* cjk : kCjkFallbacks)
    if (families.front() != cjk) families.emplace_back(cjk);
  return families;
}

FontResolution ResolveFontFamily(const std::string& family) {
  FontResolution resolution;
  resolution.requested = family;
  const std::string mapped = FontFamiliesFor(family).front();
  resolution.used = mapped;
  if (!FontSystemRunning()) return resolution;
  if (QFontDatabase::hasFamily(QString::fromStdString(mapped))) return resolution;
  const QFont font(QString::fromStdString(mapped));
  resolution.used = QFontInfo(font).family().toStdString();
  resolution.substituted = true;
  return resolution;
}

}  // namespace lumastamp::platform
