// Deterministic game releases for the network benchmarks, and the same URLs for curl -K.
//
//   release_gen game DIR            about 16,000 files from a few hundred bytes to a few MB, median
//                                   near 4 KiB, about 180 MB in all: the shape of a real game's data
//   release_gen mid DIR             about 5,000 files of 0.1 to 5 MB, about 700 MB in all
//   release_gen small COUNT SIZE DIR  COUNT files of SIZE bytes
//   release_gen curl-list BASE_URL MANIFEST OUT_DIR [EVERY]
//                                   "url = ..." and "output = ..." lines for curl -K, one pair
//                                   per file of the published build (or of every EVERY-th file,
//                                   a sample spread over the whole release)
//
// The generators print "files=N bytes=B median=M largest=L".
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fetch/client.h"
#include "release/manifest.h"

namespace {

namespace fs = std::filesystem;

// splitmix64: the same sequence on every machine and compiler.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  double normal() {
    const double u = std::max(uniform(), 1e-12);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
  }
};

// Bytes that do not compress, so neither side gains from gzip or sparse files.
void write_file(const fs::path& file, uint64_t size, uint64_t seed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(8192);
  Random random{seed};
  for (uint64_t written = 0; written < size;) {
    for (uint64_t& word : block) word = random.next();
    const uint64_t piece = std::min<uint64_t>(size - written, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(piece));
    written += piece;
  }
}

// Folders and names of a game's data: a few hundred folders two levels deep, mixed extensions.
std::string game_path(size_t index) {
  static const char* const kKinds[] = {"textures", "sounds", "models", "scripts", "maps", "ui"};
  static const char* const kExtensions[] = {".png", ".ogg", ".mesh", ".lua", ".map", ".json"};
  const size_t kind = index % 6;
  char path[128];
  std::snprintf(path, sizeof path, "data/%s/group%02zu/set%02zu/item%05zu%s", kKinds[kind],
                index / 6 % 40, index / 240 % 8, index, kExtensions[kind]);
  return path;
}

int write_release(const fs::path& dir, const std::vector<uint64_t>& sizes) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    write_file(dir / game_path(i), sizes[i], i + 1);
    bytes += sizes[i];
  }
  std::vector<uint64_t> sorted = sizes;
  std::sort(sorted.begin(), sorted.end());
  std::printf("files=%zu bytes=%llu median=%llu largest=%llu\n", sizes.size(),
              static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(sorted[sorted.size() / 2]),
              static_cast<unsigned long long>(sorted.back()));
  return 0;
}

// Log-normal around 4 KiB for the many small files; the bytes left to reach 180 MB go to a few
// files of 2 to 4 MB, as a game's archives and videos.
int make_game(const fs::path& dir) {
  constexpr size_t kSmallFiles = 15990;
  constexpr uint64_t kTotal = 180'000'000;
  Random random{2026};
  std::vector<uint64_t> sizes;
  uint64_t bytes = 0;
  for (size_t i = 0; i < kSmallFiles; ++i) {
    const double size = 4096.0 * std::exp(1.3 * random.normal());
    sizes.push_back(std::clamp<uint64_t>(static_cast<uint64_t>(size), 200, 1'500'000));
    bytes += sizes.back();
  }
  while (bytes < kTotal) {
    const uint64_t size =
        std::min<uint64_t>(kTotal - bytes, 2'000'000 + random.next() % 2'000'000);
    // Spread through the list rather than all at the end.
    sizes.insert(sizes.begin() + static_cast<std::ptrdiff_t>(random.next() % sizes.size()), size);
    bytes += size;
  }
  return write_release(dir, sizes);
}

// Mostly just above 100 KB with a tail, and one file in 500 at 5 MB.
int make_mid(const fs::path& dir) {
  constexpr size_t kFiles = 5000;
  Random random{1707};
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < kFiles; ++i) {
    const double tail = -0.25 * std::log(std::max(random.uniform(), 1e-12));
    const uint64_t size = i % 500 == 250 ? 5'000'000 : static_cast<uint64_t>(100'000 * std::exp(tail));
    sizes.push_back(std::min<uint64_t>(size, 5'000'000));
  }
  return write_release(dir, sizes);
}

int make_small(const fs::path& dir, size_t count, uint64_t size) {
  return write_release(dir, std::vector<uint64_t>(count, size));
}

int curl_list(const std::string& base, const fs::path& manifest_file, const fs::path& out_dir,
              size_t every) {
  std::ifstream in(manifest_file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto manifest = vantir::parse_manifest(text);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    return 1;
  }
  auto build = vantir::select_platform_build(*manifest);
  if (!build) {
    std::fprintf(stderr, "%s\n", build.error().c_str());
    return 1;
  }
  for (size_t i = 0; i < build->files.size(); i += std::max<size_t>(every, 1)) {
    const vantir::FileEntry& entry = build->files[i];
    std::printf("url = \"%s\"\noutput = \"%s\"\n", vantir::file_url(base, entry).c_str(),
                (out_dir / entry.path).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "game") return make_game(args[1]);
  if (args.size() == 2 && args[0] == "mid") return make_mid(args[1]);
  if (args.size() == 4 && args[0] == "small") {
    return make_small(args[3], std::stoul(args[1]), std::stoull(args[2]));
  }
  if ((args.size() == 4 || args.size() == 5) && args[0] == "curl-list") {
    return curl_list(args[1], args[2], args[3],
                     args.size() == 5 ? std::stoul(args[4]) : 1);
  }
  std::fprintf(stderr, "usage: see the top of bench/release_gen.cpp\n");
  return 2;
}
