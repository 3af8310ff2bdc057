// The update server client on libcurl. One easy handle, driven through a multi handle, carries
// every request of a run over one kept-alive connection; the caller pulls the body chunk by
// chunk, so memory stays flat however large the body is.
#include "update/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "update/builtin_roots.h"

namespace vantir {

// [SECTION] Helpers

namespace {

using Clock = std::chrono::steady_clock;

// CURL and CURLM are both void in the C interface, so each handle kind has its own deleter.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

const char kTimeoutText[] = "Network Error: timed out reading response";

}  // namespace

// [SECTION] Client state

struct UpdateClient::Impl {
  ClientSettings settings;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  char error[CURL_ERROR_SIZE] = {};

  // The transfer in flight. `generation` tells a superseded Response from the current one.
  uint64_t generation = 0;
  bool attached = false;  // the easy handle is in the multi handle
  bool done = false;
  std::string failure;  // set when the transfer ended badly
  bool headers_final = false;
  bool block_has_location = false;
  bool paused = false;
  // Armed once a connection is ready (connecting has its own time-out), renewed by every byte.
  std::optional<Clock::time_point> last_data;

  // The caller's buffer during a read, and what did not fit into it.
  char* out = nullptr;
  size_t out_size = 0;
  size_t out_filled = 0;
  std::vector<char> overflow;
  size_t overflow_at = 0;

  explicit Impl(ClientSettings s);
  ~Impl() { detach(); }

  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi.get(), easy.get());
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

  void start(const std::string& url);
  template <class Ready>
  void pump(Ready ready);
  void collect();

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_connected(void* self, char*, char*, int, int);
};

UpdateClient::Impl::Impl(ClientSettings s) : settings(std::move(s)) {
  global_init();
  multi.reset(curl_multi_init());
  easy.reset(curl_easy_init());
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy and a no-proxy list of "*" keep the proxy variables out.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBufferSize));

  // Only the built-in roots (plus a test authority): no system store, never unverified.
  std::string roots(builtin_roots_pem());
  if (!settings.extra_roots_pem.empty()) roots += "\n" + settings.extra_roots_pem;
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Impl::on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
}

// [SECTION] Callbacks

size_t UpdateClient::Impl::on_header(char* data, size_t size, size_t count, void* self) {
  auto& c = *static_cast<Impl*>(self);
  const size_t length = size * count;
  c.last_data = Clock::now();
  const std::string_view line(data, length);
  if (trim(line).empty()) {
    // The end of one response's headers: final unless curl is about to follow a redirect.
    long code = 0;
    curl_easy_getinfo(c.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    const bool redirect = code >= 300 && code < 400 && c.block_has_location;
    if (code >= 200 && !redirect) c.headers_final = true;
    c.block_has_location = false;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (equal_ignoring_case(trim(line.substr(0, colon)), "location") &&
        !trim(line.substr(colon + 1)).empty()) {
      c.block_has_location = true;
    }
  }
  return length;
}

size_t UpdateClient::Impl::on_body(char* data, size_t size, size_t count, void* self) {
  auto& c = *static_cast<Impl*>(self);
  const size_t length = size * count;
  c.last_data = Clock::now();
  const size_t space = c.out_size - c.out_filled;
  // Nobody reading, leftovers still queued, or a full chunk that no longer fits: curl keeps the
  // chunk and hands it over again after the pause.
  if (c.out == nullptr || c.overflow_at < c.overflow.size() ||
      (c.out_filled > 0 && length > space)) {
    c.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t take = std::min(length, space);
  std::memcpy(c.out + c.out_filled, data, take);
  c.out_filled += take;
  if (take < length) {
    // Only a caller buffer smaller than one chunk gets here.
    c.overflow.assign(data + take, data + length);
    c.overflow_at = 0;
  }
  return length;
}

int UpdateClient::Impl::on_connected(void* self, char*, char*, int, int) {
  static_cast<Impl*>(self)->last_data = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// [SECTION] Driving a transfer

void UpdateClient::Impl::start(const std::string& url) {
  detach();
  ++generation;
  done = false;
  failure.clear();
  headers_final = false;
  block_has_location = false;
  paused = false;
  last_data.reset();
  out = nullptr;
  out_size = out_filled = 0;
  overflow.clear();
  overflow_at = 0;
  error[0] = '\0';
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  if (CURLMcode code = curl_multi_add_handle(multi.get(), easy.get()); code != CURLM_OK) {
    done = true;
    failure = std::string("Network Error: ") + curl_multi_strerror(code);
    return;
  }
  attached = true;
}

void UpdateClient::Impl::collect() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE || message->easy_handle != easy.get()) continue;
    const CURLcode code = message->data.result;
    detach();
    done = true;
    if (code != CURLE_OK) {
      long os_errno = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
      failure = transport_error(code, error, os_errno);
    }
  }
}

// Runs the transfer until `ready()`, its end, or a silence longer than the read time-out.
template <class Ready>
void UpdateClient::Impl::pump(Ready ready) {
  const auto limit = settings.read_timeout;
  while (!ready() && !done) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
      abandon(std::string("Network Error: ") + curl_multi_strerror(code));
      return;
    }
    collect();
    if (ready() || done) return;
    int wait_ms = 1000;
    if (last_data) {
      const auto silent = Clock::now() - *last_data;
      if (silent >= limit) {
        abandon(kTimeoutText);
        return;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - silent);
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
    }
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
}

// [SECTION] UpdateClient

UpdateClient::UpdateClient(ClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}
UpdateClient::UpdateClient(UpdateClient&&) noexcept = default;
UpdateClient& UpdateClient::operator=(UpdateClient&&) noexcept = default;
UpdateClient::~UpdateClient() = default;

UpdateClient make_update_client() {
  return UpdateClient(ClientSettings{});
}

struct Response::Impl {
  UpdateClient::Impl* client;
  uint64_t generation;
  std::string url;
  int status;
};

Result<Response> UpdateClient::get(const std::string& url) {
  Impl& c = *impl_;
  // curl would guess a scheme for "example.com/x"; an address without one is not an address.
  {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (CURLUcode code =
            curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        code != CURLUE_OK) {
      return fail(std::string("Bad URL: ") + curl_url_strerror(code));
    }
  }
  c.start(url);
  c.pump([&] { return c.headers_final; });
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
    return fail(std::move(text));
  }
  return Response(std::make_unique<Response::Impl>(
      Response::Impl{impl_.get(), c.generation, std::move(final_url), static_cast<int>(code)}));
}

// [SECTION] Response

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

Response::~Response() {
  // A body left unread ends its transfer, so the next request starts clean.
  if (impl_ && impl_->client->generation == impl_->generation) impl_->client->detach();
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
  if (c.overflow_at < c.overflow.size()) {
    const size_t take = std::min(buffer.size(), c.overflow.size() - c.overflow_at);
    std::memcpy(buffer.data(), c.overflow.data() + c.overflow_at, take);
    c.overflow_at += take;
    return take;
  }
  if (c.done) {
    if (!c.failure.empty()) return fail(c.failure);
    return size_t{0};
  }

  c.out = buffer.data();
  c.out_size = buffer.size();
  c.out_filled = 0;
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
  const size_t filled = c.out_filled;
  c.out = nullptr;
  c.out_size = c.out_filled = 0;
  if (filled > 0) return filled;
  if (!c.failure.empty()) return fail(c.failure);
  return size_t{0};
}

}  // namespace vantir
