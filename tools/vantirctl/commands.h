// The subcommands of vantirctl: each adds itself to the command line and runs when chosen.
#pragma once

#include <CLI/CLI.hpp>

namespace vantir::ctl {

// Registers a subcommand; `exit_code` receives the status the program ends with.
void add_update_command(CLI::App& app, int& exit_code);
void add_publish_command(CLI::App& app, int& exit_code);
void add_serve_command(CLI::App& app, int& exit_code);

}  // namespace vantir::ctl
