// Entry point. A command on the line runs headless and never creates a GUI
// application object; a bare start, or a lone picture file, opens the window,
// which lives in a module of its own (lumastamp-window.so) so that the
// commands start without loading Qt Widgets.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/window_module.h"

namespace {

using lumastamp::app::kWindowEntry;
using lumastamp::app::kWindowModule;

// How long the start waits to learn whether a lone argument is a file.
constexpr std::chrono::seconds kArgumentLookLimit(2);

// A single existing file (not an option, not a command) is a picture to open.
// The file is looked for on a thread of its own: on a hung network mount the
// look never ends, and the start must not wait for it. An argument that has
// not answered in time is taken as a picture: the window opens, keeps
// waiting for the file on its own worker and says so.
bool IsPictureArgument(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') return false;
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    bool known = false;
    bool isFile = false;
  };
  const auto answer = std::make_shared<Answer>();
  try {
    std::thread([answer, path = std::string(argv[1])] {
      std::error_code ec;
      const bool isFile = std::filesystem::is_regular_file(path, ec);
      const std::lock_guard lock(answer->mutex);
      answer->known = true;
      answer->isFile = isFile;
      answer->ready.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::error_code ec;
    return std::filesystem::is_regular_file(argv[1], ec);
  }
  std::unique_lock lock(answer->mutex);
  if (!answer->ready.wait_for(lock, kArgumentLookLimit, [&] { return answer->known; })) return true;
  return answer->isFile;
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether the toolkit has somewhere to show the window: an X or Wayland
// display, or a platform that needs none (QT_QPA_PLATFORM=offscreen, vnc,
// ...). Without one the toolkit aborts the whole process with a message
// about plugins that tells a user on a server nothing.
bool CanShowWindow() {
  const char* platforms = std::getenv("QT_QPA_PLATFORM");
  if (platforms == nullptr || *platforms == '\0') return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
  // "wayland;xcb" tries each in turn; "name:options" passes options.
  std::istringstream list(platforms);
  for (std::string entry; std::getline(list, entry, ';');) {
    const std::string name = entry.substr(0, entry.find(':'));
    if (name == "xcb") {
      if (IsSet("DISPLAY")) return true;
    } else if (name.starts_with("wayland")) {
      if (IsSet("WAYLAND_DISPLAY")) return true;
    } else if (!name.empty()) {
      return true;
    }
  }
  return false;
}

// In the build tree the module sits beside the program; installed, it is in
// a private folder the program's run path names, where dlopen looks for a
// bare name.
std::string WindowModulePath() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = program.parent_path() / kWindowModule;
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return kWindowModule;
}

struct ModuleCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

int RunWindow(int argc, char** argv, const char* picture) {
  if (!CanShowWindow()) {
    std::cerr << "lumastamp: no display: set DISPLAY or use a command (stamp, convert, info)\n";
    return 1;
  }
  const std::string path = WindowModulePath();
  const std::unique_ptr<void, ModuleCloser> module(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!module) {
    std::cerr << "lumastamp: cannot open the window: " << dlerror() << '\n';
    return 1;
  }
  const auto run = reinterpret_cast<decltype(&LumastampRunWindow)>(dlsym(module.get(), kWindowEntry));
  if (run == nullptr) {
    std::cerr << "lumastamp: " << path << " has no window entry\n";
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
