// A link planted at a part file's name in the instant between the removal of what stood there
// and the creation of the new part file. This program's own unlink() plants it there, so the
// race is hit every time rather than by luck.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_folder.h"
#include "support/test_server.h"
#include "run/download.h"

namespace {

// Armed by the test: the next unlink() of `plant_at` leaves a link to `plant_to` behind it.
std::string plant_at;
std::string plant_to;

}  // namespace

extern "C" int unlink(const char* path) {
  using Unlink = int (*)(const char*);
  static const auto real = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
  const int result = real(path);
  if (!plant_at.empty() && plant_at == path) {
    plant_at.clear();
    if (::symlink(plant_to.c_str(), path) != 0) ADD_FAILURE() << "cannot plant the link";
  }
  return result;
}

namespace vantir {
namespace {

TEST(PartFileRace, ALinkPlantedAfterTheRemovalIsNeverWrittenThrough) {
  test::TestFolder dir;
  test::TestServer server;
  const std::string data(200000, 'n');
  server.set("/" + std::string(kPlatformName) + "/big.pck", {.body = data});
  dir.write("outside/victim.txt", "precious");
  dir.write("game/.keep", "");
  plant_at = (dir.path() / "game" / "big.part").string();
  plant_to = (dir.path() / "outside" / "victim.txt").string();

  UpdateClient client;
  VerifiedCache cache;
  SharedState state;
  const FileEntry entry{"big.pck", data.size(), test::sha256_of(data), false};
  const Status status =
      download_files(client, server.url("/"), dir.path() / "game", {entry}, cache, state);
  EXPECT_TRUE(plant_at.empty()) << "the part file was never created";
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("cannot write " + (dir.path() / "game/big.part").string()))
      << status.error();
  EXPECT_EQ(dir.read("outside/victim.txt"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "game" / "big.pck"));
}

}  // namespace
}  // namespace vantir
