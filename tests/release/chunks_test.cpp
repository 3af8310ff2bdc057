/*
 * Checks how data is cut into chunks, how chunks are compressed, and how the list describing them
 * is written, read and judged. cuts_of gathers the callbacks of for_each_chunk into a vector, so
 * tests can compare offsets and sizes and see how much of a file survives an edit. Noise and
 * repetitive text stand for the two extremes of compression. The last test takes a list to JSON
 * and back, then breaks it in one way after another and compares the exact message.
 */
#include "release/chunks.h"

#include "support/test_server.h"
#include "fetch/zstd_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantir {
namespace {

using test::noise;

struct Cut {
  uint64_t offset;
  size_t size;
  bool operator==(const Cut&) const = default;
};

std::vector<Cut> cuts_of(const std::string& data, const ChunkSizes& sizes = kChunkSizes) {
  std::vector<Cut> cuts;
  for_each_chunk(data, [&](uint64_t offset, size_t size) { cuts.push_back({offset, size}); },
                 sizes);
  return cuts;
}

TEST(Chunker, CutsWithinTheSizesAndCoversEveryByte) {
  const std::string data = noise(8 << 20, 1);
  const auto cuts = cuts_of(data);
  // Where the next chunk has to begin. Comparing each offset with it rules out gaps and overlaps
  // alike, and its final value shows that the end was reached.
  uint64_t at = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].offset, at);
    EXPECT_LE(cuts[i].size, kChunkSizes.max);
    // The last chunk takes whatever is left, so it alone may be shorter than the minimum.
    if (i + 1 < cuts.size()) {
      EXPECT_GE(cuts[i].size, kChunkSizes.min);
    }
    at += cuts[i].size;
  }
  EXPECT_EQ(at, data.size());
  // Normalized chunking keeps the mean near the average size.
  const double mean = static_cast<double>(data.size()) / static_cast<double>(cuts.size());
  EXPECT_GT(mean, kChunkSizes.average * 0.75);
  EXPECT_LT(mean, kChunkSizes.average * 1.5);

  // Bytes that give no cut (all alike) are cut at the largest size; short data is one chunk.
  const auto flat = cuts_of(std::string(1'000'000, '\0'));
  // Three chunks of the largest size and a remainder. This ties the test to a maximum of at least
  // 250,000 and less than 333,334 bytes.
  ASSERT_EQ(flat.size(), 4u);
  EXPECT_EQ(flat[0], (Cut{0, kChunkSizes.max}));
  EXPECT_EQ(flat[3], (Cut{3 * uint64_t{kChunkSizes.max}, 1'000'000 - 3 * kChunkSizes.max}));
  EXPECT_EQ(cuts_of("short"), (std::vector<Cut>{{0, 5}}));
  EXPECT_TRUE(cuts_of("").empty());
}

TEST(Chunker, AnEditMovesOnlyTheCutsAroundIt) {
  const std::string old = noise(4 << 20, 2);
  std::string data = old;
  data.insert(1'500'000, noise(3'000, 3));
  // Counted in the data after the insertion, so this removes what stood at 2,997,000 in the old
  // data.
  data.erase(3'000'000, 1'000);
  const auto before = cuts_of(old);
  const auto after = cuts_of(data);
  // Chunks are the same bytes on both sides: all but a few around each edit.
  std::vector<std::string> old_chunks;
  for (const Cut& cut : before) old_chunks.push_back(old.substr(cut.offset, cut.size));
  size_t shared = 0;
  for (const Cut& cut : after) {
    // Chunks are matched by content, not by offset: after the insertion the same bytes lie 3,000
    // further on, and after the removal 2,000.
    const std::string chunk = data.substr(cut.offset, cut.size);
    shared += std::find(old_chunks.begin(), old_chunks.end(), chunk) != old_chunks.end();
  }
  // At most six new chunks may be without an old twin, about three for each of the two edits.
  EXPECT_GE(shared + 6, after.size());
  // Before the first edit the cuts are exactly the old ones.
  for (size_t i = 0; i < before.size() && before[i].offset + before[i].size < 1'400'000; ++i) {
    // The loop stops 100,000 bytes before the insertion, as a chunk that reaches the edit may
    // rightly end elsewhere.
    EXPECT_EQ(after[i], before[i]);
  }
  // Other sizes give other cuts, each within its own bounds.
  const ChunkSizes small{2048, 8192, 32768};
  for (const Cut& cut : cuts_of(old, small)) EXPECT_LE(cut.size, small.max);
  EXPECT_GT(cuts_of(old, small).size(), 4 * before.size());
}

// Text that compresses about three times.
std::string words(size_t size) {
  std::string out;
  // The numbers run 0, 828, 643 and so on. As 1013 is a prime that does not divide 7919, all 1013
  // values appear before the sequence repeats. The last word may overshoot, and the resize trims
  // it to the exact size.
  for (unsigned i = 0; out.size() < size; ++i) out += "stone " + std::to_string(i * 7919 % 1013) + " ";
  out.resize(size);
  return out;
}

std::string decoded(const std::string& object, size_t size) {
  ZstdDecoder decoder(size);
  std::string out;
  const auto fed = decoder.feed(object.data(), object.size(), [&](const char* data, size_t n) {
    out.append(data, n);
    return true;
  });
  // finished() is checked too, since a cut-off object could be fed without an error and still lack
  // its end.
  EXPECT_TRUE(fed.ok() && decoder.finished());
  return out;
}

TEST(Compression, TheSlowLevelsAreSpentOnlyOnBytesThatCompress) {
  const std::string random = noise(3 << 20, 5);
  const std::string text = words(3 << 20);
  // Mostly noise with text in one place the samples reach: it compresses.
  std::string mixed = random;
  // words returns exactly the size asked for, so the first third is replaced and the total length
  // stays 3 MiB.
  mixed.replace(0, 1 << 20, words(1 << 20));
  EXPECT_FALSE(compresses(random));
  EXPECT_TRUE(compresses(text));
  EXPECT_TRUE(compresses(mixed));
  // Bytes that do not compress hold the level down to 3, but a lower request stands: 19 becomes 3,
  // and 1 stays 1.
  EXPECT_EQ(level_for(random, 19), 3);
  EXPECT_EQ(level_for(random, 1), 1);
  EXPECT_EQ(level_for(text, 19), 19);

  // A chunk of noise is kept at the fastest level, a chunk of text at the level asked; both
  // decode to the chunk.
  BlockCompressor compressor(19);
  const std::string noisy = random.substr(0, 200'000);
  const std::string plain = text.substr(0, 200'000);
  const auto a = compressor.compress(noisy);
  const auto b = compressor.compress(plain);
  ASSERT_TRUE(a.ok() && b.ok());
  // Noise cannot shrink, so the object may be a little larger than the chunk, here by less than
  // 1,000 bytes.
  EXPECT_LT(a->size(), noisy.size() + 1'000);
  EXPECT_LT(b->size(), plain.size() / 3);
  EXPECT_EQ(decoded(*a, noisy.size()), noisy);
  EXPECT_EQ(decoded(*b, plain.size()), plain);
}

TEST(ChunkList, ReadsWritesAndJudgesTheListAgainstTheFile) {
  const std::string a(64, 'a');
  const std::string b(64, 'B');
  ChunkList list;
  list.size = 100'000;
  // The second object, 40,100 bytes, is larger than its chunk of 40,000. That must pass, as chunks
  // that do not compress grow slightly.
  list.chunks = {{0, 60'000, a, {b, 30'000}}, {60'000, 40'000, b, {a, 40'100}}};
  const std::string text = chunk_list_json(list);
  const auto read = parse_chunk_list(text);
  ASSERT_TRUE(read.ok()) << read.error();
  list.chunks[1].sha256 = std::string(64, 'b');  // digests are read in lowercase
  list.chunks[0].object.sha256 = std::string(64, 'b');
  EXPECT_EQ(*read, list);
  EXPECT_TRUE(check_chunk_list(list, 100'000).ok());

  // The object form of a chunk reads too.
  const auto objects = parse_chunk_list(
      R"({"size":5,"chunks":[{"offset":0,"size":5,"sha256":")" + a +
      R"(","object_sha256":")" + a + R"(","object_size":9}]})");
  ASSERT_TRUE(objects.ok()) << objects.error();
  EXPECT_EQ(objects->chunks[0].object.size, 9u);

  for (const std::string bad :
       {"", "[]", R"({"size":5})", R"({"size":5,"chunks":[[0,5,"ab","ab",9]]})",
        R"({"size":-1,"chunks":[]})", R"({"size":5,"chunks":[[0,5]]})"}) {
    EXPECT_FALSE(parse_chunk_list(bad).ok()) << bad;
  }

  struct Case {
    const char* what;
    std::vector<ChunkRef> chunks;
    uint64_t size;
    const char* error;
    uint64_t listed = 0;  // the size the list gives, when not the file's
  };
  // Messages count chunks from 1. In the overlap and gap cases the last chunk still ends at
  // 100,000 (59,999 + 40,001 and 60,001 + 39,999), so only the seam is wrong. Both also give one
  // digest to two sizes, yet the seam is what must be reported, so the order of the checks
  // matters. The tiny chunk fails because it comes first; as the last one it would be allowed.
  const std::vector<Case> cases = {
      {"overlap", {{0, 60'000, a, {a, 100}}, {59'999, 40'001, a, {a, 100}}}, 100'000,
       "chunk 2 overlaps the one before"},
      {"gap", {{0, 60'000, a, {a, 100}}, {60'001, 39'999, a, {a, 100}}}, 100'000,
       "chunk 2 leaves a gap"},
      {"past the end", {{0, 60'000, a, {a, 100}}, {60'000, 50'000, a, {a, 100}}}, 100'000,
       "chunk 2 ends past the file"},
      {"short", {{0, 60'000, a, {a, 100}}}, 100'000, "its chunks end before the file does"},
      {"empty chunk", {{0, 0, a, {a, 100}}, {0, 100'000, a, {a, 100}}}, 100'000,
       "chunk 1 has a bad size"},
      {"huge chunk", {{0, 1'000'000, a, {a, 100}}}, 1'000'000, "chunk 1 has a bad size"},
      {"huge object", {{0, 100'000, a, {a, 10'000'000}}}, 100'000,
       "chunk 1's object has a bad size"},
      {"other file", {{0, 100'000, a, {a, 100}}}, 100'001, "it describes another file size",
       100'000},
      {"one digest at two sizes", {{0, 60'000, a, {a, 100}}, {60'000, 40'000, a, {a, 100}}},
       100'000, "chunk 2 has the digest of chunk 1 at another size"},
      {"tiny chunk", {{0, 100, a, {a, 100}}, {100, 99'900, b, {a, 100}}}, 100'000,
       "chunk 1 is shorter than any cut but the last"},
  };
  for (const Case& c : cases) {
    // A listed size of 0 means the list agrees with the file. Only the "other file" case sets it,
    // giving 100,000 for a file of 100,001 bytes.
    const ChunkList wrong{c.listed ? c.listed : c.size, c.chunks};
    const auto judged = check_chunk_list(wrong, c.size);
    ASSERT_FALSE(judged.ok()) << c.what;
    EXPECT_EQ(judged.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace vantir
