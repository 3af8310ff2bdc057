// Launcher self-update: download beside the running program, swap, start the new one.
#include "worker/self_update.h"

#include <system_error>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "update/download.h"

namespace vantir {
namespace {

std::filesystem::path with_extension(std::filesystem::path path, const char* extension) {
  path.replace_extension(extension);
  return path;
}

}  // namespace

Status swap_launcher_files(const std::filesystem::path& running) {
  const auto new_program = with_extension(running, "new");
  const auto old_program = with_extension(running, "old");
  std::error_code ignored;
  std::filesystem::remove(old_program, ignored);
  if (auto moved = platform::rename_replace(running, old_program); !moved) {
    return fail("cannot replace the launcher: " + moved.error());
  }
  if (auto moved = platform::rename_replace(new_program, running); !moved) {
    (void)platform::rename_replace(old_program, running);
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
  // Executable before it is swapped in, so the restart can start it.
  if (auto downloaded = download_file(client, url, new_program, launcher.sha256, nullptr,
                                      /*executable=*/true);
      !downloaded) {
    return downloaded;
  }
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
