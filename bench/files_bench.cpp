// Hashing, verification and download measured one run at a time; bench/run-files runs these
// beside the reference tools (openssl, find, curl) and prints the ratios. Each run prints one
// line of key=value figures.
//
//   files_bench free-port
//   files_bench hash FILE
//   files_bench hash-plain FILE          one thread: a plain EVP loop of 64 KiB reads
//   files_bench make-tree GAME_DIR DATA_DIR MANIFEST COUNT
//   files_bench verify GAME_DIR DATA_DIR MANIFEST
//   files_bench download URL TARGET SHA256
//   files_bench make-site SITE_DIR COUNT SIZE
//   files_bench many BASE_URL GAME_DIR COUNT SIZE
//   files_bench curl-list BASE_URL OUT_DIR COUNT SIZE

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "model/launcher_state.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "fetch/client.h"
#include "run/download.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "run/verify.h"

namespace {

namespace fs = std::filesystem;
using namespace vantir;

double wall_now() {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double seconds(const timeval& t) {
  return t.tv_sec + t.tv_usec / 1e6;
}

// User plus system time of the whole process (every thread).
double cpu_now() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double user_now() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime);
}

struct Stopwatch {
  double wall = wall_now();
  double cpu = cpu_now();
  void print(const char* prefix) const {
    std::printf("%swall=%.6f %scpu=%.6f", prefix, wall_now() - wall, prefix, cpu_now() - cpu);
  }
};

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0 && line[std::string(key).size()] == ':') {
      return std::strtol(line.c_str() + std::string(key).size() + 1, nullptr, 10);
    }
  }
  return -1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string sha256_text(const std::string& data) {
  platform::Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.finish_hex();
}

// Small distinct file contents, the same for every caller.
std::string file_content(int index, size_t size) {
  std::string data(size, '\0');
  uint64_t seed = 0x9E3779B97F4A7C15u ^ static_cast<uint64_t>(index);
  for (char& c : data) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(seed >> 56);
  }
  return data;
}

std::string tree_path(int index) {
  char path[64];
  std::snprintf(path, sizeof path, "data/zone_%03d/chunk_%06d.pck", index % 100, index);
  return path;
}

std::string manifest_text(const std::vector<FileEntry>& files) {
  std::string body = R"({"version":"2.4.1","news":[],"platforms":{")";
  body += kPlatformName;
  body += R"(":{"launch":"bin/vantir","files":[)";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"path":")" + files[i].path + R"(","size":)" + std::to_string(files[i].size) +
            R"(,"sha256":")" + files[i].sha256 + "\"}";
  }
  body += "]}}}";
  return body;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  ::close(fd);
  return 0;
}

int hash(const fs::path& file) {
  const uint64_t bytes = fs::file_size(file);
  const double user = user_now();
  const Stopwatch watch;
  const std::string digest = sha256_file(file);
  watch.print("");
  // The user time alone is what openssl speed divides by; the rest is copying from the cache.
  std::printf(" user=%.6f", user_now() - user);
  std::printf(" bytes=%llu sha256=%s\n", static_cast<unsigned long long>(bytes), digest.c_str());
  return digest.empty() ? 1 : 0;
}

// The single-threaded loop sha256_file replaced, kept as the yardstick for its overlap.
int hash_plain(const fs::path& file) {
  const uint64_t bytes = fs::file_size(file);
  const double user = user_now();
  const Stopwatch watch;
  auto opened = platform::File::open_read(file);
  if (!opened) return 1;
  std::vector<char> buffer(kReadBufferSize);
  platform::Sha256 sha;
  for (;;) {
    const auto got = opened->read(std::span<char>(buffer.data(), buffer.size()));
    if (!got) return 1;
    if (*got == 0) break;
    sha.update(buffer.data(), *got);
  }
  const std::string digest = sha.finish_hex();
  watch.print("");
  std::printf(" user=%.6f bytes=%llu sha256=%s\n", user_now() - user,
              static_cast<unsigned long long>(bytes), digest.c_str());
  return 0;
}

int make_tree(const fs::path& game_dir, const fs::path& data_dir, const fs::path& manifest,
              int count) {
  std::vector<FileEntry> files;
  for (int i = 0; i < count; ++i) {
    const std::string data = file_content(i, 64 + i % 512);
    write_text(game_dir / tree_path(i), data);
    files.push_back(FileEntry{tree_path(i), data.size(), sha256_text(data), false});
  }
  write_text(manifest, manifest_text(files));
  // A first check hashes everything and leaves the cache that later runs trust.
  VerifiedCache cache;
  SharedState state;
  const auto needed = verify_files(game_dir, files, cache, state);
  if (!needed || !needed->empty()) return 1;
  fs::create_directories(data_dir);
  save_verified_cache(data_dir, cache);
  std::printf("files=%d\n", count);
  return 0;
}

int verify(const fs::path& game_dir, const fs::path& data_dir, const fs::path& manifest_file) {
  SharedState state;
  const Stopwatch whole;
  const auto manifest = parse_manifest(read_text(manifest_file));
  if (!manifest) return 1;
  const auto build = select_platform_build(*manifest);
  if (!build) return 1;
  VerifiedCache cache = load_verified_cache(data_dir);
  const Stopwatch alone;
  const auto needed = verify_files(game_dir, build->files, cache, state);
  alone.print("verify_");
  save_verified_cache(data_dir, cache);
  std::printf(" ");
  whole.print("whole_");
  std::printf(" files=%zu needed=%zu\n", build->files.size(), needed ? needed->size() : 0);
  return needed && needed->empty() ? 0 : 1;
}

int download(const std::string& url, const fs::path& target, const std::string& digest) {
  UpdateClient client = make_update_client();
  SharedState state;
  // The peak from here on, against the size the idle process has.
  write_text("/proc/self/clear_refs", "5");
  const long idle = status_kib("VmRSS");
  const Stopwatch watch;
  // Through the same engine as game files; only the ceiling is left open.
  const Status status = download_file(client, url, target, digest, ~uint64_t{0}, state,
                                      /*count_progress=*/true);
  watch.print("");
  const long peak = status_kib("VmHWM");
  std::printf(" bytes=%llu idle_kib=%ld peak_growth_kib=%ld%s%s\n",
              static_cast<unsigned long long>(state.snapshot().downloaded_bytes), idle, peak - idle,
              status ? "" : " error=", status ? "" : status.error().c_str());
  return status ? 0 : 1;
}

int make_site(const fs::path& site, int count, size_t size) {
  for (int i = 0; i < count; ++i) {
    write_text(site / kPlatformName / tree_path(i), file_content(i, size));
  }
  return 0;
}

int many(const std::string& base, const fs::path& game_dir, int count, size_t size) {
  std::vector<FileEntry> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(FileEntry{tree_path(i), size, sha256_text(file_content(i, size)), false});
  }
  UpdateClient client = make_update_client();
  VerifiedCache cache;
  SharedState state;
  const Stopwatch watch;
  const Status status = download_files(client, base, game_dir, files, cache, state);
  watch.print("");
  std::printf(" files=%zu%s%s\n", cache.files.size(),
              status ? "" : " error=", status ? "" : status.error().c_str());
  return status ? 0 : 1;
}

// The URL list for curl -K: the same addresses, each written to its file.
int curl_list(const std::string& base, const fs::path& out_dir, int count, size_t size) {
  for (int i = 0; i < count; ++i) {
    const FileEntry entry{tree_path(i), size, sha256_text(file_content(i, size)), false};
    std::printf("url = \"%s\"\noutput = \"%s\"\n", file_url(base, entry).c_str(),
                (out_dir / entry.path).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto is = [&](const char* command, size_t extra) {
    return !args.empty() && args[0] == command && args.size() == extra + 1;
  };
  if (is("free-port", 0)) return free_port();
  if (is("hash", 1)) return hash(args[1]);
  if (is("hash-plain", 1)) return hash_plain(args[1]);
  if (is("make-tree", 4)) return make_tree(args[1], args[2], args[3], std::stoi(args[4]));
  if (is("verify", 3)) return verify(args[1], args[2], args[3]);
  if (is("download", 3)) return download(args[1], args[2], args[3]);
  if (is("make-site", 3)) return make_site(args[1], std::stoi(args[2]), std::stoul(args[3]));
  if (is("many", 4)) return many(args[1], args[2], std::stoi(args[3]), std::stoul(args[4]));
  if (is("curl-list", 4))
    return curl_list(args[1], args[2], std::stoi(args[3]), std::stoul(args[4]));
  std::fprintf(stderr, "usage: see the top of bench/files_bench.cpp\n");
  return 2;
}
