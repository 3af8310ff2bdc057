// Game files from a real nginx over HTTPS: the transfers share one HTTP/2 connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_fixture.h"
#include "support/test_server.h"
#include "run/download.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks the kernel for a free loopback port by binding to port 0 and reading back what it chose.
// The socket is closed before returning so that nginx can bind the port itself. Returns 0 if the
// bind or the lookup fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// True once a TCP connection to the loopback port succeeds. This shows that something listens
// there, with no TLS handshake or request made.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The stream is a temporary, so it is flushed and closed when the statement ends, and nginx finds
// the whole file. Binary mode keeps the bytes and their count exact.
void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// nginx from a generated configuration in a temporary folder, serving `site` over TLS with
// HTTP/2; the access log names each request's connection and protocol.
class Nginx {
 public:
  // Writes the certificate, key and configuration, starts nginx and waits for its port. A failed
  // start is not reported from here, so callers must check running() before they use base().
  Nginx(const fs::path& work, const fs::path& site, const test::ServerIdentity& identity)
      : work_(work), port_(free_port()) {
    fs::create_directories(work / "tmp");
    write_text(work / "cert.pem", identity.certificate_pem);
    write_text(work / "key.pem", identity.key_pem);
    const std::string w = work.string();
    // With "daemon off" the spawned process stays the nginx master, so pid_ is the one to signal
    // and wait for. The high keepalive_requests keeps nginx from closing the connection after some
    // number of requests, which would put a second connection in the log. The pid, log and
    // temporary paths all lie in the work folder, so no system folder has to be writable.
    write_text(work / "nginx.conf",
               std::string(::geteuid() == 0 ? "user root;\n" : "") +
                   "daemon off;\nworker_processes 1;\npid " + w + "/nginx.pid;\nerror_log " + w +
                   "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
                   "  log_format transfers '$connection $server_protocol $request_uri';\n"
                   "  access_log " + w + "/access.log transfers;\n"
                   "  client_body_temp_path " + w + "/tmp/body;\n  proxy_temp_path " + w +
                   "/tmp/proxy;\n  fastcgi_temp_path " + w + "/tmp/fastcgi;\n  uwsgi_temp_path " +
                   w + "/tmp/uwsgi;\n  scgi_temp_path " + w + "/tmp/scgi;\n"
                   "  keepalive_requests 100000;\n"
                   "  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                   " ssl http2;\n    ssl_certificate " + w + "/cert.pem;\n    ssl_certificate_key " +
                   w + "/key.pem;\n    root " + site.string() + ";\n  }\n}\n");
    std::vector<std::string> args = {"/usr/sbin/nginx", "-c", w + "/nginx.conf", "-e",
                                     w + "/error.log"};
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno. A pid_ of 0 then marks that
    // there is no child to wait for or stop.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // Up to 500 tries with 10 ms between them, so about 5 seconds of sleep at most before giving
    // up.
    for (int i = 0; i < 500 && pid_ > 0 && !accepts(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  // SIGQUIT asks nginx for a graceful shutdown, and waitpid reaps it, so it is gone before the
  // test's temporary folder, declared earlier, is removed.
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would signal and wait for the same process a second time.
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return pid_ > 0 && accepts(port_); }
  std::string base() const { return "https://localhost:" + std::to_string(port_) + "/"; }

  // "{connection} {protocol} {uri}" per request.
  std::vector<std::string> log() const {
    std::ifstream in(work_ / "access.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path work_;
  int port_;
  pid_t pid_ = 0;
};

TEST(Http2Download, FilesShareOneMultiplexedConnection) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  test::TempFolder work;
  const fs::path site = work.path() / "site";
  const fs::path game = work.path() / "game";
  std::vector<FileEntry> files;
  std::vector<std::string> contents;
  for (int i = 0; i < 60; ++i) {
    // Sizes run from 1,000 bytes for i = 0 to 59,823 for i = 59, and each file starts at a
    // different generated byte.
    std::string data(1000 + i * 997, '\0');
    for (size_t b = 0; b < data.size(); ++b) data[b] = test::generated_byte(b + i);
    const std::string path = "data/" + std::to_string(i) + ".dat";
    fs::create_directories(site / kPlatformName / "data");
    write_text(site / kPlatformName / path, data);
    files.push_back({path, data.size(), test::sha256_of(data), false});
    contents.push_back(std::move(data));
  }

  test::TestAuthority authority;
  Nginx nginx(work.path() / "nginx", site, authority.issue());
  ASSERT_TRUE(nginx.running()) << "nginx did not start";

  ClientSettings settings;
  // The test authority through the client's settings, as a CDN's would be built in.
  settings.extra_roots_pem = authority.pem();
  settings.connect_timeout = 10s;
  settings.read_timeout = 10s;
  UpdateClient client(settings);
  VerifiedCache cache;
  SharedState state;
  ASSERT_TRUE(download_files(client, nginx.base(), game, files, cache, state).ok());
  for (size_t i = 0; i < files.size(); ++i) {
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both binary bodies.
    EXPECT_TRUE(work.read("game/" + files[i].path) == contents[i]) << files[i].path;
  }
  EXPECT_EQ(cache.files.size(), files.size());

  const auto log = nginx.log();
  // One log line per file means that no file was requested twice.
  ASSERT_EQ(log.size(), files.size());
  std::set<std::string> connections;
  for (const std::string& line : log) {
    std::istringstream fields(line);
    std::string connection, protocol;
    fields >> connection >> protocol;
    connections.insert(connection);
    EXPECT_EQ(protocol, "HTTP/2.0") << line;
  }
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace vantir
