// The chunk route from a real loopback server: a file made from the chunks its old version
// holds and the chunk objects it lacks, and every way a chunk list or a chunk can lie falling
// back to the next route.
#include <zstd.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_folder.h"
#include "support/test_server.h"
#include "release/chunks.h"
#include "run/download.h"
#include "release/release_index.h"
#include "fetch/transfer_control.h"

namespace vantir {
namespace {

using test::noise;

using test::rooted;
using test::TestServer;

std::string compressed(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

class Chunked : public ::testing::Test {
 protected:
  // Serves `data` as a plain file and as chunk objects with their list, as publishing does.
  FileEntry serve(const std::string& path, const std::string& data) {
    server_.set(rooted({kPlatformName, path}), {.body = data});
    entry_ = FileEntry{path, data.size(), test::sha256_of(data), false};
    list_ = ChunkList{data.size(), {}};
    for_each_chunk(data, [&](uint64_t offset, size_t size) {
      const std::string chunk = data.substr(offset, size);
      const std::string object = compressed(chunk);
      ChunkRef& ref = list_.chunks.emplace_back();
      ref.offset = offset;
      ref.size = size;
      ref.sha256 = test::sha256_of(chunk);
      ref.object = {test::sha256_of(object), object.size()};
      server_.set(object_route(ref.object), {.body = object});
    });
    return entry_;
  }
  // Every chunk object of `data` answers after `delay`, so a pause or a kill finds some in flight.
  void answer_slowly(const std::string& data, std::chrono::milliseconds delay) {
    for (const ChunkRef& chunk : list_.chunks) {
      server_.set(object_route(chunk.object),
                  {.body = compressed(data.substr(chunk.offset, chunk.size)), .delay = delay});
    }
  }
  static std::string object_route(const ObjectRef& ref) { return rooted({object_path(ref.sha256)}); }
  // Publishes the list and the index that names it, and runs the download.
  // Serves the list and the index that names it; returns the index.
  ObjectRef publish(const std::string& list_json) {
    const std::string list_text = compressed(list_json);
    const ObjectRef list{test::sha256_of(list_text), list_text.size()};
    server_.set(object_route(list), {.body = list_text});
    list_ref_ = list;
    ReleaseIndex index;
    index.files[entry_.sha256].chunks = list;
    const std::string text = release_index_json(index);
    const ObjectRef ref{test::sha256_of(text), text.size()};
    server_.set(object_route(ref), {.body = text});
    return ref;
  }
  Status run(const ObjectRef& index, TransferControl* control = nullptr) {
    return download_files(
        client_, server_.url("/"), dir_.path(), {entry_}, cache_, state_, {},
        [this](const std::string& line) { lines_.push_back(line); }, {}, control, index);
  }
  Status download(const std::string& list_json, TransferControl* control = nullptr) {
    return run(publish(list_json), control);
  }
  Status download(TransferControl* control = nullptr) {
    return download(chunk_list_json(list_), control);
  }
  uint64_t sent_for_chunks() {
    uint64_t total = 0;
    for (const ChunkRef& chunk : list_.chunks) total += server_.bytes_sent(object_route(chunk.object));
    return total;
  }
  uint64_t sent_plain() { return server_.bytes_sent(rooted({kPlatformName, entry_.path})); }
  size_t fall_backs() const {
    size_t count = 0;
    for (const auto& line : lines_) count += line.find("the chunks cannot be used") != std::string::npos;
    return count;
  }

  TestServer server_;
  UpdateClient client_;
  test::TestFolder dir_;
  VerifiedCache cache_;
  SharedState state_;
  FileEntry entry_;
  ChunkList list_;
  ObjectRef list_ref_;
  std::vector<std::string> lines_;
};

TEST_F(Chunked, OnlyTheChunksTheOldFileLacksAreFetched) {
  const std::string old = noise(3'000'000, 1);
  std::string data = old;
  data.insert(1'000'000, noise(20'000, 2));
  data.replace(2'500'000, 10'000, noise(10'000, 3));
  dir_.write("data/pack.pck", old);
  serve("data/pack.pck", data);
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(dir_.read("data/pack.pck"), data);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data/pack.part"));
  EXPECT_EQ(sent_plain(), 0u);
  // Two edits touch a few chunks of 64 KiB on average: far less than the file.
  const uint64_t chunks = sent_for_chunks();
  EXPECT_GT(chunks, 30'000u);
  EXPECT_LT(chunks, 600'000u);
  // The figures count the list and the chunks, each once.
  const uint64_t sent = chunks + list_ref_.size;
  EXPECT_EQ(state_.snapshot().downloaded_bytes, sent);
  EXPECT_EQ(state_.snapshot().total_bytes, sent);
  EXPECT_EQ(cache_.files.at("data/pack.pck").sha256, entry_.sha256);
  EXPECT_EQ(fall_backs(), 0u);

  // A folder without the old file takes the next route; the list is not even fetched.
  server_.clear_requests();
  std::filesystem::remove(dir_.path() / "data/pack.pck");
  cache_.files.clear();
  lines_.clear();
  const uint64_t plain_before = sent_plain();
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(dir_.read("data/pack.pck"), data);
  EXPECT_EQ(sent_plain() - plain_before, data.size());
  for (const auto& request : server_.requests()) EXPECT_NE(request.target, object_route(list_ref_));

  // An old file that holds nothing of it costs the list, then the plain file: no chunk.
  dir_.write("data/pack.pck", noise(2'000'000, 9));
  cache_.files.clear();
  const uint64_t chunks_before = sent_for_chunks();
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(dir_.read("data/pack.pck"), data);
  EXPECT_EQ(sent_for_chunks(), chunks_before);
  EXPECT_EQ(fall_backs(), 0u);
}

TEST_F(Chunked, AFileThatMayNotBePlacedWaitsWholeInItsPartFileForTheNextRun) {
  const std::string old = noise(2'000'000, 1);
  std::string data = old;
  data.replace(1'000'000, 10'000, noise(10'000, 2));
  dir_.write("data/pack.pck", old);
  serve("data/pack.pck", data);
  // The game runs: the chunk route's file, and then the engine's, are held.
  TransferControl control;
  int asked = 0;
  control.set_placement_check([&] {
    ++asked;
    return false;
  });
  ASSERT_TRUE(download(&control).ok());
  EXPECT_TRUE(control.placement_refused());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(dir_.read("data/pack.pck"), old);
  EXPECT_EQ(dir_.read("data/pack.part"), data);
  EXPECT_FALSE(cache_.files.contains("data/pack.pck"));
  const uint64_t chunks = sent_for_chunks();
  EXPECT_GT(chunks, 0u);

  // Allowed again, the next run places it without fetching a chunk or the file again.
  control.set_placement_check({});
  ASSERT_TRUE(download(&control).ok());
  EXPECT_FALSE(control.placement_refused());
  EXPECT_EQ(dir_.read("data/pack.pck"), data);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data/pack.part"));
  EXPECT_EQ(sent_for_chunks(), chunks);
  EXPECT_EQ(sent_plain(), 0u);
}

TEST_F(Chunked, AFileCutShortIsRepairedFromWhatItHolds) {
  const std::string data = noise(3'000'000, 30);
  const uint64_t kept = 2'000'000;
  struct Case {
    const char* name;
    bool recorded;  // the cache still names the whole file's digest for this path
  };
  const Case cases[] = {{"verified before", true}, {"repair, no record", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.files.clear();
    lines_.clear();
    dir_.write("cut.pck", data.substr(0, kept));
    serve("cut.pck", data);
    if (c.recorded) cache_.files["cut.pck"] = VerifiedEntry{data.size(), 1, entry_.sha256};
    const uint64_t chunks_before = sent_for_chunks();
    const uint64_t plain_before = sent_plain();
    ASSERT_TRUE(download().ok());
    EXPECT_EQ(dir_.read("cut.pck"), data);
    EXPECT_EQ(sent_plain() - plain_before, 0u);
    // At most the missing bytes and the chunk the cut fell in (noise grows a little in zstd).
    EXPECT_LE(sent_for_chunks() - chunks_before, (data.size() - kept + kChunkSizes.max) * 101 / 100);
  }
}

TEST_F(Chunked, ManyRequestsForFewBytesLoseToOneObjectOfAFewMore) {
  // The old file holds the new one's end; its beginning is 300 chunks of the chunker's least
  // size, each compressing to a few dozen bytes. Every chunk is a request of its own: one
  // compressed object of the whole file, a little larger than their sum, is the cheaper route.
  const std::string old = noise(200'000, 40);
  std::string data;
  ChunkList list;
  for (uint32_t i = 0; i < 300; ++i) {
    std::string chunk(kChunkSizes.min, '\0');
    for (size_t at = 0; at < chunk.size(); ++at) chunk[at] = static_cast<char>((i >> (8 * (at % 2))) + at % 7);
    const std::string object = compressed(chunk);
    list.chunks.push_back({data.size(), chunk.size(), test::sha256_of(chunk),
                           {test::sha256_of(object), object.size()}});
    server_.set(object_route(list.chunks.back().object), {.body = object});
    data += chunk;
  }
  const uint64_t held_from = data.size();
  data += old;
  for_each_chunk(old, [&](uint64_t offset, size_t size) {
    const std::string chunk = old.substr(offset, size);
    const std::string object = compressed(chunk);
    list.chunks.push_back({held_from + offset, size, test::sha256_of(chunk),
                           {test::sha256_of(object), object.size()}});
  });
  list.size = data.size();
  dir_.write("m.pck", old);
  entry_ = FileEntry{"m.pck", data.size(), test::sha256_of(data), false};
  const std::string list_text = compressed(chunk_list_json(list));
  const ObjectRef list_ref{test::sha256_of(list_text), list_text.size()};
  server_.set(object_route(list_ref), {.body = list_text});
  // As publishing compresses a file: in a window the launcher accepts.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
  std::string whole(ZSTD_compressBound(data.size()), '\0');
  whole.resize(ZSTD_compress2(cctx, whole.data(), whole.size(), data.data(), data.size()));
  ZSTD_freeCCtx(cctx);
  const ObjectRef zstd{test::sha256_of(whole), whole.size()};
  server_.set(object_route(zstd), {.body = whole});
  ReleaseIndex index;
  index.files[entry_.sha256].chunks = list_ref;
  index.files[entry_.sha256].zstd = zstd;
  const std::string index_text = release_index_json(index);
  const ObjectRef index_ref{test::sha256_of(index_text), index_text.size()};
  server_.set(object_route(index_ref), {.body = index_text});
  uint64_t chunk_bytes = 0;
  for (size_t i = 0; i < 300; ++i) chunk_bytes += list.chunks[i].object.size;
  ASSERT_LT(chunk_bytes, whole.size());  // fewer bytes on the chunk route, by bytes alone

  const Status status = run(index_ref);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(dir_.read("m.pck"), data);
  // The index, the list and the compressed file.
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(server_.bytes_sent(object_route(zstd)), whole.size());
}

TEST_F(Chunked, AListOfTinyChunksCostsItsListAndThePlainFile) {
  // 20,869 chunks of 16 bytes, each its own request, against one plain file.
  const std::string old = noise(20'869 * 16, 45);
  std::string data = old;
  data.replace(100, 16, noise(16, 46));
  dir_.write("t.pck", old);
  serve("t.pck", data);
  ChunkList list{data.size(), {}};
  for (uint64_t at = 0; at < data.size(); at += 16) {
    const std::string chunk = data.substr(at, 16);
    const std::string object = compressed(chunk);
    list.chunks.push_back({at, 16, test::sha256_of(chunk), {test::sha256_of(object), object.size()}});
    server_.set(object_route(list.chunks.back().object), {.body = object});
  }
  ASSERT_TRUE(download(chunk_list_json(list)).ok());
  EXPECT_EQ(dir_.read("t.pck"), data);
  // The index and the plain file: a list larger than a file of this size can need is not even
  // asked for.
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(sent_plain(), data.size());
}

TEST_F(Chunked, TheListsOfManyFilesComeTogetherBeforeTheirChunks) {
  // Three large files, each with an older version in place: their lists are fetched at once,
  // not one round trip after another file's chunks.
  std::vector<FileEntry> entries;
  std::vector<std::string> datas;
  ReleaseIndex index;
  std::set<std::string> lists;
  std::set<std::string> chunks;
  for (unsigned k = 0; k < 3; ++k) {
    const std::string old = noise(1'500'000, 20 + k);
    std::string data = old;
    data.replace(700'000, 3'000, noise(3'000, 30 + k));
    const std::string path = "f" + std::to_string(k) + ".pck";
    dir_.write(path, old);
    entries.push_back(serve(path, data));
    datas.push_back(data);
    const std::string list_text = compressed(chunk_list_json(list_));
    const ObjectRef list{test::sha256_of(list_text), list_text.size()};
    server_.set(object_route(list), {.body = list_text, .delay = std::chrono::milliseconds(100)});
    index.files[entries.back().sha256].chunks = list;
    lists.insert(object_route(list));
    for (const ChunkRef& chunk : list_.chunks) chunks.insert(object_route(chunk.object));
  }
  const std::string text = release_index_json(index);
  const ObjectRef ref{test::sha256_of(text), text.size()};
  server_.set(object_route(ref), {.body = text});
  server_.clear_requests();
  ASSERT_TRUE(download_files(client_, server_.url("/"), dir_.path(), entries, cache_, state_, {},
                             [this](const std::string& line) { lines_.push_back(line); }, {},
                             nullptr, ref)
                  .ok());
  for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(dir_.read(entries[k].path), datas[k]);
  size_t lists_seen = 0;
  std::set<int> connections;  // the client ports the lists came over
  for (const auto& request : server_.requests()) {
    if (lists.contains(request.target)) {
      ++lists_seen;
      connections.insert(request.remote_port);
    }
    if (chunks.contains(request.target)) {
      EXPECT_EQ(lists_seen, 3u) << "a chunk was asked for before every list was";
      // The few chunks each file lacks go over the connections the lists opened.
      EXPECT_TRUE(connections.contains(request.remote_port)) << request.target;
    }
  }
  EXPECT_EQ(lists_seen, 3u);
  EXPECT_EQ(fall_backs(), 0u);
}

TEST_F(Chunked, EachStageGoesOverTheConnectionsTheStagesBeforeOpened) {
  // The index (the client's own request), the chunk list, the chunks, then a plain file: the
  // list goes over the index's connection and the plain file over one the chunk route used, so
  // no stage pays for a connection of its own.
  const std::string old = noise(1'500'000, 40);
  std::string data = old;
  data.replace(700'000, 3'000, noise(3'000, 41));
  dir_.write("data/pack.pck", old);
  serve("data/pack.pck", data);
  const std::string small = noise(5'000, 42);
  const FileEntry plain{"small.dat", small.size(), test::sha256_of(small), false};
  server_.set(rooted({kPlatformName, plain.path}), {.body = small});
  const ObjectRef index = publish(chunk_list_json(list_));
  server_.clear_requests();
  ASSERT_TRUE(download_files(client_, server_.url("/"), dir_.path(), {entry_, plain}, cache_,
                             state_, {}, [this](const std::string& line) { lines_.push_back(line); },
                             {}, nullptr, index)
                  .ok());
  EXPECT_EQ(dir_.read("data/pack.pck"), data);
  EXPECT_EQ(dir_.read("small.dat"), small);
  EXPECT_EQ(fall_backs(), 0u);

  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, object_route(index));
  EXPECT_EQ(requests[1].target, object_route(list_ref_));
  EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
  std::set<int> before;  // the ports of every request before the plain file's
  bool plain_seen = false;
  for (const auto& request : requests) {
    if (request.target.starts_with(rooted({kPlatformName, plain.path}))) {
      plain_seen = true;
      EXPECT_TRUE(before.contains(request.remote_port));
    }
    before.insert(request.remote_port);
  }
  EXPECT_TRUE(plain_seen);
}

TEST_F(Chunked, EveryLieFallsBackToThePlainFileWithOneLine) {
  const std::string old = noise(1'500'000, 4);
  std::string data = old;
  data.insert(700'000, noise(100'000, 5));
  struct Case {
    const char* what;
    // Spoils the site or the list before the run.
    std::function<void(TestServer&, ChunkList&)> spoil;
    const char* reason = nullptr;  // in the fall-back line, where it matters
  };
  // An object the run must fetch, where a spoiled list could make it copy bytes instead.
  ObjectRef must_fetch;
  // The first chunk the old file does not hold.
  const auto held = chunks_by_digest(old);
  const auto fetched = [&](const ChunkList& list) {
    for (const ChunkRef& chunk : list.chunks) {
      if (!held.contains(chunk.sha256)) return chunk;
    }
    return ChunkRef{};
  };
  const std::vector<Case> cases = {
      {"a missing chunk",
       [&](TestServer& site, ChunkList& list) {
         site.set(object_route(fetched(list).object), {.status = 404});
       }},
      {"a chunk object with other bytes",
       [&](TestServer& site, ChunkList& list) {
         site.set(object_route(fetched(list).object), {.body = compressed(noise(70'000, 6))});
       }},
      {"a truncated chunk object",
       [&](TestServer& site, ChunkList& list) {
         const ChunkRef chunk = fetched(list);
         const std::string object = compressed(data.substr(chunk.offset, chunk.size));
         site.set(object_route(chunk.object), {.body = object.substr(0, object.size() / 2)});
       }},
      {"a chunk whose digest lies",
       [&](TestServer&, ChunkList& list) {
         for (ChunkRef& chunk : list.chunks) {
           if (chunk.offset == fetched(list).offset) chunk.sha256 = std::string(64, 'a');
         }
       }},
      {"a zstd bomb: more output than the chunk's size",
       [&](TestServer& site, ChunkList& list) {
         for (ChunkRef& chunk : list.chunks) {
           if (chunk.offset != fetched(list).offset) continue;
           const std::string bomb = compressed(std::string(chunk.size + 1'000'000, 'x'));
           chunk.object = {test::sha256_of(bomb), bomb.size()};
           site.set(object_route(chunk.object), {.body = bomb});
         }
       }},
      {"overlapping chunks",
       [&](TestServer&, ChunkList& list) {
         list.chunks[1].offset -= 10;
         list.chunks[1].size += 10;
       }},
      {"a chunk past the end",
       [&](TestServer&, ChunkList& list) { list.chunks.back().size += 10; }},
      {"a list for another file", [&](TestServer&, ChunkList& list) { list.size += 1; }},
      // Both once wrote past a mapping: the fetched chunk's bytes copied at its size into a
      // shorter place at the file's end, and a long chunk read from where a short one ends the
      // old file.
      {"one digest at two sizes: the last place shorter than the fetched chunk",
       [&](TestServer&, ChunkList& list) {
         ChunkRef longest = fetched(list);
         for (const ChunkRef& chunk : list.chunks) {
           if (!held.contains(chunk.sha256) && chunk.size > longest.size) longest = chunk;
         }
         list.chunks.back().sha256 = longest.sha256;
         list.chunks.back().object = longest.object;
       },
       "at another size"},
      {"a long chunk with the digest of the old file's short last chunk",
       [&](TestServer&, ChunkList& list) {
         ChunkPlace last{};
         std::string last_digest;
         for (const auto& [digest, place] : held) {
           if (place.offset >= last.offset) last = place, last_digest = digest;
         }
         // A chunk the old file holds, so no earlier case fetched it.
         ChunkRef* longest = nullptr;
         for (ChunkRef& chunk : list.chunks) {
           if (held.contains(chunk.sha256) && (!longest || chunk.size > longest->size)) {
             longest = &chunk;
           }
         }
         ASSERT_NE(longest->size, last.size);
         longest->sha256 = last_digest;
         must_fetch = longest->object;
         list.chunks.back().sha256 = std::string(64, 'b');
       }},
      {"chunks shorter than any cut",
       [&](TestServer&, ChunkList& list) {
         const ChunkRef first = list.chunks.front();
         list.chunks.front().size = 100;
         list.chunks.insert(list.chunks.begin() + 1,
                            ChunkRef{100, first.size - 100, first.sha256, first.object});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.write("pack.pck", old);
    cache_.files.clear();
    lines_.clear();
    serve("pack.pck", data);
    ChunkList list = list_;
    must_fetch = {};
    c.spoil(server_, list);
    const uint64_t plain_before = sent_plain();
    ASSERT_TRUE(download(chunk_list_json(list)).ok());
    EXPECT_EQ(dir_.read("pack.pck"), data);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pack.part"));
    EXPECT_EQ(fall_backs(), 1u);
    if (c.reason) {
      EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
        return line.find(c.reason) != std::string::npos;
      })) << c.reason;
    }
    if (!must_fetch.sha256.empty()) {
      EXPECT_GT(server_.bytes_sent(object_route(must_fetch)), 0u);
    }
    EXPECT_EQ(sent_plain() - plain_before, data.size());
    const auto snapshot = state_.snapshot();
    EXPECT_LE(snapshot.downloaded_bytes, snapshot.total_bytes);
  }

  // A list that is not the one named, not there at all, or named rightly but not compressed.
  for (const int way : {0, 1, 2}) {
    dir_.write("pack.pck", old);
    cache_.files.clear();
    lines_.clear();
    serve("pack.pck", data);
    const std::string text = way == 2 ? chunk_list_json(list_) : compressed(chunk_list_json(list_));
    const ObjectRef named{test::sha256_of(text), text.size()};
    ReleaseIndex index;
    index.files[entry_.sha256].chunks = named;
    server_.set(object_route(named), way == 0   ? test::Route{.body = std::string(text.size(), ' ')}
                                     : way == 1 ? test::Route{.status = 404}
                                                : test::Route{.body = text});
    const std::string index_text = release_index_json(index);
    const ObjectRef ref{test::sha256_of(index_text), index_text.size()};
    server_.set(object_route(ref), {.body = index_text});
    ASSERT_TRUE(download_files(
                    client_, server_.url("/"), dir_.path(), {entry_}, cache_, state_, {},
                    [this](const std::string& line) { lines_.push_back(line); }, {}, nullptr, ref)
                    .ok());
    EXPECT_EQ(dir_.read("pack.pck"), data);
    EXPECT_EQ(fall_backs(), 1u);
  }
}

TEST_F(Chunked, APauseStopsTheChunksInFlightAndResumingFinishesTheFile) {
  const std::string old = noise(2'000'000, 10);
  std::string data = old;
  for (size_t at = 100'000; at < data.size(); at += 400'000) data.replace(at, 5'000, noise(5'000, 11));
  dir_.write("p.pck", old);
  serve("p.pck", data);
  answer_slowly(data, std::chrono::milliseconds(300));
  const auto chunk_requests = [&] {
    size_t count = 0;
    for (const auto& request : server_.requests()) {
      for (const ChunkRef& chunk : list_.chunks) count += request.target == object_route(chunk.object);
    }
    return count;
  };
  TransferControl control;
  Status result;
  std::thread run([&] { result = download(&control); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (chunk_requests() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  control.pause();
  while (!state_.snapshot().paused && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(state_.snapshot().paused);
  EXPECT_EQ(state_.snapshot().status, "Paused");
  // Requests sent just before the pause may still be on their way to the server (a loaded
  // machine, Wine): counted once they have landed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t asked = chunk_requests();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(chunk_requests(), asked);  // nothing new while paused
  control.resume();
  run.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(dir_.read("p.pck"), data);
  EXPECT_FALSE(state_.snapshot().paused);
  EXPECT_EQ(sent_plain(), 0u);
  EXPECT_EQ(fall_backs(), 0u);
  const auto snapshot = state_.snapshot();
  EXPECT_EQ(snapshot.downloaded_bytes, snapshot.total_bytes);
}

#ifndef _WIN32
TEST_F(Chunked, ARunKilledInTheMiddleOfTheChunksIsCompletedByTheNext) {
  // More changed chunks than go in flight at once (32), and far fewer than the file's (with
  // their requests they must cost less than the plain file): the kill comes after the first of
  // them are in the part file.
  const std::string old = noise(6'000'000, 12);
  std::string data = old;
  for (size_t at = 50'000; at < data.size(); at += 150'000) data.replace(at, 2'000, noise(2'000, 13));
  dir_.write("k.pck", old);
  serve("k.pck", data);
  answer_slowly(data, std::chrono::milliseconds(400));
  std::set<std::string> needed;
  uint64_t needed_bytes = 0;
  const auto held = chunks_by_digest(old);
  for (const ChunkRef& chunk : list_.chunks) {
    if (!held.contains(chunk.sha256) && needed.insert(object_route(chunk.object)).second) {
      needed_bytes += chunk.object.size;
    }
  }
  ASSERT_GT(needed.size(), 32u);
  const auto sent_needed = [&] {
    uint64_t sent = 0;
    for (const std::string& route : needed) sent += server_.bytes_sent(route);
    return sent;
  };
  // The run in a child process of its own, killed with SIGKILL once a part of the chunks it
  // needs have reached it. The server's threads stay in this process: everything it serves is
  // set before the fork.
  const ObjectRef index = publish(chunk_list_json(list_));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // It never exits by itself: the sanitizers' exit checks would look for the threads of the
    // process it was forked from. The kill ends it; a run that ended first leaves its file.
    (void)run(index);
    for (;;) pause();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sent_needed() < needed_bytes / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(dir_.read("k.pck"), old);  // the old file stays until the new one is whole
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "k.part"));

  // The next run keeps the chunks the part file holds and fetches the others.
  answer_slowly(data, std::chrono::milliseconds(0));
  server_.clear_requests();
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(dir_.read("k.pck"), data);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "k.part"));
  EXPECT_EQ(sent_plain(), 0u);
  EXPECT_EQ(fall_backs(), 0u);
  size_t fetched_again = 0;
  for (const auto& request : server_.requests()) fetched_again += needed.contains(request.target);
  EXPECT_GT(fetched_again, 0u);
  EXPECT_LT(fetched_again, needed.size());
}
#endif

TEST_F(Chunked, WhatAKilledRunLeavesIsReplacedByTheNextRun) {
  // The chunk route fills a part file as long as the file, here and there: a run killed in the
  // middle leaves one of full length that holds only some chunks.
  const std::string old = noise(2'000'000, 7);
  std::string data = old;
  data.replace(1'000'000, 50'000, noise(50'000, 8));
  dir_.write("x.pck", old);
  serve("x.pck", data);
  dir_.write("x.part", data.substr(0, 900'000) + std::string(data.size() - 900'000, '\0'));
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(dir_.read("x.pck"), data);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "x.part"));
  EXPECT_EQ(sent_plain(), 0u);
  EXPECT_EQ(fall_backs(), 0u);
}

}  // namespace
}  // namespace vantir
