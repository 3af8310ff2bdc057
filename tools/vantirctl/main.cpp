// vantirctl: runs the launcher's work without a window, for servers, support and benchmarks.
#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tools/vantirctl/commands.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Status texts are UTF-8 ("…").
  ::SetConsoleOutputCP(CP_UTF8);
#endif
  CLI::App app{"Vantir Online launcher tools", "vantirctl"};
  app.require_subcommand(1);
  int exit_code = 0;
  vantir::ctl::add_update_command(app, exit_code);
  vantir::ctl::add_publish_command(app, exit_code);
  vantir::ctl::add_serve_command(app, exit_code);
  CLI11_PARSE(app, argc, argv);
  return exit_code;
}
