// The request URLs: per-segment percent-encoding and the hash query.
#include <gtest/gtest.h>

#include "fetch/client.h"

namespace vantir {
namespace {

// 64 hex digits, of which the URLs below carry only the first 16.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Held as a std::string so that the string literals below can be joined to it with +.
const std::string kPlatform(kPlatformName);

TEST(FileUrl, EncodesEachSegmentAndAddsTheHashQuery) {
  struct Case {
    std::string path;
    std::string encoded;
  };
  // A slash separates segments and stays, even doubled or at the end, while a backslash is encoded
  // as data. Encoding goes by UTF-8 byte, so ü becomes %C3%BC.
  const Case cases[] = {
      {"data/Big File.pck", "data/Big%20File.pck"},
      {"a\\b", "a%5Cb"},
      {"what?.txt", "what%3F.txt"},
      {"100%.txt", "100%25.txt"},
      {"t#1", "t%231"},
      {"Grüße/ü", "Gr%C3%BC%C3%9Fe/%C3%BC"},
      {"Keep-These_.~", "Keep-These_.~"},
      {"a//b/", "a//b/"},
      {"x+y&z=1", "x%2By%26z%3D1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_url("https://example.com/launcher/", {c.path, 1, kDigest, false}),
              "https://example.com/launcher/" + kPlatform + "/" + c.encoded + "?h=0123456789abcdef")
        << c.path;
  }
}

TEST(HashQuery, StartsWithAmpersandAfterAQueryAndUsesShortDigestsWhole) {
  EXPECT_EQ(add_hash_query("http://h/f", kDigest), "http://h/f?h=0123456789abcdef");
  EXPECT_EQ(add_hash_query("http://h/f?x=1", kDigest), "http://h/f?x=1&h=0123456789abcdef");
  EXPECT_EQ(add_hash_query("http://h/f", "abc"), "http://h/f?h=abc");
  // An empty digest still leaves the parameter in place, with no value.
  EXPECT_EQ(add_hash_query("http://h/f", ""), "http://h/f?h=");
  // The base already holds a question mark, so the hash joins with an ampersand although the path
  // was appended after it.
  EXPECT_EQ(file_url("http://h/?k=v/", {"a b", 0, "12", false}),
            "http://h/?k=v/" + kPlatform + "/a%20b&h=12");
}

TEST(ManifestAndLauncherUrls, FollowTheirTemplates) {
  EXPECT_EQ(manifest_url("http://h/launcher/"), "http://h/launcher/manifest.json");
  // A full URL in the entry is used instead of the base; a relative one, as in the last case, is
  // appended to it.
  EXPECT_EQ(launcher_url("https://h/base/", {"0.1.8", "https://cdn.example/l.exe", kDigest}),
            "https://cdn.example/l.exe?h=0123456789abcdef");
  EXPECT_EQ(launcher_url("https://h/base/", {"0.1.8", "http://cdn/l?v=2", "ab"}),
            "http://cdn/l?v=2&h=ab");
  // Appended as it stands, without encoding.
  EXPECT_EQ(launcher_url("https://h/base/", {"0.1.8", "builds/l b.exe", kDigest}),
            "https://h/base/builds/l b.exe?h=0123456789abcdef");
}

}  // namespace
}  // namespace vantir
