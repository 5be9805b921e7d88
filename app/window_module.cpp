// The window as a module of its own, loaded by the program only when it opens
// the window: the command line then starts without Qt Widgets, whose loading
// and binding took longer than reading a small picture.
#include <QApplication>
#include <QString>
#include <cstdio>
#include <exception>

#include "app/window/interface_language.h"
#include "app/window/main_window.h"
#include "app/window/program_look.h"
#include "app/window_module.h"
#include "formats/formats.h"
#include "platform/settings_location.h"

extern "C" __attribute__((visibility("default"))) int LumastampRunWindow(int argc, char** argv,
                                                                         const char* picture) {
  // An exception must not cross into the loader's caller, a C interface.
  try {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Lumastamp");
    const lumastamp::platform::SettingsLocation settings = lumastamp::platform::LocateSettings();
    const QString language = lumastamp::window::InterfaceLanguage(settings.readPath);
    if (!lumastamp::window::InstallInterfaceLanguage(application, language))
      std::fprintf(stderr, "lumastamp: no %s translation; the window stays Chinese\n", language.toLocal8Bit().constData());
    QApplication::setWindowIcon(lumastamp::window::ProgramIcon());
    lumastamp::formats::InitializeFormats();
    lumastamp::window::MainWindow window(settings);
    window.show();
    if (picture != nullptr) window.OpenPicture(QString::fromLocal8Bit(picture));
    return QApplication::exec();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lumastamp: the window failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "lumastamp: the window failed\n");
  }
  return 1;
}
