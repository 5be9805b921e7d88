// Entry point. A command on the line runs headless and never creates a GUI
// application object; a bare start, or a lone picture file, opens the window.
#include <QApplication>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/window/main_window.h"
#include "app/window/settings.h"
#include "formats/formats.h"

namespace {

// A single existing file (not an option, not a command) is a picture to open.
bool IsPictureArgument(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(argv[1], ec);
}

int RunWindow(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Lumastamp");
  lumastamp::formats::InitializeFormats();
  lumastamp::window::MainWindow window(lumastamp::window::SettingsPath());
  window.show();
  if (IsPictureArgument(argc, argv)) window.OpenPicture(QString::fromLocal8Bit(argv[1]));
  return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2 || IsPictureArgument(argc, argv)) return RunWindow(argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return lumastamp::app::RunCli(args, std::cout, std::cerr);
}
