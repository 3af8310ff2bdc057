// A static file server for a published site, for development and the demo: GET and HEAD of
// files under the site folder, nothing else.
#pragma once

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

// The file under `site` that a decoded request path names, or nothing when the path is not a
// plain file of the site: no "..", no links out of it, no folders.
std::optional<std::filesystem::path> site_file(const std::filesystem::path& canonical_site,
                                               std::string_view request_path);

}  // namespace vantir::tools
