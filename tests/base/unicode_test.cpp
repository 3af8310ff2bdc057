#include "base/unicode.h"

#include <gtest/gtest.h>

namespace vantir {
namespace {

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xBC", true},               // ü
      {"\xE2\x80\xA6", true},           // …
      {"\xF0\x9F\x98\x80", true},       // emoji
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xC3", false},                  // truncated
      {"\xFF", false},
      {std::string("a\0b", 3), true},   // NUL is a character
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8_lossy("ok \xC3\xBC"), "ok \xC3\xBC");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a" + r + "b");
  // A truncated three-byte sequence is one subpart; the byte after it starts afresh.
  EXPECT_EQ(utf8_lossy("\xE2\x80" "A"), r + "A");
  // Surrogate lead: E D is valid alone only with 80..9F, so each byte is its own subpart.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), r);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace("  D:\\Games\\Vantir Online \t\n"), "D:\\Games\\Vantir Online");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE and LINE SEPARATOR are white space.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");
  // ZERO WIDTH SPACE (U+200B) is not.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
}

}  // namespace
}  // namespace vantir
