// Successive releases published into one site and served by `vantirctl serve`: an install of
// the first, then updates that take the cheapest route each file allows, counted at the server.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "tools/prune.h"
#include "tools/publish.h"
#include "tools/serve.h"
#include "release/chunks.h"
#include "run/download.h"
#include "support/test_folder.h"
#include "support/test_server.h"
#include "release/release_index.h"
#include "fetch/transfer_control.h"
#include "run/verify.h"
#include "fetch/zstd_codec.h"

namespace vantir::tools {
namespace {

using test::noise;

namespace fs = std::filesystem;
using test::TestFolder;

class DeltaRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeOptions options;
    options.site = folder_.path() / "site";
    fs::create_directories(options.site);
    options.log = [this](const std::string& line) {
      // "{time} {address} GET {target} {status} {bytes}"
      std::istringstream in(line);
      std::string time, address, method, target;
      int status = 0;
      uint64_t bytes = 0;
      in >> time >> address >> method >> target >> status >> bytes;
      std::lock_guard guard(lock_);
      sent_[target.substr(0, target.find('?'))] += bytes;
      answers_.push_back({target, status, bytes});
    };
    auto started = SiteServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
  }

  Manifest publish(const std::string& version) {
    PublishOptions options;
    options.game_dir = folder_.path() / "game";
    options.site = folder_.path() / "site";
    options.version = version;
    options.launch = "game.bin";
    options.level = 3;
    auto published = publish_release(options);
    EXPECT_TRUE(published.ok()) << published.error();
    return *parse_manifest(folder_.read("site/manifest.json"));
  }

  // Brings the installed folder up to `build` as a run does: verification, then the download.
  Status update(const PlatformBuild& build, TransferControl* control = nullptr) {
    {
      std::lock_guard guard(lock_);
      sent_.clear();
    }
    auto missing = verify_files(folder_.path() / "installed", build.files, cache_, state_);
    if (!missing) return missing.failure();
    return download_files(
        client_, server_->url(), folder_.path() / "installed", *missing, cache_, state_,
        build.files, [](const std::string&) {}, {}, control, build.index);
  }

  // Waits until the part file at `path` under the installed folder holds `bytes`.
  bool part_reaches(const std::string& path, uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      const auto size = fs::file_size(folder_.path() / "installed" / path, error);
      if (!error && size >= bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // "/{platform}/": where the plain files are served.
  static std::string test_prefix() {
    std::string prefix = "/";
    prefix += kPlatformName;
    prefix += '/';
    return prefix;
  }

  uint64_t sent_to(std::string_view prefix) {
    std::lock_guard guard(lock_);
    uint64_t total = 0;
    for (const auto& [target, bytes] : sent_) total += target.starts_with(prefix) ? bytes : 0;
    return total;
  }

  void expect_installed(const PlatformBuild& build) {
    for (const FileEntry& file : build.files) {
      EXPECT_EQ(test::sha256_of(folder_.read("installed/" + file.path)), file.sha256) << file.path;
    }
  }

  TestFolder folder_;
  std::unique_ptr<SiteServer> server_;
  std::mutex lock_;
  std::map<std::string, uint64_t> sent_;
  struct Answer {
    std::string target;
    int status;
    uint64_t bytes;
  };
  std::vector<Answer> answers_;  // every request's, as the log tells it
  UpdateClient client_;
  VerifiedCache cache_;
  SharedState state_;
};

TEST_F(DeltaRelease, EachFileTakesTheCheapestRouteItCanProve) {
  std::string pack = noise(3'000'000, 1);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "entry " + std::to_string(i * 7919 % 10007) + "\n";
  folder_.write("game/game.bin", noise(400'000, 2));
  folder_.write("game/data/assets.pck", pack);
  folder_.write("game/data/strings.txt", text);
  const PlatformBuild first = publish("1.0").platforms.at(std::string(kPlatformName));
  ASSERT_TRUE(update(first).ok());
  expect_installed(first);
  // A fresh install fetches the compressed files, the noise plain.
  EXPECT_EQ(sent_to(test_prefix() + "data/strings.txt"), 0u);
  EXPECT_LT(sent_to("/objects/"), 3'500'000u);

  // The next release inserts assets into the pack, replaces some and edits the text.
  pack.insert(1'000'000, noise(20'000, 3));
  pack.replace(2'000'000, 10'000, noise(10'000, 4));
  text.insert(text.size() / 2, "a new line\n");
  folder_.write("game/data/assets.pck", pack);
  folder_.write("game/data/strings.txt", text);
  const PlatformBuild second = publish("1.1").platforms.at(std::string(kPlatformName));
  ASSERT_TRUE(update(second).ok());
  expect_installed(second);
  // Patches only: a few tens of kilobytes where the pack alone is 3 MB.
  EXPECT_EQ(sent_to(test_prefix()), 0u);
  EXPECT_LT(sent_to("/objects/"), 100'000u);

  // A folder whose old pack is something else: no patch can be proven, and the pack (noise,
  // which does not compress) comes plain.
  pack.replace(500'000, 5'000, noise(5'000, 5));
  folder_.write("game/data/assets.pck", pack);
  const PlatformBuild third = publish("1.2").platforms.at(std::string(kPlatformName));
  folder_.write("installed/data/assets.pck", noise(100, 6));
  cache_.files.erase("data/assets.pck");
  ASSERT_TRUE(update(third).ok());
  expect_installed(third);
  // As its own object, which the next release cannot change.
  EXPECT_EQ(sent_to(test_prefix()), 0u);
  EXPECT_EQ(sent_to("/" + object_path(test::sha256_of(pack))), pack.size());
}

TEST_F(DeltaRelease, AJumpOverReleasesFetchesOnlyTheChunksTheOldPackLacks) {
  std::string pack = noise(3'000'000, 11);
  folder_.write("game/game.bin", noise(1'000, 12));
  folder_.write("game/data/assets.pck", pack);
  const std::string voice = noise(300'000, 13);
  folder_.write("game/data/voice.ogg", voice);
  const PlatformBuild first = publish("1.0").platforms.at(std::string(kPlatformName));
  ASSERT_TRUE(update(first).ok());
  PlatformBuild last;
  for (int release = 1; release <= 3; ++release) {
    pack.insert(static_cast<size_t>(release) * 700'000,
                noise(20'000, 20 + static_cast<unsigned>(release)));
    folder_.write("game/data/assets.pck", pack);
    // A file that moves costs nothing: it is copied from where it was (no plain file is sent).
    if (release == 2) {
      fs::remove(folder_.path() / "game/data/voice.ogg");
      folder_.write("game/audio/voice.ogg", voice);
    }
    last = publish("1." + std::to_string(release)).platforms.at(std::string(kPlatformName));
  }
  // The last release has a patch from the one before only: the first's pack takes the chunks.
  ASSERT_TRUE(update(last).ok());
  expect_installed(last);
  EXPECT_EQ(sent_to(test_prefix()), 0u);
  // Three inserts of 20 KB touch a few chunks of 64 KiB each; the pack is 3 MB.
  EXPECT_GT(sent_to("/objects/"), 60'000u);
  EXPECT_LT(sent_to("/objects/"), 800'000u);
}

TEST_F(DeltaRelease, APausedDownloadFinishesItsReleaseWhileTheNextIsPublishedAndPruned) {
  std::string pack = noise(3'000'000, 50);
  folder_.write("game/game.bin", "game");
  folder_.write("game/data/assets.pck", pack);
  const PlatformBuild first = publish("1.0").platforms.at(std::string(kPlatformName));
  TransferControl control;
  control.set_max_rate(2'000'000);
  Status result = fail("not run");
  std::thread run([&] { result = update(first, &control); });
  ASSERT_TRUE(part_reaches("data/assets.part", 600'000));
  control.pause();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state_.snapshot().paused && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const uint64_t held = fs::file_size(folder_.path() / "installed/data/assets.part");
  // The next release rewrites the pack's plain path; the prune keeps only the newest release.
  pack.replace(200'000, 10'000, noise(10'000, 51));
  folder_.write("game/data/assets.pck", pack);
  const PlatformBuild second = publish("1.1").platforms.at(std::string(kPlatformName));
  ASSERT_TRUE(prune_site(folder_.path() / "site", 1).ok());
  control.set_max_rate(std::nullopt);
  control.resume();
  run.join();
  ASSERT_TRUE(result.ok()) << result.error();
  expect_installed(first);
  // Every byte of the first pack once: the resumed request continues the part file from its
  // own object, which did not change under the download.
  const std::string first_object = "/" + object_path(first.files[0].sha256);
  EXPECT_EQ(first.files[0].path, "data/assets.pck");
  std::vector<Answer> pack_answers;
  for (const Answer& answer : answers_) {
    if (answer.target.starts_with(first_object)) pack_answers.push_back(answer);
  }
  ASSERT_EQ(pack_answers.size(), 2u);
  EXPECT_EQ(pack_answers[1].status, 206);
  EXPECT_EQ(pack_answers[1].bytes, first.files[0].size - held);
  EXPECT_EQ(sent_to(test_prefix()), 0u);

  // The next run brings the second release with a few chunks or a patch.
  ASSERT_TRUE(update(second).ok());
  expect_installed(second);
  EXPECT_LT(sent_to("/objects/"), 400'000u);
}

#ifndef _WIN32
TEST_F(DeltaRelease, AReleasePublishedAfterTheWindowClosedMidDownloadIsMadeFromThePartFile) {
  std::string pack = noise(3'000'000, 60);
  folder_.write("game/game.bin", "game");
  folder_.write("game/data/assets.pck", pack);
  const PlatformBuild first = publish("1.0").platforms.at(std::string(kPlatformName));
  // The first install in a process of its own, slowed, and killed part-way as a closed window
  // would end it; the server's threads stay here.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TransferControl control;
    control.set_max_rate(2'000'000);
    (void)update(first, &control);
    for (;;) pause();
  }
  const bool reached = part_reaches("data/assets.part", 1'000'000);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(reached);
  const uint64_t held = fs::file_size(folder_.path() / "installed/data/assets.part");
  ASSERT_LT(held, pack.size());

  // A release that changes the pack past the bytes the part file holds, and one within them.
  pack.replace(2'500'000, 10'000, noise(10'000, 61));
  pack.replace(100'000, 10'000, noise(10'000, 62));
  folder_.write("game/data/assets.pck", pack);
  const PlatformBuild second = publish("1.1").platforms.at(std::string(kPlatformName));
  ASSERT_TRUE(update(second).ok());
  expect_installed(second);
  // The part file's chunks are kept: what comes is the rest of the pack, the chunk the part
  // file was cut in, the changed chunk and the lists.
  EXPECT_EQ(sent_to(test_prefix()), 0u);
  EXPECT_EQ(sent_to("/" + object_path(second.files[0].sha256)), 0u);
  EXPECT_LT(sent_to("/objects/"), pack.size() - held + 2 * kChunkSizes.max + 20'000);
  EXPECT_FALSE(fs::exists(folder_.path() / "installed/data/assets.part"));
  EXPECT_FALSE(fs::exists(folder_.path() / "installed/data/assets.part.sha256"));
}
#endif

TEST_F(DeltaRelease, PruneKeepsExactlyWhatTheLastReleasesNeed) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "entry " + std::to_string(i * 7919 % 10007) + "\n";
  folder_.write("game/game.bin", "game");
  // A pack large enough to be chunked: its releases share most chunks.
  std::string pack = noise(1'500'000, 40);
  std::vector<PlatformBuild> builds;
  for (int release = 0; release < 4; ++release) {
    text += "release " + std::to_string(release) + "\n";
    folder_.write("game/data/strings.txt", text);
    pack.replace(static_cast<size_t>(release) * 300'000, 1'000,
                 noise(1'000, 41 + static_cast<unsigned>(release)));
    folder_.write("game/data/pack.pck", pack);
    folder_.write("game/data/only-" + std::to_string(release) + ".txt", std::string(5000, 'r'));
    builds.push_back(publish("1." + std::to_string(release)).platforms.at(std::string(kPlatformName)));
  }
  const auto record = load_release_record(folder_.path() / "site");
  ASSERT_TRUE(record.ok()) << record.error();
  ASSERT_EQ(record->size(), 4u);
  EXPECT_EQ(record->back(), (PublishedRelease{"1.3", std::string(kPlatformName), builds.back().index->sha256}));

  // What each release needs: its index and the objects the index names.
  const auto needs = [&](const PlatformBuild& build) {
    std::set<std::string> paths{object_path(build.index->sha256)};
    const auto index =
        parse_release_index(folder_.read("site/" + object_path(build.index->sha256)));
    for (const auto& [digest, entry] : index->files) {
      if (entry.zstd) paths.insert(object_path(entry.zstd->sha256));
      if (entry.plain) paths.insert(object_path(entry.plain->sha256));
      for (const PatchRef& patch : entry.patches) paths.insert(object_path(patch.object.sha256));
      if (!entry.chunks) continue;
      paths.insert(object_path(entry.chunks->sha256));
      const auto list = parse_chunk_list(*decompress_bytes(
          folder_.read("site/" + object_path(entry.chunks->sha256)), kChunkListBodyLimit));
      for (const ChunkRef& chunk : list->chunks) paths.insert(object_path(chunk.object.sha256));
    }
    return paths;
  };
  std::set<std::string> kept = needs(builds[2]);
  for (const auto& path : needs(builds[3])) kept.insert(path);
  // The objects on the site, as paths below it.
  const auto objects_on_site = [&] {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder_.path() / "site/objects")) {
      if (entry.is_regular_file()) {
        // Forward slashes on every system, as object_path writes them.
        paths.insert(fs::relative(entry.path(), folder_.path() / "site").generic_string());
      }
    }
    return paths;
  };
  const std::set<std::string> before = objects_on_site();
  ASSERT_GT(before.size(), kept.size());

  EXPECT_FALSE(prune_site(folder_.path() / "site", 0).ok());
  const auto pruned = prune_site(folder_.path() / "site", 2);
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  const std::set<std::string> after = objects_on_site();
  EXPECT_EQ(after, kept);
  EXPECT_EQ(pruned->kept, kept.size());
  EXPECT_EQ(pruned->removed, before.size() - kept.size());

  // An install of the third release still updates to the fourth from what is left.
  ASSERT_TRUE(update(builds[3]).ok());
  expect_installed(builds[3]);

  // A record it cannot read removes nothing.
  folder_.write("site/releases.json", "{\"releases\":[{\"version\":1}]}");
  EXPECT_FALSE(prune_site(folder_.path() / "site", 1).ok());
  EXPECT_TRUE(fs::exists(folder_.path() / "site" / *kept.begin()));
}

}  // namespace
}  // namespace vantir::tools
