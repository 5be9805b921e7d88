// Entry point. A command on the line runs headless and never creates a GUI
// application object; the window is for runs without one.
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc < 2) {
    // The main window takes over here once it exists; until then a bare
    // start explains itself.
    lumastamp::app::PrintHelp(std::cerr);
    return lumastamp::app::kExitUsage;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  return lumastamp::app::RunCli(args, std::cout, std::cerr);
}
