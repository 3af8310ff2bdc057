// The update client against a real server on loopback: streamed bodies, status and transport
// failures, redirects, gzip, time-outs, proxies kept out, and certificate checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "support/scoped_env.h"
#include "support/test_server.h"
#include "fetch/builtin_roots.h"
#include "fetch/client.h"

namespace vantir {
namespace {

using namespace std::chrono_literals;
using test::Route;
using test::TestServer;

// Short enough for a test, long enough that a loaded machine does not trip them.
ClientSettings quick_settings() {
  ClientSettings settings;
  settings.connect_timeout = 5s;
  settings.read_timeout = 5s;
  return settings;
}

// Only the read limit changes; the connect limit stays at 5 s, so a failure after a few hundred
// milliseconds comes from silence on an open connection and not from a slow connect.
ClientSettings impatient_settings(std::chrono::milliseconds read_timeout) {
  ClientSettings settings = quick_settings();
  settings.read_timeout = read_timeout;
  return settings;
}

// Reads the whole body with `chunk`-byte reads, noting the largest piece.
Result<std::string> read_all(Response& response, size_t chunk = kReadBufferSize,
                             size_t* largest = nullptr) {
  // A read of 0 bytes is the one successful end. A failure part-way returns the error alone and
  // drops what was already collected. `largest` is only ever raised, so the caller has to start it
  // at 0.
  std::string body;
  std::vector<char> buffer(chunk);
  for (;;) {
    Result<size_t> got = response.read(buffer);
    if (!got) return got.failure();
    if (*got == 0) return body;
    if (largest) *largest = std::max(*largest, *got);
    body.append(buffer.data(), *got);
  }
}

// Failures of the request and of the body come back through the same Result. A test that must know
// which of the two stages failed calls `get` and `read_all` itself.
Result<std::string> fetch(UpdateClient& client, const std::string& url) {
  Result<Response> response = client.get(url);
  if (!response) return response.failure();
  return read_all(*response);
}

// Byte i depends on i alone, so a piece that is lost, repeated or out of place shows up when this
// is compared with a body the server made through `generated_size`.
std::string generated(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = test::generated_byte(i);
  return data;
}

// A loopback socket: listening (connects succeed, nothing is ever answered) or closed (connects
// are refused). Its port either way.
class RawSocket {
 public:
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
  // reads back the choice. This way tests running side by side do not fight over a fixed port.
  explicit RawSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    if (listening) {
      // The kernel completes the handshake for connections waiting in this queue, so a client
      // connects even though nobody has called accept.
      EXPECT_EQ(::listen(fd_, 8), 0);
    } else {
      ::close(fd_);
      // The destructor closes anything that is not negative. Without this reset it would close the
      // same number twice, and by then that number may belong to another socket.
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

  // Accepts one connection, reads the request, sends `reply` and closes.
  std::thread answer_once(std::string reply) {
    // The thread holds its own copy of the reply but only the number of the listening descriptor,
    // so this object must outlive it. The caller has to connect and then join, because accept
    // blocks until a connection arrives.
    return std::thread([fd = fd_, reply = std::move(reply)] {
      const int peer = ::accept(fd, nullptr, nullptr);
      if (peer < 0) return;
      // The request is read although its content is ignored: closing a socket with unread input
      // can reset the connection and lose the reply before the client sees it.
      char request[4096];
      (void)!::read(peer, request, sizeof request);
      (void)!::write(peer, reply.data(), reply.size());
      ::close(peer);
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ClientTest : public ::testing::Test {
 protected:
  // Each test gets a new pair. Members are destroyed in reverse order, so the client lets go of
  // its connections while the server still exists.
  TestServer server;
  UpdateClient client{quick_settings()};
};

TEST_F(ClientTest, ReadsTheBodyInChunksOfAtMostTheBufferSize) {
  const std::string data = generated(3 * kReadBufferSize + 17);
  server.set("/big.bin", {.generated_size = data.size()});
  // With 1000 and 7 byte reads, more data can arrive at once than the caller has room for; the
  // surplus has to be kept, in order, for the next read.
  for (size_t chunk : {kReadBufferSize, size_t{1000}, size_t{7}}) {
    Result<Response> response = client.get(server.url("/big.bin"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
    size_t largest = 0;
    Result<std::string> body = read_all(*response, chunk, &largest);
    ASSERT_TRUE(body) << body.error();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a mismatch.
    EXPECT_TRUE(*body == data) << "chunk " << chunk;
    EXPECT_LE(largest, chunk);
    // Reading past the end keeps saying "complete".
    std::vector<char> more(16);
    EXPECT_EQ(*response->read(more), 0u);
  }
}

TEST_F(ClientTest, EmptyBodyReadsAsComplete) {
  server.set("/empty", {});
  EXPECT_EQ(*fetch(client, server.url("/empty")), "");
}

TEST_F(ClientTest, KeepsOneConnectionAcrossRequestsAndAfterAnAbandonedBody) {
  server.set("/a", {.body = "alpha"});
  server.set("/big", {.generated_size = 4 * kReadBufferSize});
  // Each fetch reads its body to the end, which is what leaves the connection free for the next
  // request.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(*fetch(client, server.url("/a")), "alpha");
  {
    // Dropped after one chunk: the next request must not see the rest of this body.
    Result<Response> big = client.get(server.url("/big"));
    ASSERT_TRUE(big);
    std::vector<char> buffer(100);
    ASSERT_TRUE(big->read(buffer));
  }
  EXPECT_EQ(*fetch(client, server.url("/a")), "alpha");

  // The remote port is the client's end of the connection, so the number of different ports stands
  // for the number of connections behind these 22 requests.
  std::set<int> ports;
  for (const auto& request : server.requests()) ports.insert(request.remote_port);
  // One connection for the first 20, one more after the abandoned body was cut off.
  EXPECT_LE(ports.size(), 2u);
}

TEST_F(ClientTest, AResponseSupersededByANewRequestCannotBeRead) {
  server.set("/a", {.body = "alpha"});
  Result<Response> first = client.get(server.url("/a"));
  ASSERT_TRUE(first);
  Result<Response> second = client.get(server.url("/a"));
  ASSERT_TRUE(second);
  std::vector<char> buffer(16);
  // Both bodies are "alpha", so bytes taken from the wrong response would look right. The test
  // therefore wants an outright failure here, and then the second body whole, to show that the
  // refused read consumed none of it.
  EXPECT_FALSE(first->read(buffer));
  EXPECT_EQ(*read_all(*second), "alpha");
}

TEST_F(ClientTest, StatusFromFourHundredIsAFailureNamingTheUrl) {
  // The error page is 1 MiB and the test never reads it, yet the requests that follow on the same
  // client must not be disturbed by it.
  server.set("/gone", {.body = std::string(1 << 20, 'x'), .status = 404});
  server.set("/boom", {.body = "oops", .status = 500});
  server.set("/moved", {.body = "no", .status = 410, .redirects = 2});
  // 399 is the last status below the limit, so its body is delivered like that of a 200.
  server.set("/teapot", {.body = "short and stout", .status = 399});

  Result<Response> gone = client.get(server.url("/gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), server.url("/gone") + ": status code 404");
  EXPECT_FALSE(client.server_unreachable());
  EXPECT_EQ(client.get(server.url("/boom")).error(), server.url("/boom") + ": status code 500");
  // Only a server error says the server itself is out of order.
  EXPECT_TRUE(client.server_unreachable());
  // After two hops the message names the address that finally answered and then the one asked for.
  // The query "h=1" is carried through both redirects.
  EXPECT_EQ(client.get(server.url("/moved?h=1")).error(),
            server.url("/__hop/2/moved?h=1") + ": status code 410 (redirected from " +
                server.url("/moved?h=1") + ")");
  EXPECT_EQ(*fetch(client, server.url("/teapot")), "short and stout");
  // The client is still usable after failures.
  server.set("/ok", {.body = "fine"});
  EXPECT_EQ(*fetch(client, server.url("/ok")), "fine");
}

TEST_F(ClientTest, FollowsFiveRedirectsAndFailsOnTheSixth) {
  // Five redirects make six requests in all: the original and one for each hop. The limit counts
  // hops, so the sixth redirect fails whether the chain would have ended there or, as with /loop,
  // never.
  server.set("/five", {.body = "arrived", .redirects = 5});
  server.set("/six", {.body = "never", .redirects = 6});
  server.set("/loop", {.redirect_loop = true});

  Result<Response> five = client.get(server.url("/five"));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->url(), server.url("/__hop/5/five"));
  EXPECT_EQ(*read_all(*five), "arrived");

  for (const char* path : {"/six", "/loop"}) {
    Result<Response> failed = client.get(server.url(path));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Too Many Redirects: ")) << failed.error();
  }
}

TEST_F(ClientTest, RefusesRedirectsToOtherSchemesAndBadAddresses) {
  server.set("/ftp", {.redirect_to = "ftp://127.0.0.1/file"});
  server.set("/file", {.redirect_to = "file:///etc/passwd"});
  for (const char* path : {"/ftp", "/file"}) {
    Result<Response> failed = client.get(server.url(path));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Unknown Scheme: ")) << failed.error();
  }

  struct Case {
    std::string url;
    std::string kind;
  };
  const Case cases[] = {
      {"", "Bad URL: "},
      {"not a url", "Bad URL: "},
      {"127.0.0.1/manifest.json", "Bad URL: "},
      {"ftp://127.0.0.1/x", "Unknown Scheme: "},
      {"file:///etc/passwd", "Unknown Scheme: "},
  };
  for (const Case& c : cases) {
    Result<Response> failed = client.get(c.url);
    ASSERT_FALSE(failed) << c.url;
    EXPECT_TRUE(failed.error().starts_with(c.kind)) << c.url << " -> " << failed.error();
  }
  // These are the first requests for /ftp and /file. A second attempt at either would raise the
  // count.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ClientTest, DecodesGzipAndReportsACorruptOne) {
  std::string text;
  // Every line carries its own number, so a lost or repeated stretch cannot go unnoticed. The text
  // is 20000 × 25 fixed characters plus 88,890 digits, 588,890 bytes in all.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of the patch notes\n";
  server.set("/gzip", {.body = text, .gzip = Route::Gzip::valid});
  server.set(
      "/xgzip",
      {.body = text, .headers = {{"Content-Encoding", "x-gzip"}}, .gzip = Route::Gzip::valid});
  server.set("/corrupt", {.body = text, .gzip = Route::Gzip::corrupt});
  server.set("/truncated", {.body = text, .gzip = Route::Gzip::truncated});

  EXPECT_TRUE(*fetch(client, server.url("/gzip")) == text);
  EXPECT_TRUE(*fetch(client, server.url("/xgzip")) == text);
  // Small reads make the inflater stop and resume mid-stream.
  Result<Response> small = client.get(server.url("/gzip"));
  ASSERT_TRUE(small);
  // At 13 bytes a time the text needs at least 45,300 reads.
  EXPECT_TRUE(*read_all(*small, 13) == text);

  Result<std::string> corrupt = fetch(client, server.url("/corrupt"));
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().starts_with("Network Error: corrupt gzip body")) << corrupt.error();
  // A stream cut at a clean length must not pass for a complete body.
  EXPECT_EQ(fetch(client, server.url("/truncated")).error(),
            "Network Error: the gzip body ended early");
}

TEST_F(ClientTest, ACutOffBodyIsAFailure) {
  const size_t size = 3 * kReadBufferSize;
  // The first route hangs up a little after one buffer's worth, so some reads succeed before the
  // failure; the second announces 100 bytes more than it sends. In both cases the partial body
  // must not be returned as if complete.
  server.set("/closed", {.close_after = kReadBufferSize + 5, .generated_size = size});
  server.set("/longer", {.content_length_delta = 100, .generated_size = size});
  for (const char* path : {"/closed", "/longer"}) {
    Result<std::string> body = fetch(client, server.url(path));
    ASSERT_FALSE(body) << path;
    EXPECT_TRUE(body.error().starts_with("Network Error: ")) << body.error();
  }
}

TEST_F(ClientTest, SilenceLongerThanTheReadTimeoutFailsButATrickleCompletes) {
  UpdateClient impatient(impatient_settings(300ms));
  // The headers and the first 1000 of 5000 bytes arrive, so `get` succeeds and the time-out only
  // appears while reading the body.
  server.set("/stall", {.stall_after = 1000, .generated_size = 5000});
  Result<Response> stalled = impatient.get(server.url("/stall"));
  ASSERT_TRUE(stalled) << stalled.error();
  Result<std::string> body = read_all(*stalled);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "Network Error: timed out reading response");

  // Headers that never come.
  RawSocket silent(true);
  const auto start = std::chrono::steady_clock::now();
  Result<Response> no_answer = impatient.get(silent.url());
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error(), "Network Error: timed out reading response");
  EXPECT_TRUE(impatient.server_unreachable());
  // The bound is far above 300 ms to allow for a loaded machine; it is there to catch a wait that
  // the read time-out does not end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Slower in total than the time-out, but never silent for that long.
  UpdateClient patient(impatient_settings(1s));
  // The limit applies to each silence and starts again when data arrives, so pauses of 150 ms stay
  // well inside 1 s however long the whole body takes.
  server.set("/trickle", {.body = "0123456789AB", .trickle = 150ms});
  EXPECT_EQ(*fetch(patient, server.url("/trickle")), "0123456789AB");
}

TEST_F(ClientTest, AConnectionThatNeverCompletesEndsAtTheConnectTimeout) {
  // A listener whose accept queue is full drops further connection attempts unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  // Linux still queues one connection with a backlog of 0. The first filler takes that place and
  // the others make sure it is full.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect whose attempt is dropped would otherwise hang the test
    // itself.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), length);
  }

  ClientSettings settings;  // the launcher's read time-out: only the connect one may end this
  settings.connect_timeout = 300ms;
  UpdateClient impatient(settings);
  Result<Response> never =
      impatient.get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  // Closed before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the descriptors open.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().starts_with("Connection Failed: ")) << never.error();
  EXPECT_TRUE(impatient.server_unreachable());
}

TEST_F(ClientTest, ARefusedConnectionCarriesTheSystemError) {
  RawSocket closed(false);
  Result<Response> refused = client.get(closed.url());
  ASSERT_FALSE(refused);
  // 111 is Linux's number for ECONNREFUSED, so this exact text holds only there.
  EXPECT_EQ(refused.error(),
            "Connection Failed: tcp connect error: Connection refused (os error 111)");
  EXPECT_TRUE(client.server_unreachable());
  server.set("/ok", {.body = "fine"});
  ASSERT_TRUE(client.get(server.url("/ok")));
  // The flag describes the latest request: a success clears what the refused connection set, even
  // with the body still unread.
  EXPECT_FALSE(client.server_unreachable());
}

TEST_F(ClientTest, MalformedRepliesAreBadStatusOrBadHeader) {
  struct Case {
    std::string reply;
    std::string error_start;
  };
  // The last reply is well formed and its length matches its 3 bytes, so only the encoding, which
  // the client never offered, can be the cause of the failure.
  const Case cases[] = {
      {"hello there\r\n\r\n", "Bad Status: "},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "Bad Status: "},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "Bad Header: "},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 3\r\n\r\nabc",
       "Bad Header: unsupported content encoding \"br\""},
  };
  RawSocket socket(true);
  for (const Case& c : cases) {
    std::thread server_side = socket.answer_once(c.reply);
    Result<Response> reply = client.get(socket.url());
    // Joined before the assertion: ASSERT returns on failure, and destroying a thread that is
    // still joinable ends the whole process.
    server_side.join();
    ASSERT_FALSE(reply) << c.reply;
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
    // A malformed reply is still a reply, so the server does not count as unreachable.
    EXPECT_FALSE(client.server_unreachable());
  }
}

TEST_F(ClientTest, SendsOnlyItsStandardHeadersAndIgnoresProxyVariables) {
  TestServer proxy;
  test::ScopedEnv env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, proxy.url("/"));
  }
  env.clear("no_proxy").clear("NO_PROXY");
  server.set("/manifest.json", {.body = "{}"});

  // Built after the variables are set, so reading them at construction would be noticed too; the
  // fixture's own client already existed by then.
  UpdateClient fresh{quick_settings()};
  ASSERT_EQ(*fetch(fresh, server.url("/manifest.json")), "{}");
  EXPECT_EQ(proxy.request_count(), 0u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/manifest.json");
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  // The whole set is compared, so one extra header fails the test as surely as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Accept-Encoding", "Host", "User-Agent"}));
  EXPECT_EQ(request.header("user-agent"), "VantirLauncher/0.1.7");
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header("accept-encoding"), "gzip");
  EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(BuiltinRoots, HoldTheMozillaSet) {
  const std::string_view roots = builtin_roots_pem();
  size_t count = 0;
  // Stepping one past each match keeps find from returning the same marker again; the loop ends
  // when none is left.
  for (size_t at = 0; (at = roots.find("-----BEGIN CERTIFICATE-----", at)) != roots.npos; ++at) {
    ++count;
  }
  // A lower bound, so that roots coming and going with an update of the set do not break the test.
  EXPECT_GT(count, 100u);
  // A bundle cut off in the middle could still pass the count, but not this.
  EXPECT_TRUE(roots.ends_with("-----END CERTIFICATE-----\n\n"));
}

TEST(ClientTls, TrustsOnlyTheBuiltInRootsAndAddedAuthorities) {
  test::TestAuthority authority;
  ClientSettings trusting = quick_settings();
  trusting.extra_roots_pem = authority.pem();

  TestServer good(authority.issue());
  good.set("/manifest.json", {.body = "{\"version\":\"1\"}"});
  UpdateClient with_authority(trusting);
  Result<std::string> body = fetch(with_authority, good.url("/manifest.json"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "{\"version\":\"1\"}");

  // The same request without the authority fails, even where the environment names it as
  // the system's store.
  const auto store = std::filesystem::temp_directory_path() /
                     ("vantir-test-authority-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // any client could look at it.
  std::ofstream(store) << authority.pem();
  test::ScopedEnv env;
  env.set("SSL_CERT_FILE", store.string()).set("CURL_CA_BUNDLE", store.string());
  UpdateClient without(quick_settings());
  Result<Response> untrusted = without.get(good.url("/manifest.json"));
  // Removed before the assertion, so that a failure does not leave the file behind.
  std::filesystem::remove(store);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("Connection Failed: ")) << untrusted.error();

  using Kind = test::TestAuthority::Kind;
  for (Kind kind : {Kind::expired, Kind::wrong_host, Kind::self_signed}) {
    TestServer bad(authority.issue(kind));
    bad.set("/manifest.json", {.body = "{}"});
    // This client has just accepted a certificate from the same authority, so an expired
    // certificate or a wrong host is refused for that reason and not for want of a root.
    Result<Response> refused = with_authority.get(bad.url("/manifest.json"));
    ASSERT_FALSE(refused) << static_cast<int>(kind);
    EXPECT_TRUE(refused.error().starts_with("Connection Failed: ")) << refused.error();
    // The handshake fails before any HTTP is sent, so the server never sees a request.
    EXPECT_EQ(bad.request_count(), 0u);
  }
}

}  // namespace
}  // namespace vantir
