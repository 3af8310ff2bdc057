// A TCP proxy on loopback that adds a fixed delay in each direction, so that the download
// benchmarks meet the round trips of a real network without privileges (no netem here). Every
// chunk read from one side is written to the other DELAY_MS after it was read. With
// MBIT_PER_SECOND, each direction is one link of that bandwidth shared by every connection, as a
// player's line is: a chunk first waits for the link to carry the chunks read before it, then for
// its own bytes to pass, then the delay. It passes bytes through untouched, so TLS and HTTP/2
// work through it. A connection also waits one round trip before its first bytes leave, as TCP's
// handshake would make it.
//
//   delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS [LIFETIME_SECONDS [MBIT_PER_SECOND]]
//
// Listens on 127.0.0.1:LISTEN_PORT (0: any free port) and prints "port=N" once it listens;
// connects each client to 127.0.0.1:TARGET_PORT. Ends after LIFETIME_SECONDS (default 3600).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Enough queued per direction for a fast loopback link at the delays measured; past it the
// proxy stops reading that side until the queue drains, as a full TCP window would.
constexpr size_t kMaxQueued = size_t{32} << 20;
constexpr size_t kReadSize = 64 * 1024;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the sender closed its side
  size_t sent = 0;
};

struct Direction {
  bool up = false;  // client to server
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;
  Clock::time_point not_before;  // no byte leaves before the handshake's round trip
  bool read_closed = false;
  bool write_closed = false;
  bool blocked = false;  // the receiving socket is full: wait for it to take more
};

struct Link;

// What epoll hands back: one side of a link.
struct Side {
  Link* link;
  bool client;
};

struct Link {
  int client = -1;
  int server = -1;
  bool connecting = true;
  bool dead = false;
  Direction up;    // client to server
  Direction down;  // server to client
  Side client_side{this, true};
  Side server_side{this, false};
  uint32_t client_events = 0;
  uint32_t server_events = 0;
  bool client_gone = false;  // hung up: out of epoll, which would report it on every wait
  bool server_gone = false;
};

int epoll_fd = -1;
std::chrono::microseconds delay{0};
// The shared link of each direction: bytes a second (0: no cap) and when it is next free.
double link_rate = 0;
Clock::time_point up_link_free;
Clock::time_point down_link_free;
// Queued bytes per direction before the proxy stops reading it: with a cap, about a tenth of a
// second of the link (a router's buffer, not a whole file); without one, kMaxQueued.
size_t max_queued = kMaxQueued;
sockaddr_in target;

void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Reads what `dir.from` has, stamping each chunk with the moment it is due on the other side.
void read_side(Direction& dir) {
  while (!dir.read_closed && dir.queued < max_queued) {
    std::string bytes(kReadSize, '\0');
    const ssize_t got = ::read(dir.from, bytes.data(), bytes.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    auto sent_at = std::max(Clock::now(), dir.not_before);
    if (link_rate > 0 && got > 0) {
      Clock::time_point& link_free = dir.up ? up_link_free : down_link_free;
      const auto on_the_wire = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(got) / link_rate));
      sent_at = std::max(sent_at, link_free) + on_the_wire;
      link_free = sent_at;
    }
    const auto due = sent_at + delay;
    if (got <= 0) {
      // A reset travels like an orderly close: the far side sees the end after the delay.
      dir.read_closed = true;
      dir.queue.push_back(Chunk{due, {}, 0});
      return;
    }
    bytes.resize(static_cast<size_t>(got));
    dir.queued += bytes.size();
    dir.queue.push_back(Chunk{due, std::move(bytes), 0});
  }
}

// Writes every chunk that is due; false when the link must be torn down.
bool flush(Direction& dir, bool connected, Clock::time_point now) {
  while (!dir.queue.empty() && !dir.blocked && connected && dir.queue.front().due <= now) {
    Chunk& chunk = dir.queue.front();
    if (chunk.bytes.empty()) {
      ::shutdown(dir.to, SHUT_WR);
      dir.write_closed = true;
      dir.queue.pop_front();
      continue;
    }
    const ssize_t put = ::send(dir.to, chunk.bytes.data() + chunk.sent,
                               chunk.bytes.size() - chunk.sent, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        dir.blocked = true;
        return true;
      }
      return false;
    }
    chunk.sent += static_cast<size_t>(put);
    if (chunk.sent < chunk.bytes.size()) {
      dir.blocked = true;
      return true;
    }
    dir.queued -= chunk.bytes.size();
    dir.queue.pop_front();
  }
  return true;
}

void watch(int fd, Side* side, uint32_t wanted, uint32_t& current, bool gone) {
  if (gone || wanted == current) return;
  epoll_event event{};
  event.events = wanted;
  event.data.ptr = side;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
  current = wanted;
}

void update_interest(Link& link) {
  const auto reading = [](const Direction& dir) {
    return !dir.read_closed && dir.queued < max_queued ? EPOLLIN : 0u;
  };
  uint32_t client = reading(link.up) | (link.down.blocked ? EPOLLOUT : 0u);
  uint32_t server = reading(link.down) | (link.up.blocked || link.connecting ? EPOLLOUT : 0u);
  if (link.connecting) server &= ~static_cast<uint32_t>(EPOLLIN);
  watch(link.client, &link.client_side, client, link.client_events, link.client_gone);
  watch(link.server, &link.server_side, server, link.server_events, link.server_gone);
}

void close_link(Link& link) {
  ::close(link.client);
  ::close(link.server);
  link.client = link.server = -1;
}

void accept_clients(int listener, std::list<Link>& links) {
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (server < 0) {
      ::close(client);
      continue;
    }
    no_delay(client);
    no_delay(server);
    Link& link = links.emplace_back();
    link.client_side.link = link.server_side.link = &link;
    link.client = client;
    link.server = server;
    link.up.up = true;
    link.up.from = link.down.to = client;
    link.up.to = link.down.from = server;
    link.up.not_before = Clock::now() + 2 * delay;
    if (::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
      close_link(link);
      links.pop_back();
      continue;
    }
    epoll_event event{};
    event.data.ptr = &link.client_side;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, client, &event);
    event.data.ptr = &link.server_side;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, server, &event);
    update_interest(link);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr,
                 "usage: delay_proxy LISTEN_PORT TARGET_PORT DELAY_MS [LIFETIME [MBIT]]\n");
    return 2;
  }
  if (argc == 6) {
    link_rate = std::atof(argv[5]) * 1e6 / 8;
    if (link_rate > 0) max_queued = std::max<size_t>(size_t{256} << 10, link_rate / 10);
  }
  const auto listen_port = static_cast<uint16_t>(std::atoi(argv[1]));
  target = loopback(static_cast<uint16_t>(std::atoi(argv[2])));
  delay = std::chrono::microseconds(static_cast<int64_t>(std::atof(argv[3]) * 1000));
  // Never outlives a benchmark that died without stopping it.
  ::alarm(argc >= 5 ? static_cast<unsigned>(std::atoi(argv[4])) : 3600);
  ::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(listen_port);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 512) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "delay_proxy: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("port=%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &event);

  std::list<Link> links;
  epoll_event events[256];
  for (;;) {
    // Sleep until the next chunk falls due, or until a socket has something.
    std::optional<Clock::time_point> next;
    for (const Link& link : links) {
      for (const Direction* dir : {&link.up, &link.down}) {
        if (dir->queue.empty() || dir->blocked || (link.connecting && dir == &link.up)) continue;
        if (!next || dir->queue.front().due < *next) next = dir->queue.front().due;
      }
    }
    timespec timeout{};
    if (next) {
      const auto wait = std::max(Clock::duration::zero(), *next - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timeout.tv_sec = ns / 1000000000;
      timeout.tv_nsec = ns % 1000000000;
    }
    const int ready = ::epoll_pwait2(epoll_fd, events, 256, next ? &timeout : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) return 1;

    for (int i = 0; i < std::max(ready, 0); ++i) {
      auto* side = static_cast<Side*>(events[i].data.ptr);
      if (side == nullptr) {
        accept_clients(listener, links);
        continue;
      }
      Link& link = *side->link;
      if (link.client < 0) continue;
      const uint32_t what = events[i].events;
      if (!side->client && link.connecting && (what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(link.server, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          link.dead = true;
          continue;
        }
        link.connecting = false;
      }
      Direction& incoming = side->client ? link.up : link.down;    // read from this side
      Direction& outgoing = side->client ? link.down : link.up;    // written to this side
      if (what & EPOLLOUT) outgoing.blocked = false;
      if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (side->client || !link.connecting) read_side(incoming);
      }
      if ((what & (EPOLLHUP | EPOLLERR)) && incoming.read_closed) {
        // Nothing more comes from this side and nothing can reach it: what the other side
        // still has queued is delivered, the rest is dropped.
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, side->client ? link.client : link.server, nullptr);
        (side->client ? link.client_gone : link.server_gone) = true;
        outgoing.queue.clear();
        outgoing.queued = 0;
        outgoing.blocked = false;
        outgoing.write_closed = true;
      }
    }

    const auto now = Clock::now();
    for (auto it = links.begin(); it != links.end();) {
      Link& link = *it;
      bool alive = !link.dead;
      if (alive) alive = flush(link.up, !link.connecting, now) && flush(link.down, true, now);
      if (alive && link.up.write_closed && link.down.write_closed) alive = false;
      if (!alive) {
        close_link(link);
        it = links.erase(it);
        continue;
      }
      update_interest(link);
      ++it;
    }
  }
}
