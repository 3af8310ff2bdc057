// The update server client: fixed settings, streamed bodies, and the request URLs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "release/manifest.h"

namespace vantir {

struct ClientSettings {
  std::string user_agent = "VantirLauncher/" + std::string(kLauncherVersion);
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{60000};
  // Extra trusted roots in PEM, added to the built-in set; tests add their own authority.
  std::string extra_roots_pem;

  // Game file downloads (several in flight at once):
  // kept-alive HTTP/1.1 connections to the server; HTTP/2 carries its streams over one;
  long max_connections = 16;
  // files in flight together over HTTP/2, on one connection where the server allows that many
  // streams (nginx allows 128);
  size_t max_streams = 128;
  // a transfer slower than this many bytes a second for `low_speed_time` is retried;
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{30};
  // the pauses before each retry of a transient failure (their count is the retry limit);
  std::vector<std::chrono::milliseconds> retry_pauses{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(16)};
  // a server's Retry-After up to this long replaces the pause.
  std::chrono::seconds max_retry_after{60};

  // Hears each failed or retried request of a file download, as "{url}: {what happened}", on
  // the downloading thread (for the log).
  std::function<void(const std::string& line)> on_request_failure;

  // The manifest gives no size for a new launcher: a body past this many bytes is refused, so
  // a broken or hostile server cannot fill the disk.
  uint64_t max_launcher_bytes = uint64_t{256} << 20;
};

class UpdateClient;
class TransferLoop;

// One response whose status has been judged a success; its body is read in chunks. Only one
// response of a client is open at a time; it must not outlive its client.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The final URL after redirects.
  const std::string& url() const;
  int status() const;

  // Reads up to buffer.size() bytes of the decoded body; 0 means the body is complete. Errors
  // are the client's texts (a read time-out, a dropped connection, corrupt gzip).
  Result<size_t> read(std::span<char> buffer);

  struct Impl;

 private:
  friend class UpdateClient;
  explicit Response(std::unique_ptr<Impl> impl);
  void release();
  std::unique_ptr<Impl> impl_;
};

// One client per worker run: it keeps its connection alive across requests.
class UpdateClient {
 public:
  explicit UpdateClient(ClientSettings settings = {});
  UpdateClient(UpdateClient&&) noexcept;
  UpdateClient& operator=(UpdateClient&&) noexcept;
  ~UpdateClient();

  // Sends a GET and waits for the final response's headers. A transport failure or a status of
  // 400 and above is an error ("{url}: status code {code}", "Connection Failed: ...").
  // `silence_limit`, when given, takes the place of the read time-out for this request and the
  // reads of its body.
  Result<Response> get(const std::string& url,
                       std::optional<std::chrono::milliseconds> silence_limit = std::nullopt);

  const ClientSettings& settings() const;

  // Whether the last request failed only because the server was out of reach: its name did not
  // resolve, it could not be connected, it fell silent past a time-out, or it answered with a
  // 5xx status. A 4xx status or a reply this client cannot take says nothing of the kind.
  bool server_unreachable() const;
  // The status of the last request when the server answered it with 400 or above; 0 when it
  // succeeded or failed before any status.
  int failed_status() const;

  struct Impl;

 private:
  friend TransferLoop& transfer_loop(UpdateClient& client);
  std::unique_ptr<Impl> impl_;
};

// The launcher's client with the fixed settings.
UpdateClient make_update_client();

// Reads the whole body (at most `limit` decoded bytes) and parses it as a manifest. Errors:
// "Failed to read JSON: ..." or, for a failed body read, the client's own text.
inline constexpr size_t kManifestBodyLimit = size_t{256} << 20;
Result<Manifest> read_manifest_body(Response& response, size_t limit = kManifestBodyLimit);
// The whole body, at most `limit` bytes; past it the error is "{what} is larger than the limit
// of {limit}".
Result<std::string> read_body(Response& response, size_t limit = kManifestBodyLimit,
                              std::string_view what = "the update information");

std::string manifest_url(std::string_view base);
std::string file_url(std::string_view base, const FileEntry& entry);
std::string launcher_url(std::string_view base, const LauncherBuild& build);
std::string add_hash_query(std::string url, std::string_view digest);

}  // namespace vantir
