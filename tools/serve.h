// A static file server for a published site, for development and the demo: GET and HEAD of
// files under the site folder, nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantir::tools {

struct ServeOptions {
  std::filesystem::path site;
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // Receives one line per request (without a line end); called from the server's threads.
  std::function<void(const std::string&)> log;
};

class SiteServer {
 public:
  // Binds and starts answering on a thread of its own before it returns.
  static Result<std::unique_ptr<SiteServer>> start(ServeOptions options);
  ~SiteServer();
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  int port() const;
  // "http://{host}:{port}/"
  std::string url() const;
  // Stops answering; waits for the server's thread.
  void stop();

  struct Impl;

 private:
  explicit SiteServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a request's Range header asks of a file of `size` bytes, as HTTP reads it: one range
// that can be served, one that lies past the end, or anything else (no header, another unit,
// several ranges, a malformed one), which gets the whole file.
struct ByteRange {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  uint64_t first = 0;  // partial: the first and last byte, both included
  uint64_t last = 0;
};
ByteRange read_byte_range(std::string_view header, uint64_t size);

// The Cache-Control value for a request. The manifest and the signature statements change from
// release to release under one name, and so does a game file's bare path; a request that names
// the content it wants (the launcher's hash query, or an object under objects/, named by its
// digest) may be kept for good by a CDN or a browser.
std::string cache_control_for(std::string_view request_path, bool names_content);

// The file under `site` that a decoded request path names, or nothing when the path is not a
// plain file of the site: no "..", no links out of it, no folders.
std::optional<std::filesystem::path> site_file(const std::filesystem::path& canonical_site,
                                               std::string_view request_path);

}  // namespace vantir::tools
