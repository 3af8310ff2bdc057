// The development file server on cpp-httplib: every request path is resolved by our own rule
// (site_file) rather than the library's mount points, so what can be reached is decided here.
#include "tools/serve.h"

#include <httplib.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "platform/file.h"

namespace vantir::tools {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunkSize = 65536;

// Control characters and non-ASCII bytes of a request line are shown as \xNN, so a request
// cannot forge log lines.
std::string log_safe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &now);
#else
  gmtime_r(&now, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string content_type_for(const fs::path& file) {
  const std::string extension = file.extension().string();
  if (extension == ".json") return "application/json";
  if (extension == ".txt") return "text/plain; charset=utf-8";
  if (extension == ".html") return "text/html; charset=utf-8";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  return "application/octet-stream";
}

bool is_within(const fs::path& folder, const fs::path& path) {
  auto inner = path.begin();
  for (const fs::path& part : folder) {
    if (inner == path.end() || *inner != part) return false;
    ++inner;
  }
  return inner != path.end();
}

}  // namespace

std::optional<fs::path> site_file(const fs::path& canonical_site, std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  fs::path target = canonical_site;
  size_t start = 1;
  while (start <= request_path.size()) {
    size_t end = request_path.find('/', start);
    if (end == std::string_view::npos) end = request_path.size();
    const std::string_view part = request_path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // "\" and ":" separate or root paths on Windows; NUL ends a name early.
    if (part == "." || part == ".." ||
        part.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
      return std::nullopt;
    }
    target /= utf8_to_path(part);
  }
  std::error_code error;
  // Links are followed, so the real place must still be inside the site.
  const fs::path real = fs::canonical(target, error);
  if (error || !is_within(canonical_site, real)) return std::nullopt;
  if (!fs::is_regular_file(real, error)) return std::nullopt;
  return real;
}

struct SiteServer::Impl {
  ServeOptions options;
  fs::path site;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex log_lock;
};

SiteServer::SiteServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SiteServer::~SiteServer() {
  stop();
}

int SiteServer::port() const {
  return impl_->port;
}

std::string SiteServer::url() const {
  const std::string& host = impl_->options.host;
  const bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(impl_->port) + "/";
}

void SiteServer::stop() {
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

Result<std::unique_ptr<SiteServer>> SiteServer::start(ServeOptions options) {
  auto impl = std::make_unique<Impl>();
  std::error_code error;
  impl->site = fs::canonical(options.site, error);
  if (error || !fs::is_directory(impl->site, error)) {
    return fail("cannot serve " + path_to_utf8(options.site) + ": not a folder");
  }
  impl->options = std::move(options);
  Impl* self = impl.get();

  self->server.Get(".*", [self](const httplib::Request& request, httplib::Response& response) {
    const auto file = site_file(self->site, request.path);
    const auto info = file ? platform::file_info(*file) : std::nullopt;
    if (!file || !info) {
      response.status = 404;
      response.set_content("not found\n", "text/plain");
      return;
    }
    struct Source {
      std::ifstream input;
      std::vector<char> buffer;
    };
    auto source = std::make_shared<Source>();
    source->input.open(*file, std::ios::binary);
    if (!source->input) {
      response.status = 403;
      response.set_content("cannot read\n", "text/plain");
      return;
    }
    response.status = 200;
    response.set_content_provider(static_cast<size_t>(info->size), content_type_for(*file),
                                  [source](size_t offset, size_t length, httplib::DataSink& sink) {
                                    source->buffer.resize(kChunkSize);
                                    source->input.seekg(static_cast<std::streamoff>(offset));
                                    source->input.read(
                                        source->buffer.data(),
                                        static_cast<std::streamsize>(std::min(length, kChunkSize)));
                                    const auto got = static_cast<size_t>(source->input.gcount());
                                    // A file that shrank while being sent: end the connection
                                    // rather than send a lie.
                                    if (got == 0) return false;
                                    return sink.write(source->buffer.data(), got);
                                  });
  });
  const auto refuse = [](const httplib::Request&, httplib::Response& response) {
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    response.set_content("method not allowed\n", "text/plain");
  };
  self->server.Post(".*", refuse);
  self->server.Put(".*", refuse);
  self->server.Patch(".*", refuse);
  self->server.Delete(".*", refuse);
  self->server.Options(".*", refuse);
  self->server.set_logger(
      [self](const httplib::Request& request, const httplib::Response& response) {
        if (!self->options.log) return;
        const size_t bytes =
            response.content_provider_ ? response.content_length_ : response.body.size();
        std::string line = utc_now() + " " + request.remote_addr + " " + log_safe(request.method) +
                           " " + log_safe(request.target) + " " + std::to_string(response.status) +
                           " " + std::to_string(request.method == "HEAD" ? 0 : bytes);
        std::lock_guard guard(self->log_lock);
        self->options.log(line);
      });

  const std::string& host = self->options.host;
  if (self->options.port == 0) {
    self->port = self->server.bind_to_any_port(host);
    if (self->port <= 0) return fail("cannot listen on " + host + ": no free port");
  } else {
    if (!self->server.bind_to_port(host, self->options.port)) {
      return fail("cannot listen on " + host + " port " + std::to_string(self->options.port));
    }
    self->port = self->options.port;
  }
  self->thread = std::thread([self] { self->server.listen_after_bind(); });
  return std::unique_ptr<SiteServer>(new SiteServer(std::move(impl)));
}

}  // namespace vantir::tools
