// vantirctl: runs the launcher's work without a window, for servers, support and benchmarks.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include "platform/windows/wide.h"
#endif

#include "tools/vantirctl/commands.h"
#include "release/version_line.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Status texts are UTF-8 ("…").
  ::SetConsoleOutputCP(CP_UTF8);
  // The narrow arguments are in the ANSI code page, which cannot hold every folder name; take
  // the wide ones and use UTF-8 inside, as everywhere else.
  std::vector<std::string> owned;
  int count = 0;
  if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) owned.push_back(vantir::platform::win::narrow(wide[i]));
    ::LocalFree(wide);
  }
  std::vector<char*> utf8_argv;
  for (std::string& arg : owned) utf8_argv.push_back(arg.data());
  utf8_argv.push_back(nullptr);
  if (!owned.empty()) {
    argc = static_cast<int>(owned.size());
    argv = utf8_argv.data();
  }
#endif
  CLI::App app{"Vantir Online launcher tools", "vantirctl"};
  app.set_version_flag("--version", vantir::version_line({}));
  app.require_subcommand(1);
  int exit_code = 0;
  vantir::ctl::add_update_command(app, exit_code);
  vantir::ctl::add_uninstall_command(app, exit_code);
  vantir::ctl::add_publish_command(app, exit_code);
  vantir::ctl::add_serve_command(app, exit_code);
  vantir::ctl::add_keygen_command(app, exit_code);
  vantir::ctl::add_sign_command(app, exit_code);
  vantir::ctl::add_prune_command(app, exit_code);
  CLI11_PARSE(app, argc, argv);
  return exit_code;
}
