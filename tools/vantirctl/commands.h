// The subcommands of vantirctl: each adds itself to the command line and runs when chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>

namespace vantir::ctl {

// Registers a subcommand; `exit_code` receives the status the program ends with.
void add_update_command(CLI::App& app, int& exit_code);
void add_uninstall_command(CLI::App& app, int& exit_code);
void add_publish_command(CLI::App& app, int& exit_code);
void add_serve_command(CLI::App& app, int& exit_code);
void add_keygen_command(CLI::App& app, int& exit_code);
void add_sign_command(CLI::App& app, int& exit_code);
void add_prune_command(CLI::App& app, int& exit_code);

// Whether standard output is a terminal, where live progress lines are drawn; and its width.
bool stdout_is_terminal();
size_t terminal_columns();

// --expires-in DAYS, shared by publish and sign.
CLI::Option* add_expiry_option(CLI::App& command, std::optional<unsigned>& days);

}  // namespace vantir::ctl
