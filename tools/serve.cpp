// The development file server on cpp-httplib: every request path is resolved by our own rule
// (site_file) rather than the library's mount points, so what can be reached is decided here.
#include "tools/serve.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "platform/file.h"

namespace vantir::tools {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunkSize = 65536;
constexpr size_t kServingThreads = 48;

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

bool parse_number(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

ByteRange read_byte_range(std::string_view header, uint64_t size) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return {};
  for (size_t i = 0; i < kUnit.size(); ++i) {
    const char c = header[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kUnit[i]) return {};
  }
  const std::string_view asked = trim(header.substr(kUnit.size()));
  // Several ranges would need a multipart body; serving the whole file instead is allowed.
  if (asked.find(',') != std::string_view::npos) return {};
  const size_t dash = asked.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = trim(asked.substr(0, dash));
  const std::string_view to = trim(asked.substr(dash + 1));
  ByteRange range;
  if (from.empty()) {
    // The last N bytes.
    uint64_t count = 0;
    if (!parse_number(to, count)) return {};
    if (count == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
    range.first = count >= size ? 0 : size - count;
    range.last = size - 1;
  } else {
    if (!parse_number(from, range.first)) return {};
    range.last = ~uint64_t{0};
    if (!to.empty() && !parse_number(to, range.last)) return {};
    if (range.last < range.first) return {};
    if (range.first >= size) return {ByteRange::Kind::unsatisfiable};
    range.last = std::min(range.last, size - 1);
  }
  range.kind = ByteRange::Kind::partial;
  return range;
}

std::string cache_control_for(std::string_view request_path, bool names_content) {
  // Objects are named by the digest of their bytes: their path names their content.
  if (request_path.substr(0, 9) == "/objects/") names_content = true;
  const bool changing = request_path == "/manifest.json" ||
                        request_path.substr(0, 12) == "/signatures/" || !names_content;
  return changing ? "no-cache" : "public, max-age=31536000, immutable";
}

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
  // The bytes of each streamed body actually handed to the connection, by response, until the
  // request's log line has been written: a client that hangs up early got only these.
  std::mutex sent_lock;
  std::unordered_map<const httplib::Response*, std::shared_ptr<std::atomic<uint64_t>>> sent;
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
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("Cache-Control", cache_control_for(request.path, request.has_param("h")));
    const uint64_t size = info->size;
    ByteRange range;
    if (request.has_header("Range"))
      range = read_byte_range(request.get_header_value("Range"), size);
    // The ranges are answered here, not by the library, whose reply to a range of a streamed
    // body is a 200 with only part of the file. Clearing them keeps it from cutting the body
    // again; the request object is the server's own, not a constant.
    const_cast<httplib::Request&>(request).ranges.clear();
    if (range.kind == ByteRange::Kind::unsatisfiable) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      response.set_content("range not satisfiable\n", "text/plain");
      return;
    }
    uint64_t first = 0;
    uint64_t length = size;
    if (range.kind == ByteRange::Kind::partial) {
      first = range.first;
      length = range.last - range.first + 1;
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                               std::to_string(range.last) + "/" +
                                               std::to_string(size));
    } else {
      response.status = 200;
    }
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    {
      std::lock_guard guard(self->sent_lock);
      self->sent[&response] = sent;
    }
    response.set_content_provider(
        static_cast<size_t>(length), content_type_for(*file),
        [source, first, sent](size_t offset, size_t length, httplib::DataSink& sink) {
          source->buffer.resize(kChunkSize);
          source->input.seekg(static_cast<std::streamoff>(first + offset));
          source->input.read(source->buffer.data(),
                             static_cast<std::streamsize>(std::min(length, kChunkSize)));
          const auto got = static_cast<size_t>(source->input.gcount());
          // A file that shrank while being sent: end the connection rather than send a lie.
          if (got == 0) return false;
          if (!sink.write(source->buffer.data(), got)) return false;
          *sent += got;
          return true;
        },
        // Also when the log line was never written (the headers could not be sent).
        [self, key = &response](bool) {
          std::lock_guard guard(self->sent_lock);
          self->sent.erase(key);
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
  // Each kept-alive connection holds a thread for as long as it lasts: enough threads for a
  // launcher's whole connection pool (16) and a few more, or its transfers wait their turn.
  self->server.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  self->server.set_logger(
      [self](const httplib::Request& request, const httplib::Response& response) {
        if (!self->options.log) return;
        uint64_t bytes = response.body.size();
        if (response.content_provider_) {
          std::lock_guard guard(self->sent_lock);
          const auto found = self->sent.find(&response);
          bytes = found == self->sent.end() ? 0 : found->second->load();
        }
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
