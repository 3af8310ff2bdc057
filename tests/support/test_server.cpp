// The loopback test server on cpp-httplib: routes with fault knobs, a request log, and a test
// certificate authority made with OpenSSL.
#include "test_server.h"

#include <httplib.h>
#if VANTIR_TEST_SERVER_TLS
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantir::test {

// [SECTION] Request log

std::string RecordedRequest::header(std::string_view name) const {
  // Scans in logged order and returns the first match, so a repeated header yields only its first
  // value. The four-iterator std::equal also compares lengths: "range" finds "Range" but not
  // "Range-Unit".
  for (const auto& [key, value] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
          // std::tolower is undefined for negative values, which a plain char can hold, hence the
          // casts.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  // An absent header and one sent with an empty value both come back as an empty string.
  return {};
}

// [SECTION] Certificates

namespace {

// Turns a failed library call into an exception. It stands outside the TLS section because gzip
// uses it too.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

}  // namespace

// The Windows build has no OpenSSL: its tests use plain HTTP only.
#if VANTIR_TEST_SERVER_TLS

namespace {

// One stateless deleter for three OpenSSL types: the overload is picked by the pointer that the
// unique_ptr holds.
struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertPtr = std::unique_ptr<X509, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// OpenSSL parses `value` as configuration text for the extension `nid`. The context supplies both
// certificates, because "hash" is computed from the subject's public key and "keyid" is copied
// from the issuer, so the key and the issuer's own extensions must be in place before the call.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  // X509_add_ext stores a copy, appended at the end for -1, so the original is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, valid between the two offsets from now.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, long not_before_s, long not_after_s) {
  // Shared by every authority in the process, so no two certificates carry the same serial number.
  static std::atomic<long> serial{1};
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_s);
  X509_set_pubkey(cert.get(), key);
  // This points into the certificate, so the entries are added in place and the name must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vantir Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Still without issuer, extensions and signature: the caller adds them in that order, since the
  // signature covers everything else.
  return cert;
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, so the server constructor can
  // read it back without a password.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

}  // namespace

struct TestAuthority::Impl {
  KeyPtr key;
  CertPtr cert;
  std::string pem;
};

TestAuthority::TestAuthority() : impl_(std::make_unique<Impl>()) {
  impl_->key = make_key();
  impl_->cert = make_cert(impl_->key.get(), "Vantir Test Authority", -kHour, kDay);
  X509* cert = impl_->cert.get();
  // A root names itself as issuer, so its subject must be complete before it is copied here.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue() relies on this identifier: its "keyid" extension copies it into the certificates that
  // the authority signs.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0, "X509_sign");
  impl_->pem = cert_pem(cert);
}

TestAuthority::~TestAuthority() = default;

const std::string& TestAuthority::pem() const {
  return impl_->pem;
}

// Each special kind spoils one property and leaves the others good, so a client's refusal can be
// traced to that property. Every call makes a new key.
ServerIdentity TestAuthority::issue(Kind kind) const {
  KeyPtr key = make_key();
  const bool wrong_host = kind == Kind::wrong_host;
  const char* host = wrong_host ? "wrong-host.invalid" : "localhost";
  // The expired certificate ran from two days ago until one day ago. The others began an hour ago,
  // which tolerates a slightly slow clock, and last another day.
  CertPtr cert = kind == Kind::expired ? make_cert(key.get(), host, -2 * kDay, -kDay)
                                       : make_cert(key.get(), host, -kHour, kDay);
  const bool self_signed = kind == Kind::self_signed;
  // A self-signed certificate is its own issuer and is signed with its own key below, so trusting
  // the authority does not help a client accept it.
  X509* issuer = self_signed ? cert.get() : impl_->cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), issuer, NID_subject_alt_name,
                wrong_host ? "DNS:wrong-host.invalid" : "DNS:localhost,IP:127.0.0.1,IP:::1");
  // The self-signed certificate has no subject key identifier from which this one could be copied.
  if (!self_signed) add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  EVP_PKEY* signer = self_signed ? key.get() : impl_->key.get();
  check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "X509_sign");
  return {cert_pem(cert.get()), key_pem(key.get())};
}

#endif  // VANTIR_TEST_SERVER_TLS

// [SECTION] Server

namespace {

std::string gzip(std::string_view data) {
  z_stream stream{};
  // 16 + 15 window bits: a gzip wrapper rather than zlib's.
  check(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) == Z_OK,
        "deflateInit2");
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can consume the
  // whole input and end the stream.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked only after deflateEnd, so a throw does not leak zlib's state.
  check(result == Z_STREAM_END, "deflate");
  return out;
}

// A gzip header, then a deflate block of the reserved type 3, which no inflater accepts.
std::string corrupt_gzip() {
  // The explicit length of 10 keeps the zero bytes, at which a plain C string would end. The next
  // byte, 0xff, has its low three bits set: the last-block flag and block type 3.
  return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "\xff\xff\xff\xff garbage";
}

// substr clamps to the text's length, so a text shorter than the prefix simply does not match.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Shared by the test's thread and the server's pool threads. `mutex` guards the routes, folder,
// log and both per-path maps; the atomics are read and changed without it.
struct TestServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  mutable std::mutex mutex;
  // A request copies the pointer under the lock and then works without it, so replacing a route
  // leaves answers already under way on the old one.
  std::map<std::string, std::shared_ptr<const Route>> routes;
  std::filesystem::path folder;
  std::vector<RecordedRequest> log;
  std::map<std::string, int> answered;  // requests per routed path
  // Body providers keep their own reference to a counter and can add to it without taking the
  // lock.
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>> sent;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

  // Stalled and trickling bodies wait on this, so stopping the server never hangs on them.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  std::atomic<bool> stopping{false};

  // Waits `duration`, or forever when absent; false when the server is stopping.
  bool wait(std::optional<std::chrono::milliseconds> duration) {
    std::unique_lock lock(stop_mutex);
    if (duration) {
      // The predicate absorbs spurious wake-ups, and makes a wait that begins after the stop
      // return at once.
      stop_cv.wait_for(lock, *duration, [&] { return stopping.load(); });
    } else {
      stop_cv.wait(lock, [&] { return stopping.load(); });
    }
    return !stopping;
  }

  void start() {
    // Small writes leave at once instead of being gathered, which matters for bodies that trickle
    // byte by byte.
    server->set_tcp_nodelay(true);
    // A thread per connection: a client's whole pool of kept-alive connections, plus answers
    // held back by stalls, must not starve each other.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // High enough that the server does not end a kept-alive connection because of its number of
    // requests.
    server->set_keep_alive_max_count(1000000);
    server->set_keep_alive_timeout(30);
    server->set_write_timeout(60);
    // One catch-all handler: paths are looked up per request, so set() works while the server is
    // running.
    server->Get(R"(.*)",
                [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // Bound before the thread starts, so the port the system picked is known when the constructor
    // returns.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    // Gives the listener up to about five seconds to come up, so that stop() finds a running
    // server to close.
    for (int i = 0; i < 5000 && !server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void stop() {
    {
      // Changing the flag under the mutex keeps a waiter from missing the notification between
      // testing the flag and going to sleep.
      std::lock_guard lock(stop_mutex);
      stopping = true;
    }
    // Blocked handlers are woken before the join, because the listening thread ends only after its
    // pool threads have finished.
    stop_cv.notify_all();
    server->stop();
    if (thread.joinable()) thread.join();
  }

  void record(const httplib::Request& req) {
    RecordedRequest entry{req.method, req.target, req.remote_port, {}};
    for (const auto& [key, value] : req.headers) {
      // The server library adds the socket addresses as pseudo headers.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      entry.headers.emplace_back(key, value);
    }
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Ranges are each route's own business: the library must not cut bodies by itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Counts requests inside answer(), delays included. Bodies from a content provider are sent
    // after the handler returns and are not covered.
    const int now = ++in_flight;
    // Raises the maximum without a lock. With now 3 and most 2, another thread may store 4 first:
    // the exchange then fails, reloads most as 4, and the loop ends.
    for (int most = most_in_flight;
         now > most && !most_in_flight.compare_exchange_weak(most, now);) {
    }
    answer(req, res);
    --in_flight;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    // The raw (still encoded) path and query, for Location headers.
    std::string raw = req.target;
    std::string query;
    if (size_t q = raw.find('?'); q != std::string::npos) {
      query = raw.substr(q);
      raw.resize(q);
    }
    std::string path = req.path;
    int hop = 0;
    // "/__hop/2/a.zip" has its slash at index 8, giving hop 2 and path "/a.zip". The prefix has 7
    // characters. The raw form is cut the same way, so the next Location keeps the client's
    // encoding.
    if (starts_with(path, "/__hop/")) {
      size_t slash = path.find('/', 7);
      if (slash == std::string::npos) {
        res.status = 404;
        return;
      }
      hop = std::stoi(path.substr(7, slash - 7));
      path = path.substr(slash);
      raw = raw.substr(raw.find('/', 7));
    }

    std::shared_ptr<const Route> route;
    std::filesystem::path folder_root;
    {
      // Both values are copied under one lock, which is released before any delay or file access.
      std::lock_guard lock(mutex);
      if (auto it = routes.find(path); it != routes.end()) route = it->second;
      folder_root = folder;
    }
    if (!route) {
      serve_file(folder_root, path, res);
      return;
    }
    // Set before any early return, so redirects and failures carry them too, and serve_body can
    // see a Content-Encoding set by the route.
    for (const auto& [key, value] : route->headers) res.set_header(key, value);
    if (!route->redirect_to.empty()) {
      res.status = 302;
      res.set_header("Location", route->redirect_to);
      return;
    }
    if (route->redirect_loop) {
      res.status = 302;
      res.set_header("Location", raw + query);
      return;
    }
    // With redirects at 2, "/f" leads to "/__hop/1/f", then "/__hop/2/f", which is answered.
    // Redirects return before the attempt is counted, so they do not use up fail_first.
    if (hop < route->redirects) {
      res.status = 302;
      res.set_header("Location", "/__hop/" + std::to_string(hop + 1) + raw + query);
      return;
    }
    int attempt = 0;
    std::shared_ptr<std::atomic<uint64_t>> counter;
    {
      std::lock_guard lock(mutex);
      // Counts from 1: with fail_first at 2, attempts 1 and 2 fail and the third is served.
      // Replacing the route does not reset the count.
      attempt = ++answered[path];
      auto& slot = sent[path];
      if (!slot) slot = std::make_shared<std::atomic<uint64_t>>(0);
      counter = slot;
    }
    if (route->delay.count() > 0 && !wait(route->delay)) return;
    if (attempt <= route->fail_first) {
      res.status = route->fail_status;
      res.set_content("try again later", "text/plain");
      return;
    }
    res.status = route->status;
    serve_body(route, req.get_header_value("Range"), counter, res);
  }

  void serve_file(const std::filesystem::path& root, const std::string& path,
                  httplib::Response& res) {
    const bool safe = !root.empty() && path.find("..") == std::string::npos &&
                      path.find('\\') == std::string::npos && starts_with(path, "/");
    std::error_code error;
    // The leading slash is dropped because appending an absolute path would replace the root
    // instead of extending it.
    const std::filesystem::path file = root / path.substr(1);
    if (!safe || !std::filesystem::is_regular_file(file, error)) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    const uint64_t size = std::filesystem::file_size(file, error);
    // Shared because the provider is stored in a copyable std::function, which a bare stream does
    // not allow, and it runs after this function has returned.
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    const std::string content_type = "application/octet-stream";
    res.status = 200;
    // An empty file needs its own answer, as the provider below treats reading no bytes as a
    // failure.
    if (size == 0) {
      res.set_content(std::string(), content_type);
      return;
    }
    res.set_content_provider(
        size, content_type, [this, stream, size](size_t offset, size_t, httplib::DataSink& sink) {
          // The library calls again with a higher offset until `size` is reached: 100000 bytes go
          // out as 65536 and then 34464.
          std::vector<char> buffer(std::min<uint64_t>(size - offset, 65536));
          stream->seekg(static_cast<std::streamoff>(offset));
          stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
          return !stopping && stream->gcount() > 0 &&
                 sink.write(buffer.data(), static_cast<size_t>(stream->gcount()));
        });
  }

  // The N of "bytes=N-", when that is the request's only range.
  static std::optional<uint64_t> range_from(const std::string& header) {
    // The prefix test also ensures that the header is not empty before back() is called.
    if (!starts_with(header, "bytes=") || header.back() != '-') return std::nullopt;
    // For "bytes=100-", 10 characters long, this takes 3 from index 6: "100". "bytes=-" leaves
    // nothing, and "bytes=0-5,10-" leaves a comma and a dash; both count as no range, so the whole
    // body is sent.
    const std::string digits = header.substr(6, header.size() - 7);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(digits);
  }

  void serve_body(const std::shared_ptr<const Route>& route, const std::string& range_header,
                  const std::shared_ptr<std::atomic<uint64_t>>& counter, httplib::Response& res) {
    // The bytes as sent: the body (compressed when the route was set) or generated ones.
    const uint64_t size = route->generated_size ? *route->generated_size : route->body.size();
    if (route->gzip != Route::Gzip::none && !res.has_header("Content-Encoding")) {
      res.set_header("Content-Encoding", "gzip");
    }

    // Where this answer's bytes start in the body, and where it says they start.
    uint64_t first = 0;
    if (const auto from = range_from(range_header);
        from && route->ranges != Route::Ranges::ignored && res.status == 200) {
      // Once past this test, size is at least 1 and size - 1 cannot wrap. An empty body answers
      // even "bytes=0-" with 416.
      if (*from >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      if (route->ranges == Route::Ranges::honoured || route->ranges == Route::Ranges::mangled) {
        first = *from;
      } else if (route->ranges == Route::Ranges::ahead) {
        // Starts 1000 bytes late, but no later than the last byte: of 5000 bytes, a request from
        // 4500 gets only byte 4999.
        first = std::min(*from + 1000, size - 1);
      }
      // A mangled answer keeps status 200 although it carries a Content-Range and only the tail of
      // the body.
      if (route->ranges != Route::Ranges::mangled) res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(size - 1) + "/" + std::to_string(size));
    }
    const auto byte_at = [route](uint64_t index) {
      if (route->generated_size) return generated_byte(index);
      return index < route->body.size() ? route->body[index] : 'x';
    };

    if (route->endless) {
      // Chunked, so no length is announced. It goes on until the client leaves or the server
      // stops.
      res.set_chunked_content_provider(
          route->content_type,
          [this, first, byte_at, counter](size_t offset, httplib::DataSink& sink) {
            char buffer[65536];
            for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = byte_at(first + offset + i);
            *counter += sizeof buffer;
            return !stopping && sink.write(buffer, sizeof buffer);
          });
      return;
    }

    // Signed, so a negative delta cannot wrap: 60 remaining bytes with a delta of -100 give -40,
    // which is announced as 0.
    const int64_t declared_signed =
        static_cast<int64_t>(size - first) + route->content_length_delta;
    const uint64_t declared = declared_signed > 0 ? static_cast<uint64_t>(declared_signed) : 0;
    if (declared == 0) {
      res.set_content(std::string(), route->content_type);
      return;
    }
    // Offsets count from this answer's first byte, so the faults hit every answer alike.
    const uint64_t length = size - first;
    // Called repeatedly with a growing offset until the declared length is out. Returning false
    // earlier breaks the connection off, leaving the client with fewer bytes than announced.
    res.set_content_provider(declared, route->content_type,
                             [this, route, length, declared, first, counter](
                                 size_t offset, size_t, httplib::DataSink& sink) {
                               if (route->stall_after && offset >= *route->stall_after) {
                                 // Returns only once the server is stopping.
                                 wait(std::nullopt);
                                 return false;
                               }
                               if (route->close_after && offset >= *route->close_after)
                                 return false;
                               if (offset >= length) return false;  // announced more than there is
                               uint64_t count = std::min<uint64_t>(length - offset, 65536);
                               // Ends the piece exactly on the fault's offset: with stall_after at
                               // 70000, pieces of 65536 and 4464 go out and the next call stalls.
                               // The difference is above zero because the check above has already
                               // returned otherwise.
                               if (route->stall_after)
                                 count = std::min<uint64_t>(count, *route->stall_after - offset);
                               if (route->close_after)
                                 count = std::min<uint64_t>(count, *route->close_after - offset);
                               if (route->trickle) {
                                 // The first byte goes out at once, and each later one follows a
                                 // pause.
                                 if (offset > 0 && !wait(*route->trickle)) return false;
                                 count = 1;
                               }
                               // Announced less than there is: the last piece carries every
                               // remaining byte.
                               if (offset + count >= declared && length > declared)
                                 count = length - offset;
                               // A last piece can exceed the buffer, hence the inner loop. With
                               // 200000 bytes but 100000 declared, the second call carries 134464,
                               // written as 65536, 65536 and 3392.
                               char buffer[65536];
                               for (uint64_t done = 0; done < count;) {
                                 const size_t piece =
                                     static_cast<size_t>(std::min<uint64_t>(count - done, 65536));
                                 // Position in the whole body, whereas offset counts from the
                                 // start of this answer.
                                 const uint64_t at = first + offset + done;
                                 if (route->generated_size) {
                                   for (size_t i = 0; i < piece; ++i)
                                     buffer[i] = generated_byte(at + i);
                                 } else {
                                   std::copy_n(route->body.data() + at, piece, buffer);
                                 }
                                 // Counted before the write: a launcher that has every
                                 // byte must never find the count behind. A write that
                                 // fails takes its piece back.
                                 *counter += piece;
                                 if (!sink.write(buffer, piece)) {
                                   *counter -= piece;
                                   return false;
                                 }
                                 done += piece;
                               }
                               return !stopping;
                             });
  }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

#if VANTIR_TEST_SERVER_TLS
TestServer::TestServer(const ServerIdentity& identity) : impl_(std::make_unique<Impl>()) {
  // These BIOs only refer to the identity's strings, which must stay unchanged until both have
  // been read.
  BioPtr cert_bio(BIO_new_mem_buf(identity.certificate_pem.data(),
                                  static_cast<int>(identity.certificate_pem.size())));
  BioPtr key_bio(
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  CertPtr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(cert && key, "reading the server identity");
  // The server context takes its own references.
  impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  // Tested before start(), so a certificate or key that the context refused fails here and not at
  // the first connection.
  check(impl_->server->is_valid(), "SSLServer");
  impl_->tls = true;
  impl_->start();
}
#endif

TestServer::~TestServer() {
  // The threads use Impl through raw pointers, so they must be finished before it is destroyed.
  impl_->stop();
}

void TestServer::set(const std::string& path, Route route) {
  // Compressed once here, so a large body does not delay every answer.
  if (route.gzip == Route::Gzip::valid) route.body = gzip(route.body);
  if (route.gzip == Route::Gzip::corrupt) route.body = corrupt_gzip();
  if (route.gzip == Route::Gzip::truncated) {
    route.body = gzip(route.body);
    // Half of a good stream: the announced length matches what is sent, so the cut shows only when
    // inflating.
    route.body.resize(route.body.size() / 2);
  }
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier route for the path; its attempt and byte counts carry on.
  impl_->routes[path] = std::make_shared<const Route>(std::move(route));
}

void TestServer::serve_folder(std::filesystem::path root) {
  std::lock_guard lock(impl_->mutex);
  impl_->folder = std::move(root);
}

int TestServer::port() const {
  return impl_->port;
}

std::string TestServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can inspect it while further requests are logged.
  return impl_->log;
}

size_t TestServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

void TestServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  // Clears only the log: attempts, bytes sent and the in-flight maximum keep their values.
  impl_->log.clear();
}

int TestServer::most_in_flight() const {
  return impl_->most_in_flight;
}

uint64_t TestServer::bytes_sent(const std::string& path) const {
  // The key is the decoded path without query or hop prefix. The total covers all of its answers
  // from the first on; files from the folder are not counted.
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->sent.find(path);
  return it == impl_->sent.end() ? 0 : it->second->load();
}

}  // namespace vantir::test
