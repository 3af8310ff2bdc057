// `vantirctl serve`: serves a site folder over plain HTTP until interrupted.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/unicode.h"
#include "tools/serve.h"
#include "tools/vantirctl/commands.h"

namespace vantir::ctl {

namespace {

// Parsing fills one shared set of arguments, then the callback runs the server with them and
// stores the result in the caller's exit code. The run starts the server, prints its address,
// blocks the calling thread until an interrupt and then stops the server. Windows polls a flag set
// by a console handler; other platforms wait for a blocked signal.
struct ServeArguments {
  std::string site;
  std::string host = "127.0.0.1";
  int port = 8000;
};

#ifdef _WIN32
std::atomic<bool> g_interrupted{false};

// Windows calls this on another thread, hence the atomic flag. Returning TRUE marks Ctrl+C as
// handled, so the default handler does not end the process before the server is stopped.
BOOL WINAPI on_console_event(DWORD) {
  g_interrupted = true;
  return TRUE;
}
#endif

int run_serve_command(const ServeArguments& arguments) {
#ifndef _WIN32
  // Taken by sigwait below; blocked before the server starts its threads so none of them
  // receives the signal instead.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
  tools::ServeOptions options;
  options.site = utf8_to_path(arguments.site);
  options.host = arguments.host;
  options.port = arguments.port;
  options.log = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  auto server = tools::SiteServer::start(std::move(options));
  if (!server) {
    std::fprintf(stderr, "serve failed: %s\n", server.error().c_str());
    return 1;
  }
  // The address comes from the started server, since port 0 in the arguments names no real port.
  std::printf("serving %s at %s\n", arguments.site.c_str(), (*server)->url().c_str());
  std::fflush(stdout);
#ifdef _WIN32
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  while (!g_interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
#else
  int received = 0;
  sigwait(&signals, &received);
#endif
  (*server)->stop();
  return 0;
}

}  // namespace

void add_serve_command(CLI::App& app, int& exit_code) {
  auto* command = app.add_subcommand(
      "serve", "Serve a site folder over HTTP for development and demos (GET and HEAD only)");
  auto arguments = std::make_shared<ServeArguments>();
  command->add_option("SITE", arguments->site, "The site folder")->required();
  command->add_option("--host", arguments->host, "The address to listen on")->capture_default_str();
  command->add_option("--port", arguments->port, "The port; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  // The captured pointer keeps the fields the options write into alive after this function
  // returns; exit_code is a reference and must outlive parsing.
  command->callback([arguments, &exit_code] { exit_code = run_serve_command(*arguments); });
}

}  // namespace vantir::ctl
