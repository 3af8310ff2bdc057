// The studio's side of release signing: key files, publish with a signature, signing again.
#include "tools/signing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/publish.h"
#include "support/file_fixture.h"
#include "release/release_signing.h"

namespace vantir::tools {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

TEST(KeyFiles, SecretIsOwnerOnlyAndNeverWrittenOverAFileOrThroughALink) {
  TempFolder folder;
  const auto files = generate_key_files(folder.path() / "keys");
  ASSERT_TRUE(files) << files.error();
  struct stat st {};
  ASSERT_EQ(::lstat(files->secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto secret = load_secret_key(files->secret);
  ASSERT_TRUE(secret) << secret.error();
  auto trusted = parse_public_keys(folder.read("keys/release.pub"));
  ASSERT_TRUE(trusted) << trusted.error();
  ASSERT_EQ(trusted->size(), 1u);
  EXPECT_EQ((*trusted)[0].public_key, public_release_key(*secret).public_key);

  // A second keygen into the same folder keeps the first key.
  const std::string first = folder.read("keys/release.key");
  EXPECT_FALSE(generate_key_files(folder.path() / "keys"));
  EXPECT_EQ(folder.read("keys/release.key"), first);

  // A link planted where the key goes is not followed.
  fs::create_directories(folder.path() / "other");
  fs::create_symlink(folder.path() / "elsewhere", folder.path() / "other/release.key");
  EXPECT_FALSE(generate_key_files(folder.path() / "other"));
  EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));

  // A damaged key file is named, its content never shown.
  folder.write("bad.key", "0123456789abcdef c2VjcmV0IHN0dWZm\n");
  auto bad = load_secret_key(folder.path() / "bad.key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("c2VjcmV0"), std::string::npos) << bad.error();
}

TEST(SignedPublish, StatementNamesTheManifestBytesAndSequencesGrow) {
  TempFolder folder;
  folder.write("game/bin/game", "#!/bin/sh\n");
  fs::permissions(folder.path() / "game/bin/game", fs::perms(0755));
  const auto keys = generate_key_files(folder.path() / "keys");
  ASSERT_TRUE(keys) << keys.error();
  const std::vector<ReleaseKey> trusted = {keys->key};

  PublishOptions options;
  options.game_dir = folder.path() / "game";
  options.site = folder.path() / "site";
  options.version = "1.0";
  options.sign_key = keys->secret;
  options.expires_in_days = 30;
  uint64_t sequence = 0;
  for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    options.version = version;
    const auto published = publish_release(options);
    ASSERT_TRUE(published) << published.error();
    EXPECT_GT(published->sequence, sequence);
    sequence = published->sequence;

    const std::string manifest = folder.read("site/manifest.json");
    const std::string digest = test::sha256_of(manifest);
    const auto accepted = check_release(digest, folder.read("site/" + statement_path(digest)),
                                        trusted, sequence, 0);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->sequence, sequence);
    ASSERT_TRUE(accepted->expires);
  }

  // Signing again: same manifest, a higher sequence, no expiry unless asked.
  const std::string digest = test::sha256_of(folder.read("site/manifest.json"));
  const auto again = sign_site(options.site, keys->secret, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->manifest_sha256, digest);
  EXPECT_EQ(again->sequence, sequence + 1);
  EXPECT_FALSE(again->expires);
  EXPECT_TRUE(check_release(digest, folder.read("site/" + statement_path(digest)), trusted,
                            sequence + 1, 0));

  // A key that cannot be read stops the release before anything is copied or replaced.
  const std::string before = folder.read("site/manifest.json");
  options.version = "2.0";
  options.sign_key = folder.path() / "missing.key";
  EXPECT_FALSE(publish_release(options));
  EXPECT_EQ(folder.read("site/manifest.json"), before);
  // Nothing readable, nothing signed.
  folder.write("broken/manifest.json", "{\"version\":");
  EXPECT_FALSE(sign_site(folder.path() / "broken", keys->secret, std::nullopt));
}

}  // namespace
}  // namespace vantir::tools
