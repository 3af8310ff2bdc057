// `vantirctl update`: one update run without a window and without a self-update.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "model/launcher_state.h"
#include "model/size_text.h"
#include "model/transfer_rate.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "tools/vantirctl/commands.h"
#include "worker/update_worker.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vantir::ctl {

bool stdout_is_terminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

size_t terminal_columns() {
#ifndef _WIN32
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

namespace {

using Clock = std::chrono::steady_clock;

void put_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string phase_line(const LauncherState& state) {
  return std::string(phase_name(state.phase)) + ": " + state.status;
}

// At most `columns` code points, so the live line never wraps.
std::string clip(const std::string& text, size_t columns) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++count > columns) return text.substr(0, i);
  }
  return text;
}

// Prints what the run publishes: status lines and phase changes into a pipe or file, a live
// progress line on a terminal. The last line is always "{phase}: {status}".
class Reporter {
 public:
  explicit Reporter(bool terminal) : terminal_(terminal) {}

  // Lines the download phase published since the last call, each printed once and in order:
  // a file can come and go between two samples of the state.
  void show_lines(const std::vector<std::string>& lines) {
    if (terminal_) return;
    for (const std::string& line : lines) {
      if (phase_ != Phase::Downloading) {
        phase_ = Phase::Downloading;
        print(std::string(phase_name(Phase::Downloading)) + ": " + line);
      } else {
        print(line);
      }
      status_ = line;
    }
  }

  void show(const LauncherState& state) {
    if (terminal_) {
      draw_live(state);
      return;
    }
    // While downloading, the lines above tell every change; the state lags behind them.
    if (state.phase == Phase::Downloading && phase_ == Phase::Downloading) return;
    if (state.phase != phase_) {
      phase_ = state.phase;
      status_ = state.status;
      print(phase_line(state));
    } else if (state.status != status_) {
      status_ = state.status;
      print(state.status);
    }
  }

  void finish(const LauncherState& state) {
    if (terminal_) {
      std::fputs("\r\x1b[K", stdout);
      last_line_.clear();
    }
    if (last_line_ != phase_line(state)) print(phase_line(state));
  }

 private:
  void print(const std::string& line) {
    put_line(line);
    last_line_ = line;
  }

  void draw_live(const LauncherState& state) {
    std::string line = state.status;
    if (state.phase == Phase::Downloading && state.total_bytes > 0) {
      line = progress_text(state) + "  " + state.status;
    }
    std::fputs(("\r\x1b[K" + clip(line, terminal_columns() - 1)).c_str(), stdout);
    std::fflush(stdout);
  }

  std::string progress_text(const LauncherState& state) {
    if (state.paused) {
      meter_.clear();
    } else {
      meter_.add(Clock::now(), state.downloaded_bytes);
    }
    constexpr int kBarWidth = 24;
    const double fraction = std::min(
        1.0, static_cast<double>(state.downloaded_bytes) / static_cast<double>(state.total_bytes));
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] ";
    bar += format_download_progress(state.downloaded_bytes, state.total_bytes);
    const uint64_t left = state.total_bytes - std::min(state.total_bytes, state.downloaded_bytes);
    if (const std::string rate = format_rate_and_time_left(meter_.bytes_per_second(), left);
        !rate.empty()) {
      bar += "  " + rate;
    }
    return bar;
  }

  bool terminal_;
  Phase phase_ = Phase::Checking;
  std::string status_;
  std::string last_line_;
  RateMeter meter_;
};

// The install folder as it will be recorded: absolute, so that a run from another folder finds
// the same game, and with "." and ".." resolved lexically (the folder need not exist yet).
Result<std::filesystem::path> install_folder_from(const std::string& text) {
  if (text.empty()) return fail("--install needs a folder: an empty text names none");
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(utf8_to_path(text), error);
  if (error) {
    return fail("--install " + text + ": " + platform::error_code_text(error));
  }
  folder = folder.lexically_normal();
  // "game/" and "game" are one folder; a root keeps its separator.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

int exit_code_for(Phase phase) {
  switch (phase) {
    case Phase::Ready:
      return 0;
    case Phase::ChooseInstallLocation:
      return 2;
    default:
      return 1;
  }
}

struct UpdateArgs {
  std::optional<std::string> install_dir;
  bool repair = false;
  bool preload = false;
  std::optional<std::string> cacert;
  std::optional<uint64_t> max_rate;
};

// The whole PEM file; a root that cannot be read must stop the run, not be dropped silently.
Result<std::string> read_roots(const std::string& file) {
  auto opened = platform::File::open_read(utf8_to_path(file));
  if (!opened) return fail("cannot read " + file + ": " + opened.error());
  std::string text;
  char buffer[16384];
  for (;;) {
    const auto got = opened->read(std::span<char>(buffer, sizeof buffer));
    if (!got) return fail("cannot read " + file + ": " + got.error());
    if (*got == 0) break;
    text.append(buffer, *got);
  }
  return text;
}

int run_update_command(const UpdateArgs& args) {
  std::optional<InstallChoice> choice;
  // The folder as given (no product folder added): a server's install path is not a picked
  // parent folder.
  if (args.install_dir) {
    auto folder = install_folder_from(*args.install_dir);
    if (!folder) {
      std::fprintf(stderr, "%s\n", folder.error().c_str());
      return 2;
    }
    choice = InstallChoice{std::move(*folder), false, false};
  }
  RunOptions options;
  options.allow_self_update = false;
  options.create_shortcuts = false;
  options.offer_kept_release = false;
  options.repair = args.repair;
  options.preload = args.preload;
  // One run per data folder: a background run holding it is asked to stop, as a window does.
  options.lock = std::make_shared<DataFolderLock>();
  if (args.max_rate) {
    options.control = std::make_shared<TransferControl>();
    options.control->set_max_rate(*args.max_rate);
  }
  if (args.cacert) {
    auto roots = read_roots(*args.cacert);
    if (!roots) {
      std::fprintf(stderr, "%s\n", roots.error().c_str());
      return 1;
    }
    options.extra_roots_pem = std::move(*roots);
  }

  // Status lines of the download phase, queued by the worker and printed by this thread.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  options.on_status = [&](const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  };
  const auto take_lines = [&] {
    std::lock_guard lock(lines_mutex);
    return std::exchange(lines, {});
  };

  SharedState state;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    run_worker(state, std::move(choice), options);
    done = true;
  });

  const bool terminal = stdout_is_terminal();
  Reporter reporter(terminal);
  const auto interval = terminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(10);
  while (!done) {
    // The state first: any line it already shows is in the queue by then.
    const LauncherState now = state.snapshot();
    reporter.show_lines(take_lines());
    reporter.show(now);
    std::this_thread::sleep_for(interval);
  }
  worker.join();
  const LauncherState final_state = state.snapshot();
  reporter.show_lines(take_lines());
  if (!terminal) reporter.show(final_state);
  reporter.finish(final_state);
  if (final_state.phase == Phase::ChooseInstallLocation) {
    // The window would ask now; a command line cannot, so it says what to pass.
    std::fputs("No install folder is recorded yet: run again with --install FOLDER to install "
               "the game there.\n",
               stderr);
  }
  return exit_code_for(final_state.phase);
}

}  // namespace

void add_update_command(CLI::App& app, int& exit_code) {
  auto* command = app.add_subcommand(
      "update", "Bring the game up to date the way the launcher does, without a window");
  auto args = std::make_shared<UpdateArgs>();
  command
      ->add_option_function<std::string>(
          "--install", [args](const std::string& dir) { args->install_dir = dir; },
          "Install into DIR, exactly this folder (a relative one is taken from the current folder), "
          "and record it as the install location")
      ->type_name("DIR");
  command->add_flag_function(
      "--repair", [args](int64_t) { args->repair = true; },
      "Hash every file again on every core instead of trusting the verified cache");
  command->add_flag_function(
      "--preload", [args](int64_t) { args->preload = true; },
      "Once the game is up to date, also fetch the next release the manifest pre-loads, as the "
      "launcher does");
  command
      ->add_option_function<std::string>(
          "--cacert", [args](const std::string& file) { args->cacert = file; },
          "Also trust the certificate authorities in FILE (PEM), beside the built-in roots")
      ->type_name("FILE");
  command
      ->add_option_function<std::string>(
          "--max-rate",
          [args](const std::string& text) {
            auto rate = parse_rate(text);
            if (!rate) throw CLI::ValidationError("--max-rate", rate.error());
            args->max_rate = *rate;
          },
          "Download at most RATE bytes a second over all transfers (K, M and G are 1024, 1024^2 "
          "and 1024^3: 5M is 5 MB/s)")
      ->type_name("RATE");
  command->callback([args, &exit_code] { exit_code = run_update_command(*args); });
}

}  // namespace vantir::ctl
