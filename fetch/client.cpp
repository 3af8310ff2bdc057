// The update server client on libcurl. One easy handle, driven through the run's transfer loop,
// carries the client's single requests over the loop's kept-alive connections; the caller pulls
// the body chunk by chunk, so memory stays flat however large the body is.
#include "fetch/client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "fetch/builtin_roots.h"
#include "fetch/curl_recipe.h"
#include "fetch/transfer_loop.h"

namespace vantir {

// [SECTION] Helpers

namespace {

using Clock = std::chrono::steady_clock;

// CURL and CURLM are both void in the C interface, so each handle kind has its own deleter.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};


bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

const char* kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return "Bad URL";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Unknown Scheme";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Dns Failed";
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect time-out is set on the handle
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "Connection Failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Too Many Redirects";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP_RETURNED_ERROR:
      return "Bad Status";
    default:
      return "Network Error";
  }
}

}  // namespace

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "{kind}: {detail}", with the system error text where a connect failed on one.
std::string transport_error(CURLcode code, const char* error_buffer, long os_errno) {
  std::string text = kind_of(code);
  text += ": ";
  if (code == CURLE_COULDNT_CONNECT && os_errno != 0) {
    text += "tcp connect error: " + platform::os_error_text(static_cast<int>(os_errno));
  } else if (error_buffer[0] != '\0') {
    text += std::string_view(error_buffer);
  } else {
    text += curl_easy_strerror(code);
  }
  return text;
}

// [SECTION] The recipe every handle follows

std::string client_roots_pem(const ClientSettings& settings) {
  std::string roots(builtin_roots_pem());
  if (!settings.extra_roots_pem.empty()) roots += "\n" + settings.extra_roots_pem;
  return roots;
}

std::string apply_client_recipe(CURL* easy, const ClientSettings& settings, char* error_buffer,
                                std::string_view shared_roots) {
  std::string setup_error;
  const auto set = [&](CURLoption option, auto value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK && setup_error.empty()) {
      setup_error =
          std::string("Network Error: cannot set up the HTTP client: ") + curl_easy_strerror(code);
    }
  };
  init_curl();
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy and a no-proxy list of "*" keep the proxy variables out.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  // Asks for gzip; the body is inflated by our own code, not by curl: curl takes a gzip
  // stream that stops early for a complete body.
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_BUFFERSIZE, static_cast<long>(kReadBufferSize));

  // Only the built-in roots (plus a test authority): no system store, never unverified.
  std::string roots;
  curl_blob blob{const_cast<char*>(shared_roots.data()), shared_roots.size(), CURL_BLOB_NOCOPY};
  if (shared_roots.empty()) {
    roots = client_roots_pem(settings);
    blob = curl_blob{roots.data(), roots.size(), CURL_BLOB_COPY};
  }
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  // Some TLS back ends have no folder store at all; then there is nothing to clear.
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  set(CURLOPT_CAINFO_BLOB, &blob);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  return setup_error;
}

void choose_protocol(CURL* easy, std::string_view url) {
  const bool tls = equal_ignoring_case(url.substr(0, std::min<size_t>(url.size(), 8)), "https://");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, tls ? 1L : 0L);
}

// [SECTION] Client state

struct UpdateClient::Impl {
  ClientSettings settings;
  // Every request of the run goes through it, the engine's and the chunk route's included.
  std::unique_ptr<TransferLoop> loop;
  std::unique_ptr<CURL, EasyDeleter> easy;
  char error[CURL_ERROR_SIZE] = {};

  // The transfer in flight. `generation` tells a superseded Response from the current one.
  uint64_t generation = 0;
  bool attached = false;  // the easy handle is in the loop
  bool done = false;
  std::string failure;  // set when the transfer ended badly
  // The failure says nothing about the release, only that the server was out of reach.
  bool unreachable = false;
  int failed_status = 0;
  // The read time-out of the transfer in flight.
  std::chrono::milliseconds silence_limit{0};
  bool headers_final = false;
  bool block_has_location = false;
  bool paused = false;
  bool connected = false;  // a connection of this transfer was ready to send
  // Armed once a connection is ready (connecting has its own time-out), renewed by every byte.
  std::optional<Clock::time_point> last_data;

  // The caller's buffer during a read, and received bytes that did not fit into it yet.
  char* out = nullptr;
  size_t out_size = 0;
  size_t out_filled = 0;
  std::vector<char> leftover;
  size_t leftover_at = 0;

  // gzip bodies are inflated here rather than by curl: curl takes a gzip stream that stops
  // early for a complete body, and while paused it holds whole inflated bursts in memory.
  std::string block_encoding;  // Content-Encoding of the response whose headers are arriving
  bool gzip = false;
  bool gzip_ended = false;  // the last gzip member ended with its trailer
  z_stream inflater{};
  bool inflater_ready = false;
  std::string header_error;  // a final response this client cannot take
  std::string decode_error;  // a body that does not inflate

  // Set when a setting was refused: the client must not run with a weaker configuration.
  std::string setup_error;

  explicit Impl(ClientSettings s);
  ~Impl() {
    detach();
    if (inflater_ready) inflateEnd(&inflater);
  }

  template <class T>
  void set(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(easy.get(), option, value);
    if (code != CURLE_OK && setup_error.empty()) {
      setup_error =
          std::string("Network Error: cannot set up the HTTP client: ") + curl_easy_strerror(code);
    }
  }

  void detach() {
    if (attached) {
      loop->remove(easy.get());
      attached = false;
    }
  }

  // Ends the transfer early; a connection with unread data is closed, not reused.
  void abandon(std::string why) {
    detach();
    if (!done) {
      done = true;
      failure = std::move(why);
    }
  }

  void start(const std::string& url, std::chrono::milliseconds limit);
  template <class Ready>
  void pump(Ready ready);
  void ended(CURLcode code);
  bool begin_body();
  size_t consume(const char* data, size_t length);
  size_t inflate_into_out(const char* data, size_t length);

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_connected(void* self, char*, char*, int, int);
};

UpdateClient::Impl::Impl(ClientSettings s) : settings(std::move(s)) {
  init_curl();
  loop = std::make_unique<TransferLoop>(settings);
  easy.reset(curl_easy_init());
  if (!loop->ready() || !easy) {
    setup_error = "Network Error: cannot set up the HTTP client";
    return;
  }
  setup_error = apply_client_recipe(easy.get(), settings, error);
  set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQFUNCTION, &Impl::on_connected);
  set(CURLOPT_PREREQDATA, this);
}

// [SECTION] Callbacks

size_t UpdateClient::Impl::on_header(char* data, size_t size, size_t count, void* self) {
  auto& c = *static_cast<Impl*>(self);
  const size_t length = size * count;
  c.last_data = Clock::now();
  const std::string_view line(data, length);
  // Trailers after a chunked body come through here too; they change nothing.
  if (c.headers_final) return length;
  if (trim(line).empty()) {
    // The end of one response's headers: final unless curl is about to follow a redirect.
    long code = 0;
    curl_easy_getinfo(c.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    const bool redirect = code >= 300 && code < 400 && c.block_has_location;
    if (code >= 200 && !redirect) {
      c.headers_final = true;
      // A failed status is judged before its body, whatever that body's encoding.
      if (code < 400 && !c.begin_body()) return 0;
    }
    c.block_has_location = false;
    c.block_encoding.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (equal_ignoring_case(name, "location") && !value.empty()) c.block_has_location = true;
    if (equal_ignoring_case(name, "content-encoding")) c.block_encoding = value;
  }
  return length;
}

size_t UpdateClient::Impl::on_body(char* data, size_t size, size_t count, void* self) {
  auto& c = *static_cast<Impl*>(self);
  const size_t length = size * count;
  c.last_data = Clock::now();
  const size_t space = c.out_size - c.out_filled;
  // Nobody reading, leftovers still queued, no room, or a plain chunk that no longer fits
  // whole: curl keeps the chunk and hands it over again after the pause.
  if (c.out == nullptr || c.leftover_at < c.leftover.size() || space == 0 ||
      (!c.gzip && c.out_filled > 0 && length > space)) {
    c.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t used = c.consume(data, length);
  if (!c.decode_error.empty()) return 0;  // ends the transfer
  if (used < length) {
    // The caller's buffer is full: a gzip chunk that inflates to more, or a plain chunk larger
    // than a small buffer.
    c.leftover.assign(data + used, data + length);
    c.leftover_at = 0;
  }
  return length;
}

// The final response's headers are in: set up decoding of its body.
bool UpdateClient::Impl::begin_body() {
  if (block_encoding.empty() || equal_ignoring_case(block_encoding, "identity")) return true;
  if (!equal_ignoring_case(block_encoding, "gzip") &&
      !equal_ignoring_case(block_encoding, "x-gzip")) {
    header_error = "Bad Header: unsupported content encoding \"" + block_encoding + "\"";
    return false;
  }
  gzip = true;
  gzip_ended = false;
  // 16 + 15 window bits: a gzip wrapper, any window size.
  const int result = inflater_ready ? inflateReset(&inflater) : inflateInit2(&inflater, 16 + 15);
  if (result != Z_OK) {
    header_error = "Network Error: cannot start decoding the gzip body";
    return false;
  }
  inflater_ready = true;
  return true;
}

// Takes received body bytes into the caller's buffer, inflating gzip; returns how many bytes of
// `data` were used (fewer when the buffer filled up).
size_t UpdateClient::Impl::consume(const char* data, size_t length) {
  if (gzip) return inflate_into_out(data, length);
  const size_t take = std::min(length, out_size - out_filled);
  std::memcpy(out + out_filled, data, take);
  out_filled += take;
  return take;
}

size_t UpdateClient::Impl::inflate_into_out(const char* data, size_t length) {
  size_t used = 0;
  while (out_filled < out_size) {
    if (gzip_ended) {
      if (used == length) break;
      inflateReset(&inflater);  // another gzip member follows
      gzip_ended = false;
    }
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + used));
    inflater.avail_in = static_cast<uInt>(length - used);
    inflater.next_out = reinterpret_cast<Bytef*>(out + out_filled);
    inflater.avail_out = static_cast<uInt>(out_size - out_filled);
    const int result = inflate(&inflater, Z_NO_FLUSH);
    const size_t took = (length - used) - inflater.avail_in;
    const size_t made = (out_size - out_filled) - inflater.avail_out;
    used += took;
    out_filled += made;
    if (result == Z_STREAM_END) {
      gzip_ended = true;
    } else if (result == Z_BUF_ERROR || (result == Z_OK && took == 0 && made == 0)) {
      break;  // wants more input
    } else if (result != Z_OK) {
      decode_error = std::string("Network Error: corrupt gzip body: ") +
                     (inflater.msg ? inflater.msg : "inflate failed");
      break;
    }
  }
  return used;
}

int UpdateClient::Impl::on_connected(void* self, char*, char*, int, int) {
  auto& c = *static_cast<Impl*>(self);
  c.connected = true;
  c.last_data = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// [SECTION] Driving a transfer

void UpdateClient::Impl::start(const std::string& url, std::chrono::milliseconds limit) {
  detach();
  ++generation;
  done = false;
  failure.clear();
  unreachable = false;
  failed_status = 0;
  silence_limit = limit;
  headers_final = false;
  block_has_location = false;
  paused = false;
  connected = false;
  last_data.reset();
  out = nullptr;
  out_size = out_filled = 0;
  leftover.clear();
  leftover_at = 0;
  block_encoding.clear();
  gzip = false;
  gzip_ended = false;
  header_error.clear();
  decode_error.clear();
  error[0] = '\0';
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  choose_protocol(easy.get(), url);
  if (auto added = loop->add(easy.get(), [this](CURLcode code) { ended(code); }); !added) {
    done = true;
    failure = "Network Error: " + added.error();
    return;
  }
  attached = true;
}

// The loop took the request off when it ended.
void UpdateClient::Impl::ended(CURLcode code) {
  attached = false;
  done = true;
  if (code != CURLE_OK) {
    long os_errno = 0;
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    failure = transport_error(code, error, os_errno);
    unreachable = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
                  code == CURLE_OPERATION_TIMEDOUT;
    // Our own callbacks refused the transfer: their reason is the real one.
    if (!header_error.empty() || !decode_error.empty()) unreachable = false;
    if (!header_error.empty()) failure = header_error;
    if (!decode_error.empty()) failure = decode_error;
    // curl calls a reply without a status line an unsupported protocol (HTTP/0.9); for the
    // player it is a server that answered badly, not a bad address.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && connected && status == 0) {
      failure = std::string("Bad Status: ") + (error[0] ? error : "no status line");
    }
    // A malformed reply after a good status line is a header fault.
    if (code == CURLE_WEIRD_SERVER_REPLY && status > 0) {
      failure = std::string("Bad Header: ") + (error[0] ? error : "malformed header");
    }
  }
}

// Runs the transfer until `ready()`, its end, or a silence longer than the read time-out.
template <class Ready>
void UpdateClient::Impl::pump(Ready ready) {
  const auto limit = silence_limit;
  while (!ready() && !done) {
    if (auto performed = loop->perform(); !performed) {
      abandon("Network Error: " + performed.error());
      return;
    }
    if (ready() || done) return;
    int wait_ms = 1000;
    if (last_data) {
      const auto silent = Clock::now() - *last_data;
      if (silent >= limit) {
        abandon(kReadTimeoutText);
        unreachable = true;
        return;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - silent);
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
    }
    loop->wait(std::chrono::milliseconds(wait_ms));
  }
}

// [SECTION] UpdateClient

UpdateClient::UpdateClient(ClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}
UpdateClient::UpdateClient(UpdateClient&&) noexcept = default;
UpdateClient& UpdateClient::operator=(UpdateClient&&) noexcept = default;
UpdateClient::~UpdateClient() = default;

const ClientSettings& UpdateClient::settings() const {
  return impl_->settings;
}

bool UpdateClient::server_unreachable() const {
  return impl_->unreachable;
}

int UpdateClient::failed_status() const {
  return impl_->failed_status;
}

TransferLoop& transfer_loop(UpdateClient& client) {
  return *client.impl_->loop;
}

UpdateClient make_update_client() {
  return UpdateClient(ClientSettings{});
}

struct Response::Impl {
  UpdateClient::Impl* client;
  uint64_t generation;
  std::string url;
  int status;
};

Result<Response> UpdateClient::get(const std::string& url,
                                   std::optional<std::chrono::milliseconds> silence_limit) {
  Impl& c = *impl_;
  c.unreachable = false;
  c.failed_status = 0;
  if (!c.setup_error.empty()) return fail(c.setup_error);
  // curl would guess a scheme for "example.com/x"; an address without one is not an address.
  {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (CURLUcode code =
            curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK) {
      return fail(std::string("Bad URL: ") + curl_url_strerror(code));
    }
  }
  c.start(url, silence_limit.value_or(c.settings.read_timeout));
  c.pump([&] { return c.headers_final; });
  if (!c.header_error.empty()) {
    c.abandon(c.header_error);
    return fail(c.header_error);
  }
  if (!c.headers_final) {
    if (c.failure.empty()) c.failure = "Bad Status: the server sent no response";
    c.detach();
    return fail(c.failure);
  }

  long code = 0;
  long redirects = 0;
  char* effective = nullptr;
  curl_easy_getinfo(c.easy.get(), CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(c.easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(c.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
  std::string final_url = effective ? effective : url;
  if (code >= 400) {
    std::string text = final_url + ": status code " + std::to_string(code);
    if (redirects > 0) text += " (redirected from " + url + ")";
    c.abandon(text);
    c.unreachable = code >= 500 && code <= 599;
    c.failed_status = static_cast<int>(code);
    return fail(std::move(text));
  }
  return Response(std::make_unique<Response::Impl>(
      Response::Impl{impl_.get(), c.generation, std::move(final_url), static_cast<int>(code)}));
}

// [SECTION] Response

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Response::~Response() {
  release();
}

void Response::release() {
  // A body left unread ends its transfer, so the next request starts clean.
  if (impl_ && impl_->client->generation == impl_->generation) impl_->client->detach();
  impl_.reset();
}

const std::string& Response::url() const {
  return impl_->url;
}
int Response::status() const {
  return impl_->status;
}

Result<size_t> Response::read(std::span<char> buffer) {
  UpdateClient::Impl& c = *impl_->client;
  if (c.generation != impl_->generation) {
    return fail("Network Error: the response was superseded by a newer request");
  }
  if (buffer.empty()) return fail("Network Error: empty read buffer");
  c.out = buffer.data();
  c.out_size = buffer.size();
  c.out_filled = 0;
  const auto hand_over = [&]() -> Result<size_t> {
    const size_t filled = c.out_filled;
    c.out = nullptr;
    c.out_size = c.out_filled = 0;
    if (!c.decode_error.empty()) {
      c.abandon(c.decode_error);
      return fail(c.decode_error);
    }
    return filled;
  };

  // First what was received but did not fit last time (for gzip also what the inflater holds).
  if (c.leftover_at < c.leftover.size() || c.gzip) {
    c.leftover_at +=
        c.consume(c.leftover.data() + c.leftover_at, c.leftover.size() - c.leftover_at);
    if (c.leftover_at == c.leftover.size()) {
      c.leftover.clear();
      c.leftover_at = 0;
    }
    if (c.out_filled > 0 || !c.decode_error.empty()) return hand_over();
  }
  if (c.done) {
    c.out = nullptr;
    c.out_size = c.out_filled = 0;
    if (!c.failure.empty()) return fail(c.failure);
    if (c.gzip && !c.gzip_ended && c.inflater.total_in > 0) {
      c.failure = "Network Error: the gzip body ended early";
      return fail(c.failure);
    }
    return size_t{0};
  }
  // The wait for data starts now: time spent by the caller between reads is not silence.
  if (c.last_data) c.last_data = Clock::now();
  if (c.paused) {
    c.paused = false;
    // Hands the held chunk straight to on_body.
    if (CURLcode code = curl_easy_pause(c.easy.get(), CURLPAUSE_CONT); code != CURLE_OK) {
      c.abandon(transport_error(code, c.error, 0));
    }
  }
  c.pump([&] { return c.out_filled > 0; });
  Result<size_t> filled = hand_over();
  if (!filled || *filled > 0) return filled;
  // Nothing came: the transfer ended, well or badly.
  return read(buffer);
}

}  // namespace vantir
