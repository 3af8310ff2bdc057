// Whole runs of a launcher built with release keys against a loopback server: what it accepts,
// what it refuses and why, and that a refused release downloads nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/scoped_env.h"
#include "release/local_records.h"
#include "release/manifest.h"
#include "release/release_signing.h"
#include "worker/update_fixture.h"
#include "worker/update_worker.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;
using test::GameFile;

// Whole seconds since the Unix epoch, the unit `ReleaseStatement::expires` is compared in here.
// The one caller adds a day to it.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds the statement without a key id or signature; `sign_statement` has to be applied before it
// is served. The hash covers the exact manifest bytes, so a statement made for one manifest does
// not fit another that differs by a single byte.
ReleaseStatement statement_for(std::string_view manifest, uint64_t sequence,
                               std::optional<int64_t> expires = std::nullopt) {
  ReleaseStatement statement;
  statement.manifest_sha256 = test::sha256_of(std::string(manifest));
  statement.sequence = sequence;
  statement.expires = expires;
  return statement;
}

class SignedRun : public testing::Test {
 protected:
  // The members declared at the bottom are built before this body runs, so the server's address
  // and the file list are ready to use. The game files are served once for the whole test;
  // manifests and statements are left to `publish`.
  SignedRun() {
    env_.set("VANTIR_LAUNCHER_BASE", server_.base())
        .set("VANTIR_LAUNCHER_DATA", data_.string())
        .clear("LOCALAPPDATA");
    for (const auto& file : files_) server_.serve(platform_ + "/" + file.path, file.content);
  }

  // Only the version varies; the file list stays the same. Another version still gives other
  // bytes, and so another hash and another statement name.
  std::string manifest(const std::string& version = "0.2.1") const {
    return test::manifest_json(platform_, version, "bin/game", files_);
  }

  // Serves `manifest` and, when given, `statement` under the name the launcher looks for.
  void publish(const std::string& manifest, std::optional<std::string> statement_name,
               const std::optional<ReleaseStatement>& statement) {
    // Replaces the manifest but withdraws nothing: without a name or a statement, whatever was
    // served earlier at a statement's address stays there.
    server_.serve("manifest.json", manifest);
    if (statement && statement_name) server_.serve(*statement_name, statement_json(*statement));
  }
  // The name and the signed hash both come from the same manifest bytes, so the two always agree.
  // Tests that need them to disagree call `publish` directly.
  void publish_signed(const std::string& manifest, const SecretReleaseKey& key, uint64_t sequence) {
    publish(manifest, statement_path(test::sha256_of(manifest)),
            sign_statement(statement_for(manifest, sequence), key));
  }

  // One complete run, over by the time the snapshot is taken. `keys` holds one public key per
  // line; an empty string stands for a build without keys, which accepts unsigned releases.
  LauncherState run(std::optional<std::string> keys) {
    RunOptions options;
    options.release_keys = std::move(keys);
    SharedState state;
    run_worker(state, InstallChoice{game_, false, false}, options);
    return state.snapshot();
  }

  // Counts since the server started and is never reset, so a test that has already downloaded must
  // compare it with an earlier reading.
  int file_requests() const {
    int total = 0;
    for (const auto& file : files_) total += server_.hits(platform_ + "/" + file.path);
    return total;
  }

  const std::string platform_{kPlatformName};
  // The first entry is the program the manifest names to start, and the accepting cases read it
  // back as `files_[0]`.
  const std::vector<GameFile> files_{{"bin/game", test::filler(50000, 7)},
                                     {"data/pack.dat", "pack"}};
  // Declaration order matters from here down: the key lines are computed from these keys, and the
  // data and game folders from `root_`, so each source must stand above what is derived from it.
  const SecretReleaseKey studio_ = generate_release_key();
  const SecretReleaseKey rotated_ = generate_release_key();
  const SecretReleaseKey stranger_ = generate_release_key();
  const std::string studio_line_ = public_key_line(public_release_key(studio_));
  const std::string rotated_line_ = public_key_line(public_release_key(rotated_));
  test::TempFolder root_;
  const fs::path data_ = root_.path() / "data";
  const fs::path game_ = root_.path() / "game";
  test::UpdateServer server_;
  test::ScopedEnv env_;
};

// Runs one table of cases against a shared server and shared folders, each case ending either in
// an installed game or in a refusal with its own reason.
TEST_F(SignedRun, AcceptsOnlyWhatTheStudioSigned) {
  const std::string good = manifest();
  std::string tampered = good;
  // Turns 0.2.1 into 9.2.1. The length is unchanged, but the hash is not, and so neither is the
  // statement name.
  tampered[tampered.find("0.2.1")] = '9';
  const std::string good_name = statement_path(test::sha256_of(good));
  const std::string tampered_name = statement_path(test::sha256_of(tampered));
  // The studio's key id on a signature made by another key.
  ReleaseStatement forged = sign_statement(statement_for(good, 3), stranger_);
  // Swapped after signing, so the key lookup succeeds and only the signature check can refuse it.
  // With its own id it would merely repeat the unknown key case.
  forged.key = public_release_key(studio_).id;

  // `serve` runs inside the loop, after the clean-up, not when the table is built. `reason` is
  // matched as a prefix, so text that varies can be left off its end.
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::optional<std::string> keys;
    std::string reason;  // empty: Ready
  };
  // The two tampered cases differ in where the statement is served. Under the good manifest's name
  // the launcher, which asks by the hash of what it received, finds none and reports an unsigned
  // release. Under the tampered name it finds one, but the hash inside belongs to the good
  // manifest.
  const std::vector<Case> cases = {
      {"signed release", [&] { publish_signed(good, studio_, 3); }, studio_line_, ""},
      {"one manifest byte changed",
       [&] { publish(tampered, good_name, sign_statement(statement_for(good, 3), studio_)); },
       studio_line_, "the release is not signed ("},
      {"statement for other bytes",
       [&] { publish(tampered, tampered_name, sign_statement(statement_for(good, 3), studio_)); },
       studio_line_, "the release signature is for other release information"},
      {"unknown key", [&] { publish_signed(good, stranger_, 3); }, studio_line_,
       "the release is signed by a key this launcher does not trust (" +
           public_release_key(stranger_).id + ")"},
      {"forged signature", [&] { publish(good, good_name, forged); }, studio_line_,
       "the release signature does not match"},
      {"no statement", [&] { publish(good, std::nullopt, std::nullopt); }, studio_line_,
       "the release is not signed ("},
      {"expired",
       [&] {
         // Midnight UTC at the start of that day, so the expected message also pins the date to
         // UTC: a local date west of it would read 2026-01-04.
         publish(good, good_name,
                 sign_statement(statement_for(good, 3, 1767571200 /* 2026-01-05 */), studio_));
       },
       studio_line_, "the release information expired on 2026-01-05"},
      {"not yet expired",
       [&] {
         // A day ahead of the clock, worked out when the case is served, so the test does not go
         // stale as a fixed date would.
         publish(good, good_name,
                 sign_statement(statement_for(good, 3, now_seconds() + 86400), studio_));
       },
       studio_line_, ""},
      {"two keys, the first signs", [&] { publish_signed(good, studio_, 3); },
       studio_line_ + "\n" + rotated_line_ + "\n", ""},
      {"two keys, the second signs", [&] { publish_signed(good, rotated_, 3); },
       studio_line_ + "\n" + rotated_line_ + "\n", ""},
      {"unsigned build, unsigned site", [&] { publish(good, std::nullopt, std::nullopt); },
       std::string(), ""},
      {"unsigned build, signed site", [&] { publish_signed(good, studio_, 3); }, std::string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case leaves a game file and a recorded sequence behind. Without this, the
    // refusals that follow would find both and fail their last checks.
    fs::remove_all(data_);
    fs::remove_all(game_);
    // Nothing left over from the case before.
    server_.serve(good_name, "", 404);
    // Needed because `publish` withdraws nothing: the "no statement" case follows the forged one
    // and would otherwise meet that statement again.
    server_.serve(tampered_name, "", 404);
    c.serve();
    // Read before the run, since earlier accepted cases have already raised the count.
    const int fetched = file_requests();

    const LauncherState state = run(c.keys);
    if (c.reason.empty()) {
      EXPECT_EQ(state.phase, Phase::Ready) << state.status;
      EXPECT_EQ(test::read_file(game_ / "bin/game"), files_[0].content);
      continue;
    }
    EXPECT_EQ(state.phase, Phase::Failed);
    // Searching backwards from position 0 can match only there, so this tests how the status
    // begins.
    EXPECT_EQ(state.status.rfind("Bad update information: " + c.reason, 0), 0u) << state.status;
    // Refused before the manifest was read: nothing published, nothing fetched or written.
    EXPECT_EQ(state.game_version, "");
    EXPECT_EQ(file_requests(), fetched);
    EXPECT_FALSE(fs::exists(game_ / "bin/game"));
    EXPECT_EQ(load_release_sequence(data_), std::nullopt);
  }
}

// The data folder is kept between these runs, because the highest accepted sequence is recorded
// there. Each step relies on the record left by the one before.
TEST_F(SignedRun, RefusesAnOlderReleaseOnceANewerOneWasAccepted) {
  const std::string older = manifest("0.2.0");
  const std::string newer = manifest("0.2.1");
  publish_signed(newer, studio_, 42);
  ASSERT_EQ(run(studio_line_).phase, Phase::Ready);
  EXPECT_EQ(load_release_sequence(data_), 42u);

  // A server replaying the older release, with its genuine signature.
  publish_signed(older, studio_, 41);
  // The accepted run has already fetched files, so the refusal is checked against this reading
  // rather than zero.
  const int fetched = file_requests();
  LauncherState state = run(studio_line_);
  EXPECT_EQ(state.phase, Phase::Failed);
  EXPECT_EQ(state.status,
            "Bad update information: this release is older than one already installed "
            "(sequence 41 < 42)");
  EXPECT_EQ(file_requests(), fetched);

  // The same release again is fine, and so is a newer one, which raises the floor.
  publish_signed(newer, studio_, 42);
  // An equal sequence passes, as 42 is not below 42; otherwise an installed release could not be
  // started again.
  EXPECT_EQ(run(studio_line_).phase, Phase::Ready);
  publish_signed(manifest("0.2.2"), studio_, 43);
  EXPECT_EQ(run(studio_line_).phase, Phase::Ready);
  EXPECT_EQ(load_release_sequence(data_), 43u);

  // A damaged record counts as absent: the current release is accepted and recorded again.
  test::write_file(data_ / "release.json", "{\"sequence\":\"43\"");
  // The record lacks its closing brace, so it cannot be parsed and sets no floor. The server still
  // offers sequence 43, which this run writes back.
  EXPECT_EQ(run(studio_line_).phase, Phase::Ready);
  EXPECT_EQ(load_release_sequence(data_), 43u);
}

// The steps build on one another: what an online run keeps in the data folder decides what the
// next offline run can offer.
TEST_F(SignedRun, WithoutTheServerOnlyASignedKeptReleaseIsOffered) {
  const auto run_without_server = [&](const std::string& keys) {
    // Points a single run at an address with no server, then restores the real one so that later
    // online runs work.
    env_.set("VANTIR_LAUNCHER_BASE", test::closed_base());
    const LauncherState state = run(keys);
    env_.set("VANTIR_LAUNCHER_BASE", server_.base());
    return state;
  };
  // Kept by an unsigned build: a build with keys does not take it.
  publish(manifest(), std::nullopt, std::nullopt);
  ASSERT_EQ(run(std::string()).phase, Phase::Ready);
  EXPECT_EQ(run_without_server(std::string()).phase, Phase::Ready);
  EXPECT_EQ(run_without_server(studio_line_).phase, Phase::Failed);

  // The same manifest as before, now with a statement. The online run keeps both, which the
  // unsigned run could not do.
  publish_signed(manifest(), studio_, 3);
  ASSERT_EQ(run(studio_line_).phase, Phase::Ready);
  LauncherState state = run_without_server(studio_line_);
  EXPECT_EQ(state.phase, Phase::Ready) << state.status;
  // Tells a start from the kept release apart from an ordinary one, since both end in `Ready`.
  EXPECT_TRUE(state.offline);
  // Not for a build that trusts other keys, nor with the kept signature damaged.
  EXPECT_EQ(run_without_server(rotated_line_).phase, Phase::Failed);
  test::write_file(data_ / "kept_statement.json", "{}");
  state = run_without_server(studio_line_);
  // A kept release that fails its check counts as none, so the player is told about the connection
  // and not about bad update information.
  EXPECT_EQ(state.phase, Phase::Failed);
  EXPECT_EQ(state.status.rfind("Cannot reach the update server: ", 0), 0u) << state.status;

  // A captive portal answers every address with its page, the signature's too: no release at
  // all, so the kept one is offered.
  publish_signed(manifest(), studio_, 3);
  // This online run also replaces the statement damaged above; without it there would be nothing
  // to fall back on.
  ASSERT_EQ(run(studio_line_).phase, Phase::Ready);
  const std::string portal = "<html><body>Sign in to use the Wi-Fi</body></html>";
  server_.serve("manifest.json", portal);
  // The launcher hashes whatever it was given as the manifest, so the page's own hash names the
  // address it asks next. Serving the page there too makes both requests succeed.
  server_.serve(statement_path(test::sha256_of(portal)), portal);
  state = run(studio_line_);
  EXPECT_EQ(state.phase, Phase::Ready) << state.status;
  EXPECT_TRUE(state.offline);
  // A release whose signature is refused is not passed over: the server answered.
  publish_signed(manifest("0.2.2"), stranger_, 4);
  // Sequence 4 is above the accepted 3, so the key is the only ground for refusal. A sound kept
  // release is still present, yet it must not hide the refusal.
  state = run(studio_line_);
  EXPECT_EQ(state.phase, Phase::Failed);
  EXPECT_EQ(state.status.rfind("Bad update information: the release is signed by a key", 0), 0u)
      << state.status;
}

TEST_F(SignedRun, BadStatementsFailWithAReason) {
  const std::string good = manifest();
  const std::string name = statement_path(test::sha256_of(good));
  // A correct statement as text, which several cases cut and patch so that just one field is
  // wrong.
  const std::string valid = statement_json(sign_statement(statement_for(good, 3), studio_));
  struct Case {
    const char* name;
    std::string body;
    std::string reason;
  };
  // "huge" is one byte over the limit, while "deep" stays under it, so its 60000 open brackets
  // reach the parser. For the negative sequence, 11 is the length of `"sequence":`, so the cut
  // falls just before the 3, and the text resumes at the signature. The last `:"` opens the
  // signature's value; `AAAA` there is valid base64 but only 3 bytes. The bad expiry drops the
  // opening brace and supplies a new one with the extra field.
  const std::vector<Case> cases = {
      {"huge", std::string(kStatementBodyLimit + 1, ' '),
       "the release signature is larger than the limit of 65536 bytes"},
      {"deep", std::string(60000, '['),
       "the release signature cannot be read: Failed to read JSON"},
      {"not JSON", "signed, honest", "the release signature cannot be read: Failed to read JSON"},
      {"wrong type", "{\"key\":1,\"manifest_sha256\":\"x\",\"sequence\":1,\"signature\":\"\"}",
       "the release signature cannot be read: Failed to read JSON: invalid type"},
      {"negative sequence",
       valid.substr(0, valid.find("\"sequence\":") + 11) + "-1" +
           valid.substr(valid.find(",\"signature\"")),
       "the release signature cannot be read: Failed to read JSON: invalid"},
      {"wrong base64", valid.substr(0, valid.rfind(":\"") + 2) + "!!!!\"}",
       "the release signature cannot be read: the release signature is not 64 bytes of base64"},
      {"short signature", valid.substr(0, valid.rfind(":\"") + 2) + "AAAA\"}",
       "the release signature cannot be read: the release signature is not 64 bytes of base64"},
      {"bad expiry", "{\"expires\":\"tomorrow\"," + valid.substr(1),
       "the release signature cannot be read: the release signature's expiry is not a UTC time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves the manifest alone; the raw body then goes to the statement's address unchanged,
    // without passing through `statement_json`.
    publish(good, std::nullopt, std::nullopt);
    server_.serve(name, c.body);
    const LauncherState state = run(studio_line_);
    EXPECT_EQ(state.phase, Phase::Failed);
    EXPECT_EQ(state.status.rfind("Bad update information: " + c.reason, 0), 0u) << state.status;
    // Zero works here without an earlier reading, because no case in this test gets as far as
    // downloading.
    EXPECT_EQ(file_requests(), 0);
  }
}

}  // namespace
}  // namespace vantir
