/*
 * Checks, over a table of names, that a part file stays in its target's folder and that only the
 * last extension gives way to .part.
 */
#include <gtest/gtest.h>

#include "fetch/transfers.h"

namespace vantir {
namespace {

// In std::filesystem a name's single leading dot starts no extension, so .config gains .part,
// while ..x has the extension .x and becomes ..part.
TEST(PartPath, ReplacesTheExtensionBesideTheTarget) {
  const std::filesystem::path game = "/games/g";
  const struct {
    const char* target;
    const char* part;
  } cases[] = {
      {"VantirOnline.pck", "VantirOnline.part"},
      {"a.tar.gz", "a.tar.part"},
      {"readme", "readme.part"},
      {".config", ".config.part"},
      {"data/.config", "data/.config.part"},
      {"x.part", "x.part"},
      {"x.", "x.part"},
      {"..x", "..part"},
      {"dir.d/file", "dir.d/file.part"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(part_path_for(game / c.target), game / c.part) << c.target;
  }
}

}  // namespace
}  // namespace vantir
