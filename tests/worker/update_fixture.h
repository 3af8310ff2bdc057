// Whole-run test helpers: a loopback update server that serves a manifest and game files,
// temporary folders, and manifests built from file contents.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/sha256.h"
#include "platform/temp_dir.h"
#include "support/test_folder.h"
#include "support/test_server.h"

namespace vantir::test {

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic filler so that every file has its own digest.
inline std::string filler(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// A fresh folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    std::random_device seed;
    path_ = platform::temp_dir() /
            ("vantir-worker-" + std::to_string(seed()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct GameFile {
  std::string path;
  std::string content;
  bool exec = false;
};

struct LauncherOffer {
  std::string version;
  std::string url;
  std::string sha256;
};

inline std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

inline std::string manifest_json(const std::string& platform, const std::string& version,
                                 const std::string& launch, const std::vector<GameFile>& files,
                                 const std::optional<LauncherOffer>& launcher = std::nullopt) {
  std::string json = "{\"version\":" + json_text(version) +
                     ",\"news\":[\"First line\",\"Second line\"],\"platforms\":{" +
                     json_text(platform) + ":{\"launch\":" + json_text(launch) + ",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) json += ",";
    json += "{\"path\":" + json_text(files[i].path) +
            ",\"size\":" + std::to_string(files[i].content.size()) +
            ",\"sha256\":" + json_text(sha256_of(files[i].content)) +
            (files[i].exec ? ",\"exec\":true}" : "}");
  }
  json += "]";
  if (launcher) {
    json += ",\"launcher\":{\"version\":" + json_text(launcher->version) +
            ",\"url\":" + json_text(launcher->url) + ",\"sha256\":" + json_text(launcher->sha256) +
            "}";
  }
  return json + "}}}";
}

// The loopback test server set up as an update server: bodies by path, requests counted per
// path (the hash query aside).
class UpdateServer {
 public:
  std::string base() const { return server_.url("/"); }

  // `path` without the leading "/", as the manifest or a URL names it.
  void serve(const std::string& path, std::string body, int status = 200) {
    server_.set("/" + path, {.body = std::move(body), .status = status});
  }
  // The same with the server's fault knobs.
  void serve(const std::string& path, std::string body, Route route) {
    route.body = std::move(body);
    server_.set("/" + path, std::move(route));
  }
  // Serves a build: the manifest and every file under the platform folder.
  void serve_build(const std::string& platform, const std::string& manifest,
                   const std::vector<GameFile>& files) {
    serve("manifest.json", manifest);
    for (const auto& file : files) serve(platform + "/" + file.path, file.content);
  }
  int hits(const std::string& path) const {
    int count = 0;
    for (const auto& request : server_.requests()) {
      if (request.target.substr(0, request.target.find('?')) == "/" + path) ++count;
    }
    return count;
  }

 private:
  TestServer server_;
};

// A loopback address where nothing listens: a port that was in use a moment ago.
inline std::string closed_base() {
  return UpdateServer().base();
}

}  // namespace vantir::test
