// A separate process that downloads files the way the launcher does, so tests can kill it, limit
// its file sizes or run it as another user:
//   download_probe [--fsize=BYTES] BASE_URL GAME_DIR DATA_DIR (PATH SIZE SHA256)...
// Loads and saves verified.json in DATA_DIR around the download. Prints the failure to stderr
// and exits 1 when the download fails.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/launcher_state.h"
#include "fetch/client.h"
#include "run/download.h"
#include "release/local_records.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args[0].starts_with("--fsize=")) {
    // A file-size limit is a full disk the process cannot see coming; the signal it raises
    // would kill the process instead of failing the write.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{std::stoull(std::string(args[0].substr(8))),
                       std::stoull(std::string(args[0].substr(8)))};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    args.erase(args.begin());
  }
  if (args.size() < 3 || (args.size() - 3) % 3 != 0) return 2;
  std::vector<vantir::FileEntry> files;
  for (size_t i = 3; i < args.size(); i += 3) {
    files.push_back({std::string(args[i]), std::stoull(std::string(args[i + 1])),
                     std::string(args[i + 2]), false});
  }
  const std::filesystem::path data_dir(args[2]);
  vantir::VerifiedCache cache = vantir::load_verified_cache(data_dir);
  vantir::UpdateClient client = vantir::make_update_client();
  vantir::SharedState state;
  const vantir::Status status =
      vantir::download_files(client, args[0], args[1], files, cache, state);
  vantir::save_verified_cache(data_dir, cache);
  if (!status.ok()) {
    std::fprintf(stderr, "%s", status.error().c_str());
    return 1;
  }
  return 0;
}
