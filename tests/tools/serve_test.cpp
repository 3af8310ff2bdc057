// The development file server, spoken to over a raw socket so request paths arrive exactly as
// written: files and lengths, HEAD, and no way out of the site.
#include "tools/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_fixture.h"

namespace vantir::tools {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Drives a running SiteServer through plain TCP connections and compares its status lines,
// headers, bodies and log with files written to a temporary folder. ServeTest builds the site and
// starts the server before each of its tests, and exchange turns one request into a Reply that the
// tests inspect. The server's log callback and the test body share log_, so both take lock_ around
// it. Two further tests need no running server: one calls the range parser directly, the other
// expects the start to be refused.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on its own connection, read until the server closes it.
Reply exchange(int port, const std::string& request) {
  Reply reply;
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Each recv waits five seconds at most, so a server that keeps the connection open ends the loop
  // below with -1 and doesn't hang the test.
  timeval limit{5, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    // A failed connection comes back as status 0, which no test expects, so it shows up as a
    // failed status check.
    return reply;
  }
  // The request line's version is added here, so callers pass just the method and path, such as
  // "GET /manifest.json". The path goes out unescaped and unnormalised.
  const std::string text =
      request + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::send(sock, text.data(), text.size(), 0);
  std::string all;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, got);
  ::close(sock);
  const size_t end = all.find("\r\n\r\n");
  // The status is read at a fixed place: "HTTP/1.1 " takes 9 characters and the code the next 3,
  // hence the minimum of 12. A reply cut off before the blank line also keeps status 0.
  if (all.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  return reply;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write("secret.txt", "SECRET");
    folder_.write("site/manifest.json", "{}");
    folder_.write("site/linux/Big File.pck", std::string(300000, 'b'));
    folder_.write("site/linux/data/x.pck", "x");
    // The link's target exists, so a 404 for /linux/out can't be put down to a dangling link.
    fs::create_symlink(folder_.path() / "secret.txt", folder_.path() / "site/linux/out");
    ServeOptions options;
    options.site = folder_.path() / "site";
    options.log = [this](const std::string& line) {
      std::lock_guard guard(lock_);
      log_.push_back(line);
    };
    auto started = SiteServer::start(options);
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an empty
    // server_.
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
  }

  TempFolder folder_;
  std::unique_ptr<SiteServer> server_;
  std::mutex lock_;
  std::vector<std::string> log_;
};

TEST_F(ServeTest, ServesFilesWithTheirLengthsAndHeadWithoutBody) {
  EXPECT_EQ(server_->url(), "http://127.0.0.1:" + std::to_string(server_->port()) + "/");
  const Reply manifest = exchange(server_->port(), "GET /manifest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, "{}");
  EXPECT_NE(manifest.head.find("Content-Length: 2"), std::string::npos) << manifest.head;

  const Reply big = exchange(server_->port(), "GET /linux/Big%20File.pck?h=0123456789abcdef");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, std::string(300000, 'b'));
  EXPECT_NE(big.head.find("Content-Length: 300000"), std::string::npos) << big.head;

  const Reply head = exchange(server_->port(), "HEAD /linux/Big%20File.pck");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: 300000"), std::string::npos) << head.head;
  EXPECT_EQ(head.body, "");

  // Nothing waits for the log here, so the server has to record each request before it closes the
  // connection that exchange reads to the end.
  std::lock_guard guard(lock_);
  ASSERT_EQ(log_.size(), 3u);
  // The log keeps the path as it was sent, with %20 and the query still in it, followed by the
  // status and the number of body bytes.
  EXPECT_NE(log_[1].find("127.0.0.1 GET /linux/Big%20File.pck?h=0123456789abcdef 200 300000"),
            std::string::npos)
      << log_[1];
}

TEST_F(ServeTest, AClientThatHangsUpEarlyIsLoggedWithTheBytesItWasSent) {
  // Larger than every socket buffer between the two ends, so most of it is never sent.
  constexpr size_t kSize = size_t{32} << 20;
  folder_.write("site/linux/huge.pck", std::string(kSize, 'h'));
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, because the receive buffer bounds the window the client offers; a large
  // one would let the kernel take in much more of the file than the test reads.
  const int small = 4096;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /linux/huge.pck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(sock, request.data(), request.size(), 0);
  size_t received = 0;
  char buffer[4096];
  // Stops at the first total of 100000 or more, leaving data unread, so that the close below
  // interrupts the transfer.
  for (ssize_t got; received < 100000 && (got = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) {
    received += static_cast<size_t>(got);
  }
  ::close(sock);

  std::string line;
  // Polls for up to 500 × 20 ms, about ten seconds, since the server notices the hang-up in its
  // own time. The lock is released before each sleep so that the callback can append.
  for (int i = 0; i < 500 && line.empty(); ++i) {
    {
      std::lock_guard guard(lock_);
      if (!log_.empty()) line = log_.back();
    }
    if (line.empty()) ::usleep(20000);
  }
  ASSERT_FALSE(line.empty());
  const std::string prefix = "127.0.0.1 GET /linux/huge.pck 200 ";
  const size_t at = line.find(prefix);
  ASSERT_NE(at, std::string::npos) << line;
  const uint64_t sent = std::stoull(line.substr(at + prefix.size()));
  // received includes the reply's head while the log counts body bytes, so up to 1024 is allowed
  // for it: 100000 received requires at least 98976 logged. The min keeps the unsigned subtraction
  // from wrapping when little arrived.
  EXPECT_GE(sent, received - std::min<size_t>(received, 1024));  // less the reply's head
  // Logging the file's full size, 33554432, would fail here, as the limit is 16777216.
  EXPECT_LT(sent, kSize / 2) << line;
}

TEST(Serve, RangesAreReadAsHttpReadsThem) {
  using Kind = ByteRange::Kind;
  struct Case {
    const char* header;
    uint64_t size;
    Kind kind;
    uint64_t first = 0;
    uint64_t last = 0;
  };
  // Both ends are inclusive and clamped to the size: of 100 bytes, "-30" starts at 100 - 30 = 70
  // and "90-200" ends at 99. A well-formed range that selects no byte is unsatisfiable, whereas a
  // reversed, malformed or overflowing one is ignored.
  const Case cases[] = {
      {"bytes=0-", 100, Kind::partial, 0, 99},
      {"bytes=10-19", 100, Kind::partial, 10, 19},
      {"Bytes= 90-200 ", 100, Kind::partial, 90, 99},
      {"bytes=99-", 100, Kind::partial, 99, 99},
      {"bytes=-30", 100, Kind::partial, 70, 99},
      {"bytes=-300", 100, Kind::partial, 0, 99},
      {"bytes=100-", 100, Kind::unsatisfiable},
      {"bytes=5000-6000", 100, Kind::unsatisfiable},
      {"bytes=-0", 100, Kind::unsatisfiable},
      {"bytes=0-", 0, Kind::unsatisfiable},
      // Anything else gets the whole file.
      {"", 100, Kind::whole},
      {"items=0-5", 100, Kind::whole},
      {"bytes=0-5,10-15", 100, Kind::whole},
      {"bytes=20-10", 100, Kind::whole},
      {"bytes=a-", 100, Kind::whole},
      {"bytes=-", 100, Kind::whole},
      {"bytes=5", 100, Kind::whole},
      {"bytes=99999999999999999999999-", 100, Kind::whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const ByteRange range = read_byte_range(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind);
    // first and last carry meaning just for a partial range, so the other rows leave them out and
    // they go unchecked.
    if (c.kind == Kind::partial) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
}

TEST_F(ServeTest, AnswersARangeWith206AndOnePastTheEndWith416) {
  const std::string file = "/linux/Big%20File.pck?h=0123456789abcdef";
  const auto range = [&](const std::string& header) {
    // The request line is completed here to make room for Range. The version that exchange appends
    // then lands in the value of the dummy X header, where it does no harm.
    return exchange(server_->port(), "GET " + file + " HTTP/1.1\r\nRange: " + header + "\r\nX: y");
  };
  // From 299000 to the last byte, 299999, makes 1000 bytes.
  const Reply tail = range("bytes=299000-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, std::string(1000, 'b'));
  EXPECT_NE(tail.head.find("Content-Range: bytes 299000-299999/300000"), std::string::npos)
      << tail.head;
  EXPECT_NE(tail.head.find("Content-Length: 1000"), std::string::npos) << tail.head;

  // Offset 300000 is the first one past the end, the smallest start that must be refused.
  const Reply past = range("bytes=300000-");
  EXPECT_EQ(past.status, 416);
  EXPECT_NE(past.head.find("Content-Range: bytes */300000"), std::string::npos) << past.head;

  // Several ranges are not served as ranges: the whole file, and no Content-Range.
  const Reply several = range("bytes=0-1,5-6");
  EXPECT_EQ(several.status, 200);
  EXPECT_EQ(several.body.size(), 300000u);
  EXPECT_EQ(several.head.find("Content-Range"), std::string::npos) << several.head;
}

TEST_F(ServeTest, OnlyContentNamedObjectsMayBeCachedForGood) {
  const std::string forever = "Cache-Control: public, max-age=31536000, immutable";
  const std::string no_cache = "Cache-Control: no-cache";
  folder_.write("site/signatures/abc.json", "{}");
  folder_.write("site/objects/ab/abcdef", "x");
  struct Case {
    const char* request;
    const std::string& cache_control;
  };
  // The h query makes an ordinary file cacheable for good, but never the manifest, and a path
  // under objects needs no query at all.
  const Case cases[] = {
      {"GET /manifest.json", no_cache},
      {"GET /manifest.json?h=0123456789abcdef", no_cache},
      {"GET /signatures/abc.json", no_cache},
      {"GET /linux/data/x.pck", no_cache},  // a path whose content changes between releases
      {"GET /linux/data/x.pck?h=0123456789abcdef", forever},
      {"HEAD /linux/data/x.pck?h=0123456789abcdef", forever},
      {"GET /objects/ab/abcdef", forever},
  };
  for (const Case& c : cases) {
    const Reply reply = exchange(server_->port(), c.request);
    EXPECT_EQ(reply.status, 200) << c.request;
    EXPECT_NE(reply.head.find(c.cache_control), std::string::npos) << c.request << reply.head;
  }
}

TEST_F(ServeTest, NothingOutsideTheSiteNoListingsOnlyGetAndHead) {
  struct Case {
    const char* request;
    int status;
  };
  // Covers dots and both kinds of slash, plain and percent-encoded. The %00 row would yield x.pck
  // if the decoded name were cut at the NUL. Folders get the same 404 as missing files.
  const Case cases[] = {
      {"GET /../secret.txt", 404},
      {"GET /%2e%2e/secret.txt", 404},
      {"GET /linux/%2E%2E/%2e%2e/secret.txt", 404},
      {"GET /linux/..%2f..%2fsecret.txt", 404},
      {"GET /linux/data/..%5c..%5c..%5csecret.txt", 404},
      {"GET /linux/out", 404},  // a link out of the site
      {"GET /linux/data/x.pck%00.txt", 404},
      {"GET /", 404},
      {"GET /linux/", 404},
      {"GET /linux/data", 404},
      {"POST /manifest.json", 405},
      {"DELETE /manifest.json", 405},
  };
  for (const Case& c : cases) {
    const Reply reply = exchange(server_->port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos) << c.request;
    // Catches a listing of /linux/data, and also means the error body for the %00 row can't repeat
    // the requested path.
    EXPECT_EQ(reply.body.find("x.pck"), std::string::npos) << c.request;
  }
  // The same file through harmless spellings still works.
  EXPECT_EQ(exchange(server_->port(), "GET /linux//data/./x.pck").body, "x");
}

TEST(Serve, RefusesASiteThatIsNotAFolder) {
  TempFolder folder;
  ServeOptions options;
  options.site = folder.path() / "missing";
  // The refusal comes back as a result holding an error that names the path, so a caller has to
  // test ok() before using the server.
  const auto started = SiteServer::start(options);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find("missing: not a folder"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace vantir::tools
