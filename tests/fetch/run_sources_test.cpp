// What one run learns and keeps across its stages (the index, the chunk lists, the chunks, the
// files): which sources fail, the speed limit's budget, the connections it shares, and chunks
// that continue with ranges. Real loopback servers, one per source.
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_folder.h"
#include "support/test_server.h"
#include "fetch/chunk_route.h"
#include "run/download.h"
#include "release/chunks.h"
#include "release/release_index.h"
#include "fetch/transfer_control.h"

namespace vantir {
namespace {

using namespace std::chrono_literals;
using test::noise;
using test::rooted;
using test::Route;
using test::TestServer;

std::string compressed(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

std::string object_route(const ObjectRef& ref) { return rooted({object_path(ref.sha256)}); }

// A base address where nothing listens: a server's port, closed again.
std::string dead_base() {
  auto server = std::make_unique<TestServer>();
  const std::string url = server->url("/");
  server.reset();
  return url;
}

// A release of chunked files whose old versions are in the game folder, with every object a
// site holds: the plain files, their compressed objects, chunk lists and chunks, the index.
struct Release {
  struct File {
    FileEntry entry;
    std::string data;
    ChunkList list;
    ObjectRef list_ref;
    std::string list_text;
    ObjectRef zstd;
    std::string zstd_text;
  };
  std::vector<File> files;
  std::string index_text;
  ObjectRef index;

  std::vector<FileEntry> entries() const {
    std::vector<FileEntry> out;
    for (const File& file : files) out.push_back(file.entry);
    return out;
  }
  // Every object's path and bytes.
  std::map<std::string, std::string> objects() const {
    std::map<std::string, std::string> out;
    for (const File& file : files) {
      out[rooted({kPlatformName, file.entry.path})] = file.data;
      out[object_route(file.list_ref)] = file.list_text;
      out[object_route(file.zstd)] = file.zstd_text;
      for (const ChunkRef& chunk : file.list.chunks) {
        out[object_route(chunk.object)] = compressed(file.data.substr(chunk.offset, chunk.size));
      }
    }
    out[object_route(index)] = index_text;
    return out;
  }
  // Serves every object on `server`; `knobs` may change the route of any path.
  void serve(TestServer& server,
             const std::function<void(const std::string&, Route&)>& knobs = {}) const {
    for (auto& [path, body] : objects()) {
      Route route{.body = body};
      if (knobs) knobs(path, route);
      server.set(path, std::move(route));
    }
  }
};

// `count` files of `size` bytes, each old version in `dir` and the new one with `edits` changed
// places of 3,000 bytes.
Release make_release(test::TestFolder& dir, size_t count, size_t size, size_t edits,
                     unsigned seed) {
  Release release;
  ReleaseIndex index;
  for (size_t k = 0; k < count; ++k) {
    Release::File file;
    const std::string old = noise(size, seed + static_cast<unsigned>(k));
    file.data = old;
    for (size_t e = 0; e < edits; ++e) {
      file.data.replace(size / (edits + 1) * (e + 1), 3'000,
                        noise(3'000, seed + 1000 + static_cast<unsigned>(k * 10 + e)));
    }
    const std::string path = "f" + std::to_string(k) + ".pck";
    dir.write(path, old);
    file.entry = FileEntry{path, file.data.size(), test::sha256_of(file.data), false};
    file.list = ChunkList{file.data.size(), {}};
    for_each_chunk(file.data, [&](uint64_t offset, size_t length) {
      const std::string object = compressed(file.data.substr(offset, length));
      file.list.chunks.push_back({offset, length, test::sha256_of(file.data.substr(offset, length)),
                                  {test::sha256_of(object), object.size()}});
    });
    file.list_text = compressed(chunk_list_json(file.list));
    file.list_ref = {test::sha256_of(file.list_text), file.list_text.size()};
    file.zstd_text = compressed(file.data);
    file.zstd = {test::sha256_of(file.zstd_text), file.zstd_text.size()};
    index.files[file.entry.sha256].chunks = file.list_ref;
    index.files[file.entry.sha256].zstd = file.zstd;
    release.files.push_back(std::move(file));
  }
  release.index_text = release_index_json(index);
  release.index = {test::sha256_of(release.index_text), release.index_text.size()};
  return release;
}

// The chunks of file `k` that its old version in `dir` lacks: the ones the route fetches.
std::vector<const ChunkRef*> chunks_to_fetch(const Release& release, test::TestFolder& dir,
                                             size_t k) {
  const auto& file = release.files[k];
  const std::string old = dir.read(file.entry.path);
  std::vector<const ChunkRef*> out;
  for (const ChunkRef& chunk : file.list.chunks) {
    if (old.find(file.data.substr(chunk.offset, chunk.size)) == std::string::npos) {
      out.push_back(&chunk);
    }
  }
  return out;
}

// Fetches `refs` as the chunk route fetches its lists.
std::vector<Result<std::string>> fetch_lists(UpdateClient& client, const std::string& base,
                                             SharedState& state, TransferControl* control,
                                             std::span<const ObjectRef> refs) {
  RunSources sources({base});
  const ChunkRouteRun run{client, sources, state, control};
  return fetch_objects(run, refs, kChunkListBodyLimit);
}

class OneRun : public ::testing::Test {
 protected:
  OneRun() : client_(quick()) {}
  static ClientSettings quick() {
    ClientSettings settings;
    settings.connect_timeout = 5s;
    settings.read_timeout = 2s;
    settings.low_speed_time = 2s;
    settings.retry_pauses = {200ms, 200ms};
    return settings;
  }

  Status run(const Release& release, const std::string& base,
             const std::vector<std::string>& mirrors = {}, TransferControl* control = nullptr) {
    return download_files(
        client_, base, dir_.path(), release.entries(), cache_, state_, {},
        [this](const std::string& line) { lines_.push_back(line); }, mirrors, control,
        release.index);
  }
  void expect_made(const Release& release) {
    for (const auto& file : release.files) EXPECT_EQ(dir_.read(file.entry.path), file.data);
  }
  size_t lines_with(std::string_view text) const {
    size_t count = 0;
    for (const auto& line : lines_) count += line.find(text) != std::string::npos;
    return count;
  }
  static uint64_t whole_bytes(const TestServer& server, const Release& release) {
    uint64_t total = 0;
    for (const auto& file : release.files) {
      total += server.bytes_sent(rooted({kPlatformName, file.entry.path})) +
               server.bytes_sent(object_route(file.zstd));
    }
    return total;
  }

  // A server of its own for each source; they close after the client, which keeps its
  // connections alive until then.
  TestServer& new_server() { return *servers_.emplace_back(std::make_unique<TestServer>()); }

  std::vector<std::unique_ptr<TestServer>> servers_;
  UpdateClient client_;
  test::TestFolder dir_;
  VerifiedCache cache_;
  SharedState state_;
  std::vector<std::string> lines_;
};

TEST_F(OneRun, AChunkThatFailsLeavesTheNextFilesRequestsOnCleanConnections) {
  // The first file's chunks answer slowly; one of them is missing, so that file's route ends
  // with the others still half-way. The second file's chunks must not meet what they left.
  const Release release = make_release(dir_, 2, 2'000'000, 6, 100);
  const auto first = chunks_to_fetch(release, dir_, 0);
  ASSERT_GE(first.size(), 3u);
  const std::string missing = object_route(first.back()->object);
  TestServer& server = new_server();
  release.serve(server, [&](const std::string& path, Route& route) {
    if (path == missing) {
      route.status = 404;
      route.delay = 300ms;
      return;
    }
    for (const ChunkRef* chunk : first) {
      if (object_route(chunk->object) == path) route.trickle = 1ms;
    }
  });
  // The file whose chunk is missing is fetched whole, the other on its chunks.
  const Status status = run(release, server.url("/"));
  ASSERT_TRUE(status.ok()) << status.error();
  expect_made(release);
  EXPECT_EQ(lines_with("the chunks cannot be used"), 1u);
  const auto& second = release.files[1];
  EXPECT_EQ(server.bytes_sent(rooted({kPlatformName, second.entry.path})) +
                server.bytes_sent(object_route(second.zstd)),
            0u);
}

TEST_F(OneRun, AnObjectMissingFromOneSourceComesFromTheNext) {
  // A stale first mirror lacks the release's objects; the second has them all.
  const Release release = make_release(dir_, 3, 300'000, 1, 200);
  TestServer& base = new_server();
  TestServer& stale = new_server();
  TestServer& good = new_server();
  release.serve(base, [](const std::string& path, Route& route) {
    if (path.find("/objects/") != std::string::npos) route.status = 404;
  });
  release.serve(stale, [](const std::string& path, Route& route) {
    if (path.find("/objects/") != std::string::npos) route.status = 404;
  });
  release.serve(good);
  // The old files are gone: the compressed objects are the route.
  for (const auto& file : release.files) std::filesystem::remove(dir_.path() / file.entry.path);
  const Status status = run(release, base.url("/"), {stale.url("/"), good.url("/")});
  ASSERT_TRUE(status.ok()) << status.error();
  expect_made(release);
  EXPECT_EQ(lines_with("cannot be used"), 0u);
  uint64_t plain = 0;
  for (const auto& file : release.files) {
    for (TestServer* server : {&base, &stale, &good}) {
      plain += server->bytes_sent(rooted({kPlatformName, file.entry.path}));
    }
  }
  EXPECT_EQ(plain, 0u);
}

TEST_F(OneRun, ASourceThatStalledIsNotWaitedOnAgainInTheRun) {
  // The base sends headers and then nothing, on every path; the mirror answers.
  const Release release = make_release(dir_, 2, 1'500'000, 2, 300);
  TestServer& stalled = new_server();
  TestServer& good = new_server();
  release.serve(stalled, [](const std::string&, Route& route) { route.stall_after = 0; });
  release.serve(good);
  const Status status = run(release, stalled.url("/"), {good.url("/")});
  ASSERT_TRUE(status.ok()) << status.error();
  expect_made(release);
  // The index waited on it; the lists, the chunks and the files did not.
  EXPECT_EQ(stalled.request_count(), 1u);
  EXPECT_EQ(whole_bytes(good, release), 0u);
}

TEST_F(OneRun, ADeadSourceIsTriedOncePerRun) {
  // Ten chunked files; the base and six mirrors refuse every connection, the last mirror
  // answers.
  const Release release = make_release(dir_, 10, 300'000, 1, 400);
  TestServer& good = new_server();
  release.serve(good);
  std::vector<std::string> dead;
  for (int i = 0; i < 7; ++i) dead.push_back(dead_base());
  std::vector<std::string> mirrors(dead.begin() + 1, dead.end());
  mirrors.push_back(good.url("/"));
  std::vector<std::string> failures;
  ClientSettings settings = quick();
  settings.on_request_failure = [&](const std::string& line) { failures.push_back(line); };
  client_ = UpdateClient(std::move(settings));
  const Status status = run(release, dead[0], mirrors);
  ASSERT_TRUE(status.ok()) << status.error();
  expect_made(release);
  for (const std::string& source : dead) {
    size_t tries = 0;
    for (const auto& line : failures) tries += line.starts_with(source);
    EXPECT_LE(tries, 1u) << source;
  }
  EXPECT_EQ(whole_bytes(good, release), 0u);
}

TEST_F(OneRun, GzipFromTheServerIsDecodedOnEveryRoute) {
  // A CDN that gzips whatever the client accepts: the index, the lists, the chunks, the
  // compressed objects.
  const Release release = make_release(dir_, 2, 1'500'000, 2, 500);
  TestServer& server = new_server();
  release.serve(server, [](const std::string&, Route& route) { route.gzip = Route::Gzip::valid; });
  const Status status = run(release, server.url("/"));
  ASSERT_TRUE(status.ok()) << status.error();
  expect_made(release);
  EXPECT_EQ(lines_with("cannot be used"), 0u);
  EXPECT_EQ(whole_bytes(server, release), 0u);
}

TEST_F(OneRun, TheChunksOfManyFilesAreInFlightTogether) {
  // Every chunk answers late: files made one after the other would never have more in flight
  // than one file's chunks.
  const Release release = make_release(dir_, 3, 1'500'000, 2, 900);
  size_t most_of_one = 0;
  std::vector<std::string> chunk_paths;
  for (size_t k = 0; k < release.files.size(); ++k) {
    const auto chunks = chunks_to_fetch(release, dir_, k);
    most_of_one = std::max(most_of_one, chunks.size());
    for (const ChunkRef* chunk : chunks) chunk_paths.push_back(object_route(chunk->object));
  }
  TestServer& server = new_server();
  release.serve(server, [&](const std::string& path, Route& route) {
    if (std::find(chunk_paths.begin(), chunk_paths.end(), path) != chunk_paths.end()) {
      route.delay = 400ms;
    }
  });
  const Status status = run(release, server.url("/"));
  ASSERT_TRUE(status.ok()) << status.error();
  expect_made(release);
  EXPECT_EQ(whole_bytes(server, release), 0u);
  EXPECT_GT(static_cast<size_t>(server.most_in_flight()), most_of_one);
}

TEST_F(OneRun, AChunkDroppedHalfWayContinuesWithARange) {
  const Release release = make_release(dir_, 1, 2'000'000, 3, 600);
  // The largest chunk to fetch: its connection closes after half of its object.
  const ChunkRef* dropped = nullptr;
  for (const ChunkRef* chunk : chunks_to_fetch(release, dir_, 0)) {
    if (!dropped || chunk->object.size > dropped->object.size) dropped = chunk;
  }
  ASSERT_NE(dropped, nullptr);
  const std::string route_path = object_route(dropped->object);
  TestServer& server = new_server();
  release.serve(server, [&](const std::string& path, Route& route) {
    if (path == route_path) route.close_after = dropped->object.size / 2 + 1;
  });
  const Status status = run(release, server.url("/"));
  ASSERT_TRUE(status.ok()) << status.error();
  expect_made(release);
  EXPECT_EQ(lines_with("cannot be used"), 0u);
  EXPECT_EQ(whole_bytes(server, release), 0u);
  // Asked twice: from its first byte, then from where the connection dropped.
  std::vector<std::string> ranges;
  for (const auto& request : server.requests()) {
    if (request.target == route_path) ranges.push_back(request.header("Range"));
  }
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(dropped->object.size / 2 + 1) + "-");
  EXPECT_EQ(server.bytes_sent(route_path), dropped->object.size);
}

TEST_F(OneRun, APauseResumesTheChunksInFlightFromWhereTheyStopped) {
  const Release release = make_release(dir_, 1, 2'000'000, 3, 700);
  // Every chunk to fetch sends a third of its object and then stops until the pause.
  const auto fetched = chunks_to_fetch(release, dir_, 0);
  ASSERT_GE(fetched.size(), 2u);
  TestServer& server = new_server();
  const auto stall = [&](const std::string& path, Route& route) {
    for (const ChunkRef* chunk : fetched) {
      if (object_route(chunk->object) == path) route.stall_after = chunk->object.size / 3;
    }
  };
  release.serve(server, stall);
  // Long enough that the stalls are a pause's to end, not a time-out's.
  ClientSettings settings = quick();
  settings.read_timeout = 60s;
  settings.low_speed_time = 60s;
  client_ = UpdateClient(std::move(settings));
  const auto sent_so_far = [&] {
    uint64_t total = 0;
    for (const ChunkRef* chunk : fetched) total += server.bytes_sent(object_route(chunk->object));
    return total;
  };
  uint64_t stall_point = 0;
  for (const ChunkRef* chunk : fetched) stall_point += chunk->object.size / 3;

  TransferControl control;
  Status result;
  std::thread downloading([&] { result = run(release, server.url("/"), {}, &control); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sent_so_far() < stall_point && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sent_so_far(), stall_point);
  // The launcher has taken what was sent (the lists, a third of every chunk) before the pause:
  // bytes still in the socket at the pause would rightly be asked for again from the start.
  uint64_t taken = stall_point;
  for (const auto& file : release.files) taken += file.list_ref.size;
  while (state_.snapshot().downloaded_bytes < taken &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  control.pause();
  while (!state_.snapshot().paused && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The rest of every chunk comes at once after the pause.
  release.serve(server);
  control.resume();
  downloading.join();
  ASSERT_TRUE(result.ok()) << result.error();
  expect_made(release);
  EXPECT_EQ(whole_bytes(server, release), 0u);
  for (const ChunkRef* chunk : fetched) {
    const std::string path = object_route(chunk->object);
    std::vector<std::string> ranges;
    for (const auto& request : server.requests()) {
      if (request.target == path) ranges.push_back(request.header("Range"));
    }
    ASSERT_EQ(ranges.size(), 2u) << path;
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(chunk->object.size / 3) + "-") << path;
    EXPECT_EQ(server.bytes_sent(path), chunk->object.size) << path;
  }
}

TEST_F(OneRun, TheChunkListsCountInTheSpeedLimit) {
  // Objects fetched as chunk lists are, at 20,000 bytes a second: 100,000 bytes take at least
  // the time their budget allows, less the tenth of a second (16 KiB at least) it may gather.
  TestServer& server = new_server();
  std::vector<ObjectRef> refs;
  for (unsigned k = 0; k < 5; ++k) {
    const std::string body = noise(20'000, 800 + k);
    refs.push_back({test::sha256_of(body), body.size()});
    server.set(object_route(refs.back()), {.body = body});
  }
  TransferControl control;
  control.set_max_rate(20'000);
  const auto started = std::chrono::steady_clock::now();
  // The download's run: the lists come through the same budget as everything else.
  const auto objects = fetch_lists(client_, server.url("/"), state_, &control, refs);
  const auto took = std::chrono::steady_clock::now() - started;
  for (const auto& object : objects) EXPECT_TRUE(object.ok());
  EXPECT_GE(took, 3500ms);
}

}  // namespace
}  // namespace vantir
