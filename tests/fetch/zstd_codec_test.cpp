// What publishing makes with zstd's worker threads and long windows, read back by the
// launcher's own decoders.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/test_folder.h"
#include "support/test_server.h"
#include "fetch/zstd_codec.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using test::noise;
using test::TestFolder;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(ZstdCodec, APatchWindowCoversBothFilesUpToZstdsLimit) {
  struct Case {
    uint64_t old_size, new_size;
    int window_log;
  };
  const Case cases[] = {
      {0, 0, kObjectWindowLog},
      {kMiB / 2, kMiB / 2, kObjectWindowLog},
      {kMiB / 2, kMiB / 2 + 1, kObjectWindowLog + 1},
      {183'000'000, 183'000'000, 29},
      {kGiB, kGiB, 31},
      // Past the limit: each byte reaches back 2 GiB only.
      {3 * kGiB, 3 * kGiB, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patch_window_log(c.old_size, c.new_size), c.window_log)
        << c.old_size << " + " << c.new_size;
  }
}

TEST(ZstdCodec, WorkersGoToFilesTheyCanSplit) {
  const uint64_t job = zstd_job_size(3, true);
  // Larger jobs for slower levels: their match finders reach further back.
  EXPECT_GT(zstd_job_size(19, true), job);
  EXPECT_EQ(zstd_workers_for(2 * job - 1, 3, true, 2), 0u);
  EXPECT_EQ(zstd_workers_for(2 * job, 3, true, 2), 2u);
  EXPECT_EQ(zstd_workers_for(3 * job, 3, true, 8), 3u);
  EXPECT_EQ(zstd_workers_for(100 * job, 3, true, 8), 8u);
  EXPECT_EQ(zstd_workers_for(100 * job, 3, true, 1), 0u);
  // An object's window is small: so are its jobs.
  EXPECT_EQ(zstd_workers_for(2 * zstd_job_size(19, false), 19, false, 2), 2u);
  // A patch's workers would copy both files: only a file that grew fourfold takes them.
  EXPECT_EQ(patch_workers_for(100 * job, 100 * job, 3, 2), 0u);
  EXPECT_EQ(patch_workers_for(25 * job + 1, 100 * job, 3, 2), 0u);
  EXPECT_EQ(patch_workers_for(25 * job, 100 * job, 3, 2), 2u);
  EXPECT_EQ(patch_workers_for(0, 2 * job - 1, 3, 2), 0u);
}

// Three versions of a file: text that compresses and noise, several zstd jobs long.
struct Versions {
  std::string old_file;
  std::string new_file;
};

Versions versions(size_t size) {
  Versions v;
  std::string text;
  for (uint64_t i = 0; text.size() < size / 2; ++i) {
    text += "entry " + std::to_string(i * 7919) + "\n";
  }
  v.old_file = noise(size / 2, 1) + text;
  v.new_file = v.old_file;
  // An insertion near the start moves everything after it; a replacement and a deletion later.
  v.new_file.insert(1000, noise(64 * 1024, 2));
  v.new_file.replace(size / 3, 32 * 1024, noise(32 * 1024, 3));
  v.new_file.erase(size * 3 / 4, 16 * 1024);
  return v;
}

TEST(ZstdCodec, PatchesMadeWithWorkersApplyInTheLaunchersDecoder) {
  const Versions v = versions(8 * kMiB);
  const uint64_t size = v.new_file.size();
  // The file fills several of zstd's jobs at the levels below, so workers really share it.
  ASSERT_GT(zstd_workers_for(size, 3, true, 2), 0u);
  TestFolder folder;
  folder.write("old.bin", v.old_file);
  folder.write("new.bin", v.new_file);
  for (const int level : {1, 3, 9}) {
    for (const unsigned workers : {0u, 2u, zstd_workers_for(size, level, true, 4)}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(workers) + " workers");
      const fs::path patch = folder.path() / "patch";
      fs::remove(patch);
      ASSERT_TRUE(
          create_patch(folder.path() / "old.bin", folder.path() / "new.bin", patch, level, workers)
              .ok());
      const std::string bytes = folder.read("patch");
      // The old file is found across the whole window, past the first job: only the edits and
      // little more are sent.
      EXPECT_LT(bytes.size(), 200'000u);
      std::string out(size, '\0');
      PatchDecoder decoder(v.old_file, out);
      // Fed in pieces, as the bytes arrive from the network.
      for (size_t at = 0; at < bytes.size(); at += 7000) {
        ASSERT_TRUE(
            decoder.feed(bytes.data() + at, std::min<size_t>(7000, bytes.size() - at)).ok());
      }
      EXPECT_TRUE(decoder.finished());
      EXPECT_EQ(decoder.produced(), size);
      EXPECT_TRUE(out == v.new_file);
    }
  }
}

TEST(ZstdCodec, APatchMadeInMemoryIsTheFilesPatchByteForByte) {
  // Small files, as publishing patches them in memory, one context reused from patch to patch
  // and from level to level; a release made either way must name the same objects.
  const Versions small = versions(256 * 1024);
  const Versions grown{small.old_file.substr(0, 5000), small.new_file};
  TestFolder folder;
  PatchCompressor compressor;
  for (const Versions* v : {&small, &grown}) {
    folder.write("old.bin", v->old_file);
    folder.write("new.bin", v->new_file);
    for (const int level : {3, 19, 1}) {
      SCOPED_TRACE("level " + std::to_string(level) + ", old file of " +
                   std::to_string(v->old_file.size()));
      const fs::path patch = folder.path() / "patch";
      fs::remove(patch);
      ASSERT_TRUE(
          create_patch(folder.path() / "old.bin", folder.path() / "new.bin", patch, level).ok());
      auto bytes = compressor.patch(v->old_file, v->new_file, level);
      ASSERT_TRUE(bytes.ok()) << bytes.error();
      std::string out(v->new_file.size(), '\0');
      PatchDecoder decoder(v->old_file, out);
      ASSERT_TRUE(decoder.feed(bytes->data(), bytes->size()).ok());
      EXPECT_TRUE(decoder.finished());
      EXPECT_TRUE(out == v->new_file);
#ifndef _WIN32
      // The zstd cross-built for Windows made other bytes at level 19 for the 256 KiB pair under
      // Wine (both decode); the cause is not known yet, so the bytes are compared here only.
      EXPECT_TRUE(*bytes == folder.read("patch"));
#endif
    }
  }
}

TEST(ZstdCodec, ObjectsMadeWithWorkersKeepTheWindowTheLauncherAccepts) {
  const Versions v = versions(10 * kMiB);
  TestFolder folder;
  folder.write("file.bin", v.new_file);
  const unsigned workers = zstd_workers_for(v.new_file.size(), 9, false, 2);
  ASSERT_GT(workers, 0u);
  ASSERT_TRUE(
      compress_file(folder.path() / "file.bin", folder.path() / "file.zst", 9, workers).ok());
  const std::string object = folder.read("file.zst");
  EXPECT_LT(object.size(), v.new_file.size());
  // decompress_bytes refuses windows past kObjectWindowLog, as the compressed route does.
  auto decoded = decompress_bytes(object, v.new_file.size());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_TRUE(*decoded == v.new_file);
}

}  // namespace
}  // namespace vantir
