// A release published with `vantirctl publish --sign`, served, and installed by a vantirctl
// built with that key; and the same build refusing a release that is not signed.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/spawn.h"
#include "support/test_server.h"
#include "release/manifest.h"
#include "worker/update_fixture.h"

namespace vantir {
namespace {

namespace fs = std::filesystem;

// Publishes one small game folder twice with the VANTIRCTL program, once signed with RELEASE_KEY
// and once plain, and offers each site to VANTIRCTL_SIGNED, which has to install the first and
// refuse the second. run() starts a program and reduces what it printed to a Ran. Each pass has
// its own site, data and install folders, so nothing recorded by the signed pass can influence the
// plain one.
struct Ran {
  int exit_code = -1;
  std::string last_line;
  std::string standard_error;
};

Ran run(const char* program, std::vector<std::string> args,
        std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.extra_env = std::move(env);
  auto ran = platform::run_and_capture(options);
  Ran result;
  // The failure is added without leaving the test, because a fatal assertion can't return from a
  // function with a result. The caller gets exit code -1, which matches neither the 0 nor the 1
  // expected below.
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return result;
  }
  result.exit_code = ran->exit_code;
  result.standard_error = ran->standard_error;
  std::istringstream text(ran->standard_output);
  // Each line overwrites the one before, so "a\nb\n" leaves "b"; without output last_line stays
  // empty.
  for (std::string line; std::getline(text, line);) result.last_line = line;
  return result;
}

TEST(SignedBuild, InstallsASignedPublishAndRefusesAnUnsignedOne) {
  test::TempFolder root;
  test::write_file(root.path() / "game/bin/game", test::filler(300000, 3));
  fs::permissions(root.path() / "game/bin/game", fs::perms(0755));
  test::write_file(root.path() / "game/data/pack.dat", "pack");

  // Only the build without keys says it is unsigned.
  EXPECT_NE(run(VANTIRCTL, {"--version"}).last_line.find("unsigned build"), std::string::npos);
  EXPECT_EQ(run(VANTIRCTL_SIGNED, {"--version"}).last_line.find("unsigned build"),
            std::string::npos);

  for (const bool sign : {true, false}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    const fs::path site = root.path() / (sign ? "signed-site" : "plain-site");
    std::vector<std::string> publish = {"publish", (root.path() / "game").string(), "--site",
                                        site.string(), "--version", "3.1"};
    // The signing arguments are the only difference between the two publish commands apart from
    // the site folder, so the refusal can be put down to the missing signature.
    if (sign) publish.insert(publish.end(), {"--sign", RELEASE_KEY, "--expires-in", "7"});
    const Ran published = run(VANTIRCTL, publish);
    ASSERT_EQ(published.exit_code, 0) << published.standard_error;

    test::TestServer server;
    server.serve_folder(site);
    const fs::path data = root.path() / (sign ? "data-signed" : "data-plain");
    const fs::path game = root.path() / (sign ? "installed" : "refused");
    const Ran updated = run(VANTIRCTL_SIGNED, {"update", "--install", game.string()},
                            {{"VANTIR_LAUNCHER_BASE", server.url("/")},
                             {"VANTIR_LAUNCHER_DATA", data.string()}});
    if (sign) {
      EXPECT_EQ(updated.exit_code, 0);
      EXPECT_EQ(updated.last_line, "Ready: Vantir Online 3.1 is ready.");
      EXPECT_EQ(test::read_file(game / "bin/game"), test::read_file(root.path() / "game/bin/game"));
      EXPECT_TRUE(fs::exists(data / "release.json"));
    } else {
      EXPECT_EQ(updated.exit_code, 1);
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // detail after the opening bracket is left unchecked and printed on failure.
      EXPECT_EQ(updated.last_line.rfind("Failed: Bad update information: the release is not "
                                        "signed (",
                                        0),
                0u)
          << updated.last_line;
      EXPECT_FALSE(fs::exists(game / "bin/game"));
    }
  }
}

}  // namespace
}  // namespace vantir
