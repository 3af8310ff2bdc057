// Starting programs on Linux with posix_spawn: glibc reports a failed exec (or chdir) in the
// child as the return value, so the caller gets the real errno.
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/error_text.h"

extern char** environ;

namespace vantir::platform {
namespace {

namespace fs = std::filesystem;

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The launcher's environment with the extra variables added or replacing their namesakes.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [extra_name, value] : extra) replaced = replaced || extra_name == name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Redirections {
  int standard_input = -1;
  int standard_output = -1;
  int standard_error = -1;
  // Handed to the child as descriptor kHandoverFd; every other one is closed.
  int handover = -1;
};

// The descriptor a new launcher finds its handover pipe on.
constexpr int kHandoverFd = 3;
constexpr const char* kHandoverVariable = "VANTIR_HANDOVER";

// Returns the child's pid or the errno of the failure.
Result<pid_t> spawn(const SpawnOptions& options, const Redirections& redirect) {
  const std::string& program_text = options.program.native();
  if (program_text.empty()) return fail(os_error_text(ENOENT));
  // The child changes folder before exec, so a relative program path must be fixed first.
  const bool search = program_text.find('/') == std::string::npos;
  std::string program = program_text;
  if (!search && options.program.is_relative()) {
    std::error_code error;
    const auto absolute = fs::absolute(options.program, error);
    if (error) return fail(error_code_text(error));
    program = absolute.native();
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(options.args.size() + 1);
  argv_texts.push_back(program_text);
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  auto argv = pointers_to(argv_texts);

  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (!options.extra_env.empty()) {
    env_texts = merged_environment(options.extra_env);
    envp = pointers_to(env_texts);
  }

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return fail(os_error_text(ENOMEM));
  int rc = 0;
  auto add = [&rc](int result) {
    if (rc == 0) rc = result;
  };
  if (redirect.standard_input >= 0) {
    add(::posix_spawn_file_actions_adddup2(actions.get(), redirect.standard_input, 0));
  }
  if (redirect.standard_output >= 0) {
    add(::posix_spawn_file_actions_adddup2(actions.get(), redirect.standard_output, 1));
  }
  if (redirect.standard_error >= 0) {
    add(::posix_spawn_file_actions_adddup2(actions.get(), redirect.standard_error, 2));
  }
  int first_closed = 3;
  if (redirect.handover >= 0) {
    add(::posix_spawn_file_actions_adddup2(actions.get(), redirect.handover, kHandoverFd));
    first_closed = kHandoverFd + 1;
  }
  // The launcher's own descriptors (sockets, files being written) are none of the child's
  // business, whether or not whoever opened them asked for close-on-exec.
  add(::posix_spawn_file_actions_addclosefrom_np(actions.get(), first_closed));
  if (options.working_dir && !options.working_dir->empty()) {
    add(::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str()));
  }
  // The child starts with default signal handling and nothing blocked, whatever the launcher's
  // threads changed.
  sigset_t defaults;
  sigset_t empty;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&empty);
  add(::posix_spawnattr_setsigdefault(attributes.get(), &defaults));
  add(::posix_spawnattr_setsigmask(attributes.get(), &empty));
  add(::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (rc != 0) return fail(os_error_text(rc));

  pid_t pid = 0;
  char** env = envp.empty() ? environ : envp.data();
  rc =
      search
          ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), env)
          : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), env);
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads both pipes to their end; reading one at a time could stall a child that fills the other.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buffer[16384];
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// The handover pipe this process was given, once take_handover has checked it.
int g_handover_fd = -1;

}  // namespace

Status spawn_detached(const SpawnOptions& options) {
  auto pid = spawn(options, {});
  if (!pid) return pid.failure();
  // Nobody waits for the game, but someone must collect its exit status, or it stays a zombie
  // for as long as the launcher lives.
  try {
    std::thread([child = *pid] { wait_for(child); }).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

Result<int> run_and_wait(const SpawnOptions& options) {
  Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_input.get() < 0) return fail(os_error_text(errno));
  auto pid = spawn(options, {null_input.get(), -1, -1});
  if (!pid) return pid.failure();
  const int code = wait_for(*pid);
  if (code < 0) return fail(os_error_text(errno));
  return code;
}

Result<ProcessOutput> run_and_capture(const SpawnOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_input.get() < 0) return fail(os_error_text(errno));

  auto pid = spawn(options, {null_input.get(), out_write.get(), err_write.get()});
  if (!pid) return pid.failure();
  // Only the child may hold the write ends now, so the reads end when it does.
  out_write.reset();
  err_write.reset();
  null_input.reset();

  ProcessOutput output;
  drain(out_read.get(), err_read.get(), output.standard_output, output.standard_error);
  output.exit_code = wait_for(*pid);
  return output;
}

Result<Handover> spawn_awaiting_ready(const SpawnOptions& options,
                                     std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd read_end(pipe_fds[0]);
  // Above the descriptor the child receives it on, so the hand-over is always a real dup2.
  Fd write_end(::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, kHandoverFd + 1));
  ::close(pipe_fds[1]);
  if (write_end.get() < 0) return fail(os_error_text(errno));

  SpawnOptions with_channel = options;
  with_channel.extra_env.emplace_back(kHandoverVariable, std::to_string(kHandoverFd));
  Redirections redirect;
  redirect.handover = write_end.get();
  auto pid = spawn(with_channel, redirect);
  if (!pid) return pid.failure();
  // From now on only the child holds the write end: the pipe reads as ended once it exits.
  write_end.reset();

  Handover outcome = Handover::Silent;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char byte = 0;
    const ssize_t n = ::read(read_end.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    outcome = n == 1 ? Handover::Ready : Handover::Exited;
    break;
  }
  if (outcome == Handover::Ready) {
    // The new launcher outlives this process; its exit status is collected by whoever adopts it.
    try {
      std::thread([child = *pid] { wait_for(child); }).detach();
    } catch (const std::system_error&) {
    }
    return outcome;
  }
  // A program that closed the pipe without a word may still be running; one that hangs must not
  // open a window after this launcher has taken its place back.
  ::kill(*pid, SIGKILL);
  wait_for(*pid);
  return outcome;
}

bool take_handover() {
  const char* value = std::getenv(kHandoverVariable);
  if (value == nullptr) return false;
  const bool ours = std::string_view(value) == std::to_string(kHandoverFd);
  ::unsetenv(kHandoverVariable);
  struct stat info {};
  // Only a pipe that was really handed over: descriptor 3 may be anything in other programs.
  if (!ours || ::fstat(kHandoverFd, &info) != 0 || !S_ISFIFO(info.st_mode)) return false;
  ::fcntl(kHandoverFd, F_SETFD, FD_CLOEXEC);
  g_handover_fd = kHandoverFd;
  return true;
}

void announce_ready() {
  if (g_handover_fd < 0) return;
  // A waiting launcher that has gone away must not take this one with it: SIGPIPE is held back
  // on this thread for the write and a pending one is taken off again.
  sigset_t pipe_signal, previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const char byte = 1;
  ssize_t written = 0;
  do {
    written = ::write(g_handover_fd, &byte, 1);
  } while (written < 0 && errno == EINTR);
  if (written < 0 && errno == EPIPE) {
    const timespec now{0, 0};
    ::sigtimedwait(&pipe_signal, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(g_handover_fd);
  g_handover_fd = -1;
}

}  // namespace vantir::platform
