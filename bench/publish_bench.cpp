// The publish step's parallel hashing over a tree of files, one run at a time; bench/run-publish
// runs it beside `openssl speed` and `sha256sum`. Prints one line of key=value figures.
//
//   publish_bench make-tree DIR MIB     a tree of mixed files (large, medium, small), MIB in all
//   publish_bench hash DIR [THREADS]    hashes every file of DIR (THREADS 0: one per core)
//   publish_bench patch OLD NEW OUT LEVEL [WORKERS]
//                                       the patch from OLD to NEW as publishing makes it (with
//                                       WORKERS of zstd's threads: a comparison of the two)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <thread>

#include "platform/file.h"
#include "tools/publish.h"
#include "fetch/zstd_codec.h"

namespace {

namespace fs = std::filesystem;

// Deterministic bytes that do not compress, so no layer below can shortcut them.
void write_file(const fs::path& file, uint64_t size, uint64_t seed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(8192);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t written = 0; written < size;) {
    for (uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const uint64_t piece = std::min<uint64_t>(size - written, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(piece));
    written += piece;
  }
}

// Half the bytes in files of 64 to 256 MiB, a quarter in 1 to 4 MiB, a quarter in 16 to 256 KiB:
// the shape of a game build, whose large archives dominate.
int make_tree(const fs::path& dir, uint64_t mib) {
  const uint64_t total = mib << 20;
  uint64_t seed = 1;
  size_t files = 0;
  struct Band {
    uint64_t share, low, high;
    const char* folder;
  };
  const Band bands[] = {{total / 2, 64ull << 20, 256ull << 20, "archives"},
                        {total / 4, 1ull << 20, 4ull << 20, "textures"},
                        {total - total / 2 - total / 4, 16ull << 10, 256ull << 10, "scripts"}};
  for (const Band& band : bands) {
    for (uint64_t done = 0; done < band.share; ++files) {
      const uint64_t span = band.high - band.low;
      uint64_t size = band.low + (seed * 2654435761ull) % span;
      size = std::min(size, band.share - done);
      write_file(dir / band.folder / ("f" + std::to_string(files) + ".bin"), size, seed++);
      done += size;
    }
  }
  std::printf("files=%zu bytes=%llu\n", files, static_cast<unsigned long long>(total));
  return 0;
}

// User plus system time of every thread of the process.
double cpu_seconds() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int hash_tree(const fs::path& dir, unsigned threads) {
  std::vector<fs::path> files;
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files.push_back(entry.path());
    bytes += entry.file_size();
  }
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const auto digests = vantir::tools::hash_files(files, threads);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  if (!digests) {
    std::fprintf(stderr, "%s\n", digests.error().c_str());
    return 1;
  }
  std::printf("files=%zu bytes=%llu wall=%.3f cpu=%.3f rate_mbs=%.1f\n", files.size(),
              static_cast<unsigned long long>(bytes), seconds, cpu, bytes / seconds / 1e6);
  return 0;
}

int make_patch(const fs::path& old_file, const fs::path& new_file, const fs::path& out, int level,
               int argc_workers) {
  const uint64_t size = fs::file_size(new_file);
  const unsigned workers =
      argc_workers >= 0
          ? static_cast<unsigned>(argc_workers)
          : vantir::patch_workers_for(fs::file_size(old_file), size, level,
                                      std::max(1u, std::thread::hardware_concurrency()));
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (auto made = vantir::create_patch(old_file, new_file, out, level, workers); !made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("size=%llu bytes=%llu workers=%u wall=%.3f cpu=%.3f\n",
              static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(fs::file_size(out)), workers, seconds,
              cpu_seconds() - cpu_start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make-tree" && argc == 4) return make_tree(argv[2], std::strtoull(argv[3], 0, 10));
  if (command == "hash" && (argc == 3 || argc == 4)) {
    return hash_tree(argv[2], argc == 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 0);
  }
  if (command == "patch" && (argc == 6 || argc == 7)) {
    return make_patch(argv[2], argv[3], argv[4], std::atoi(argv[5]),
                      argc == 7 ? std::atoi(argv[6]) : -1);
  }
  std::fprintf(stderr,
               "usage: publish_bench make-tree DIR MIB | hash DIR [THREADS] | patch OLD NEW OUT "
               "LEVEL [WORKERS]\n");
  return 2;
}
