// Entry point. A command on the line runs headless and never creates a GUI
// application object; a bare start, or a lone picture file, opens the window,
// which lives in a module beside the program (lumastamp-window.so) so that
// the commands start without loading Qt Widgets.
#include <dlfcn.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/window_module.h"

namespace {

using lumastamp::app::kWindowEntry;
using lumastamp::app::kWindowModule;

// A single existing file (not an option, not a command) is a picture to open.
bool IsPictureArgument(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(argv[1], ec);
}

std::filesystem::path WindowModulePath() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(kWindowModule) : program.parent_path() / kWindowModule;
}

struct ModuleCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

int RunWindow(int argc, char** argv, const char* picture) {
  const std::filesystem::path path = WindowModulePath();
  const std::unique_ptr<void, ModuleCloser> module(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!module) {
    std::cerr << "lumastamp: cannot open the window: " << dlerror() << '\n';
    return 1;
  }
  const auto run = reinterpret_cast<decltype(&LumastampRunWindow)>(dlsym(module.get(), kWindowEntry));
  if (run == nullptr) {
    std::cerr << "lumastamp: " << path.string() << " has no window entry\n";
    return 1;
  }
  return run(argc, argv, picture);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2) return RunWindow(argc, argv, nullptr);
  if (IsPictureArgument(argc, argv)) return RunWindow(argc, argv, argv[1]);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return lumastamp::app::RunCli(args, std::cout, std::cerr);
}
