// Launcher self-update: download beside the running program, swap, start the new one.
#include "worker/self_update.h"

#include <system_error>

#include "base/unicode.h"
#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "update/download.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#endif

namespace vantir {
namespace {

std::filesystem::path with_extension(std::filesystem::path path, const char* extension) {
  path.replace_extension(extension);
  return path;
}

// A rename that replaces an existing destination, with the system's error text.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef _WIN32
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(platform::os_error_text(platform::last_os_error()));
  }
#else
  if (std::rename(from.c_str(), to.c_str()) != 0) return fail(platform::os_error_text(errno));
#endif
  return {};
}

#ifndef _WIN32
// The download is written with the umask's plain file mode; the launcher must stay runnable.
Status make_executable(const std::filesystem::path& file) {
  using std::filesystem::perms;
  std::error_code error;
  std::filesystem::permissions(file,
                               perms::owner_all | perms::group_read | perms::group_exec |
                                   perms::others_read | perms::others_exec,
                               error);
  if (error) return fail("cannot replace the launcher: " + platform::error_code_text(error));
  return {};
}
#endif

}  // namespace

Status swap_launcher_files(const std::filesystem::path& running) {
  const auto new_program = with_extension(running, "new");
  const auto old_program = with_extension(running, "old");
  std::error_code ignored;
  std::filesystem::remove(old_program, ignored);
  if (auto moved = rename_replacing(running, old_program); !moved) {
    return fail("cannot replace the launcher: " + moved.error());
  }
  if (auto moved = rename_replacing(new_program, running); !moved) {
    (void)rename_replacing(old_program, running);
    return fail("cannot replace the launcher: " + moved.error());
  }
  return {};
}

Status update_launcher(const LauncherBuild& launcher, UpdateClient& client, std::string_view base,
                       SharedState& state) {
  auto running = platform::running_executable();
  if (!running) return running.failure();

  std::string status = "Updating the launcher to " + launcher.version + "\u2026";
  state.write([&](LauncherState& s) { s.status = std::move(status); });

  const auto new_program = with_extension(*running, "new");
  const std::string url = launcher_url(base, launcher);  // with the digest query
  if (auto downloaded = download_file(client, url, new_program, launcher.sha256, nullptr);
      !downloaded) {
    return downloaded;
  }
#ifndef _WIN32
  if (auto executable = make_executable(new_program); !executable) return executable;
#endif
  if (auto swapped = swap_launcher_files(*running); !swapped) return swapped;

  platform::SpawnOptions options;
  options.program = *running;
  if (auto started = platform::spawn_detached(options); !started) {
    return fail("cannot restart the launcher: " + started.error());
  }
  return {};
}

std::string launcher_update_notice(std::string_view failure) {
  auto running = platform::running_executable();
  if (running) {
    for (const auto& component : *running) {
      // macOS runs quarantined apps from a read-only translocated copy that cannot be replaced.
      if (component == "AppTranslocation") {
        return "Launcher update skipped: move Vantir Online to your Applications folder and open "
               "it from there.";
      }
    }
  }
  return "Launcher update skipped: " + std::string(failure);
}

}  // namespace vantir
