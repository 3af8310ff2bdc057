/*
 * Checks how a release manifest is parsed from JSON and how the launcher's decisions are drawn
 * from the result. The parsing tests run a table of documents through parse_manifest and compare
 * either the whole Manifest or the exact error text with its line and column. Small helpers wrap a
 * fragment in a fixed document, so columns in the expected errors depend on the length of that
 * wrapper. The remaining tests build manifests or builds directly and check the choice of download
 * sources, the platform's build, the total size and whether the launcher should be replaced.
 */
#include "release/manifest.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vantir {
namespace {

using namespace std::string_literals;

// A complete manifest with every field given.
const std::string kFull =
    R"({"version":"1.2","news":["a","b"],"platforms":{"linux":{"launch":"bin/game",)"
    R"("files":[{"path":"a.pck","size":5,"sha256":"ab","exec":true}],)"
    R"("launcher":{"version":"0.1.8","url":"l","sha256":"cd"}}}})";

// This is the value kFull must parse to, and several other spellings of the same content are
// compared with it too. Change the two together. The two empty values at the end are optional
// parts that kFull does not give.
Manifest full_manifest() {
  Manifest m;
  m.version = "1.2";
  m.news = {"a", "b"};
  m.platforms["linux"] = PlatformBuild{
      "bin/game", {FileEntry{"a.pck", 5, "ab", true}}, LauncherBuild{"0.1.8", "l", "cd"},
      std::nullopt, std::nullopt};
  return m;
}

// The document with one file entry given as `entry` (JSON text).
std::string with_entry(const std::string& entry) {
  // The text before the entry is 59 characters long, so the entry starts at column 60. For ["p",1]
  // the closing bracket is then at column 66, the position the error names. Altering this prefix
  // shifts the columns in all cases built on it.
  return R"({"version":"1","platforms":{"linux":{"launch":"g","files":[)" + entry + "]}}}";
}

// Gives the value expected from with_entry when the entry is valid; version, platform and launch
// text must match that helper's.
Manifest with_file(FileEntry file) {
  Manifest m;
  m.version = "1";
  m.platforms["linux"] = PlatformBuild{"g", {std::move(file)}, std::nullopt, std::nullopt, std::nullopt};
  return m;
}

// The document with the linux build's "launcher" given as `launcher` (JSON text).
std::string with_launcher(const std::string& launcher) {
  // The launcher value starts at column 73, which is where the error for a bare 5 points.
  return R"({"version":"1","platforms":{"linux":{"launch":"g","files":[],"launcher":)" + launcher +
         "}}}";
}

TEST(ParseManifest, ReadsDocumentsOrNamesTheProblemAndPosition) {
  // The expected result is either a manifest or a failure, and the loop below picks its comparison
  // from that. The name appears only in the trace of a failing case.
  struct Case {
    std::string name;
    std::string body;
    Result<Manifest> expected;
  };
  // Adds the prefix shared by the parse errors, so a table row holds just the description and
  // position.
  const auto bad = [](std::string description) {
    return Result<Manifest>(fail("Failed to read JSON: " + description));
  };
  // News and platforms stay empty here, so this value serves both for a document that leaves news
  // out and for one with members in another order.
  Manifest minimal;
  minimal.version = "1";
  // Differs from a manifest without platforms: the linux build exists but has no files and no
  // launcher, which is also what "launcher": null must give.
  Manifest empty_build;
  empty_build.version = "1";
  empty_build.platforms["linux"] = PlatformBuild{"g", {}, std::nullopt, std::nullopt, std::nullopt};

  // An error points at the place where the problem became certain. A wrong scalar is reported at
  // its last character: size -1 fills columns 79 and 80, so the column is 80. A missing field or
  // wrong array length is reported at the closing bracket, and a duplicate at the end of the
  // second key. A number that is out of range, such as 1e999, is reported at its first character
  // instead. Sizes must be unsigned integers: 2^64-1 is kept exactly, while 2^64 no longer fits,
  // is read as floating point and is refused.
  const Case cases[] = {
      {"every field", kFull, full_manifest()},
      {"members in any order, white space around",
       " \t\r\n{\"platforms\":{},\n\"version\":\"1\"}\n ", minimal},
      {"escapes in values and keys",
       R"({"vers\u0069on":"\"x\"\\\u00fc\n","news":["a\/b","\ud83d\ude00"],"platforms":{}})",
       [] {
         Manifest m;
         m.version = "\"x\"\\\xC3\xBC\n";
         m.news = {"a/b", "\xF0\x9F\x98\x80"};
         return m;
       }()},
      {"no news, no platforms entries", R"({"version":"1","platforms":{}})", minimal},
      {"news in other languages",
       R"({"version":"1","news":["a"],"news_by_language":{"de":["b","c"],"ja":[]},)"
       R"("platforms":{}})",
       [] {
         Manifest m;
         m.version = "1";
         m.news = {"a"};
         // A language with an empty list keeps its key, so "ja" is present with no news, which is
         // not the same as being absent.
         m.news_by_language = {{"de", {"b", "c"}}, {"ja", {}}};
         return m;
       }()},
      {"unknown members at every level, any value",
       R"({"x":{"a":[1,{"b":null}]},"version":"1.2","news":["a","b"],"y":[[[]]],)"
       R"("platforms":{"linux":{"z":1.5,"launch":"bin/game","files":[{"q":"r","path":"a.pck",)"
       R"("size":5,"sha256":"ab","exec":true,"w":{}}],"launcher":{"version":"0.1.8","v":null,)"
       R"("url":"l","sha256":"cd"}}},"x":2})",
       full_manifest()},
      {"array forms of all four records",
       R"(["1.2",["a","b"],{"linux":["bin/game",[["a.pck",5,"ab",true]],["0.1.8","l","cd"]]}])",
       full_manifest()},
      {"array forms leave out trailing defaults", R"(["1",[],{"linux":["g",[["a",1,"h"]],null]}])",
       with_file(FileEntry{"a", 1, "h", false})},
      {"launcher null", with_launcher("null"), empty_build},

      // Array forms with too few or too many elements.
      {"manifest array too short", R"(["1"])",
       bad("invalid length 1, expected struct Manifest with 3 elements at line 1 column 5")},
      {"manifest array too long", R"(["1",[],{},4])",
       bad("invalid length 4, expected struct Manifest with 3 elements at line 1 column 13")},
      {"build array without launcher", R"({"version":"1","platforms":{"linux":["g",[]]}})",
       bad("invalid length 2, expected struct PlatformBuild with 3 elements at line 1 column 44")},
      {"file entry array too short", with_entry(R"(["p",1])"),
       bad("invalid length 2, expected struct FileEntry with 4 elements at line 1 column 66")},
      {"file entry array too long", with_entry(R"(["p",1,"h",false,0])"),
       bad("invalid length 5, expected struct FileEntry with 4 elements at line 1 column 78")},
      {"launcher array too short", with_launcher(R"(["v","u"])"),
       bad("invalid length 2, expected struct LauncherBuild with 3 elements at line 1 column 81")},
      {"empty array", "[]",
       bad("invalid length 0, expected struct Manifest with 3 elements at line 1 column 2")},

      // Missing and duplicate fields at every level.
      {"missing version", R"({"platforms":{}})",
       bad("missing field `version` at line 1 column 16")},
      {"missing platforms", R"({"version":"1"})",
       bad("missing field `platforms` at line 1 column 15")},
      {"missing launch", R"({"version":"1","platforms":{"linux":{"files":[]}}})",
       bad("missing field `launch` at line 1 column 48")},
      {"missing size", with_entry(R"({"path":"p","sha256":"h"})"),
       bad("missing field `size` at line 1 column 84")},
      {"missing launcher url", with_launcher(R"({"version":"v","sha256":"h"})"),
       bad("missing field `url` at line 1 column 100")},
      {"duplicate in manifest", R"({"version":"1","version":"1","platforms":{}})",
       bad("duplicate field `version` at line 1 column 24")},
      {"duplicate in build",
       R"({"version":"1","platforms":{"linux":{"launch":"g","launch":"g","files":[]}}})",
       bad("duplicate field `launch` at line 1 column 58")},
      {"duplicate in file entry", with_entry(R"({"path":"p","size":1,"size":1,"sha256":"h"})"),
       bad("duplicate field `size` at line 1 column 86")},
      {"duplicate in launcher",
       with_launcher(R"({"version":"v","url":"u","sha256":"h","url":"u"})"),
       bad("duplicate field `url` at line 1 column 115")},

      // Strict types.
      {"size -1", with_entry(R"({"path":"p","size":-1,"sha256":"h"})"),
       bad("invalid type: integer `-1`, expected u64 at line 1 column 80")},
      {"size 1.5", with_entry(R"({"path":"p","size":1.5,"sha256":"h"})"),
       bad("invalid type: floating point `1.5`, expected u64 at line 1 column 81")},
      {"size 1e3", with_entry(R"({"path":"p","size":1e3,"sha256":"h"})"),
       bad("invalid type: floating point `1000.0`, expected u64 at line 1 column 81")},
      {"size as a string", with_entry(R"({"path":"p","size":"12","sha256":"h"})"),
       bad("invalid type: string \"12\", expected u64 at line 1 column 82")},
      {"size 2^64", with_entry(R"({"path":"p","size":18446744073709551616,"sha256":"h"})"),
       bad("invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 "
           "column 98")},
      {"size 2^64-1", with_entry(R"({"path":"p","size":18446744073709551615,"sha256":"h"})"),
       with_file(FileEntry{"p", std::numeric_limits<uint64_t>::max(), "h", false})},
      {"size 0", with_entry(R"({"path":"p","size":0,"sha256":"h"})"),
       with_file(FileEntry{"p", 0, "h", false})},
      {"size -0", with_entry(R"({"path":"p","size":-0,"sha256":"h"})"),
       with_file(FileEntry{"p", 0, "h", false})},
      {"huge negative", with_entry(R"({"path":"p","size":-99999999999999999999,"sha256":"h"})"),
       bad("invalid type: floating point `-1e+20`, expected u64 at line 1 column 99")},
      {"exec as a string", with_entry(R"({"path":"p","size":1,"sha256":"h","exec":"true"})"),
       bad("invalid type: string \"true\", expected a boolean at line 1 column 106")},
      {"exec null", with_entry(R"({"path":"p","size":1,"sha256":"h","exec":null})"),
       bad("invalid type: null, expected a boolean at line 1 column 104")},
      {"path as a number", with_entry(R"({"path":7,"size":1,"sha256":"h"})"),
       bad("invalid type: integer `7`, expected a string at line 1 column 68")},
      {"launcher as a number", with_launcher("5"),
       bad("invalid type: integer `5`, expected struct LauncherBuild or null at line 1 "
           "column 73")},
      {"news as a string", R"({"version":"1","news":"hi","platforms":{}})",
       bad("invalid type: string \"hi\", expected a sequence at line 1 column 26")},
      {"news holding a number", R"({"version":"1","news":["a",2],"platforms":{}})",
       bad("invalid type: integer `2`, expected a string at line 1 column 28")},
      {"platforms as an array", R"({"version":"1","platforms":[]})",
       bad("invalid type: sequence, expected a map at line 1 column 28")},
      {"build as a string", R"({"version":"1","platforms":{"linux":"x"}})",
       bad("invalid type: string \"x\", expected struct PlatformBuild at line 1 column 39")},
      {"root as a number", "5",
       bad("invalid type: integer `5`, expected struct Manifest at line "
           "1 column 1")},
      {"position on a later line", "{\n  \"version\": 1,\n  \"platforms\": {}\n}",
       bad("invalid type: integer `1`, expected a string at line 2 column 14")},

      // What follows the value.
      {"second value", R"({"version":"1","platforms":{}} {})",
       bad("trailing characters at line 1 column 32")},
      {"stray character", R"({"version":"1","platforms":{}}x)",
       bad("trailing characters at line 1 column 31")},
      {"NUL byte after the value", R"({"version":"1","platforms":{}})"s + '\0',
       bad("trailing characters at line 1 column 31")},
      {"NUL byte then a value", R"({"version":"1","platforms":{}} )"s + '\0' + "{}",
       bad("trailing characters at line 1 column 32")},

      // Bytes that are not JSON.
      {"empty body", "", bad("unexpected end of input at line 1 column 1")},
      {"truncated", R"({"version":)", bad("unexpected end of input at line 1 column 12")},
      {"NUL inside a string", "{\"version\":\"1\0\",\"platforms\":{}}"s,
       bad("unexpected NUL byte at line 1 column 14")},
      {"invalid UTF-8", "{\"version\":\"\xC3\x28\",\"platforms\":{}}",
       bad("invalid UTF-8 in string at line 1 column 13")},
      {"overlong UTF-8", "{\"version\":\"\xC0\xAF\",\"platforms\":{}}",
       bad("invalid UTF-8 in string at line 1 column 13")},
      {"control character", "{\"version\":\"a\tb\",\"platforms\":{}}",
       bad("control character in string at line 1 column 14")},
      {"number too big", with_entry(R"({"path":"p","size":1e999,"sha256":"h"})"),
       bad("number out of range at line 1 column 79")},
      {"missing value", R"({"version":,"platforms":{}})",
       bad("expected value at line 1 column 12")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is passed with its full length, so a document with a NUL byte in it is not cut
    // short there; the cases with text after a NUL depend on this.
    const Result<Manifest> got = parse_manifest(c.body);
    if (c.expected.ok()) {
      // Printing the error explains an unexpected refusal. The assertion also stops the test
      // before value() is called on a failed result, and with it the rest of the table.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), c.expected.value());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST(ParseManifest, DeepNestingIsRefusedWithoutCrashing) {
  // A parser that calls itself for each bracket would run out of stack on 200000 of them. The
  // first 128 levels are accepted and the 129th is refused, hence column 129.
  const std::string open(200000, '[');
  EXPECT_EQ(parse_manifest(open).error(),
            "Failed to read JSON: recursion limit exceeded at line 1 column 129");
  // Balanced and inside a member that would otherwise be skipped.
  const std::string skipped = R"({"version":"1","platforms":{},"x":)" + std::string(5000, '[') +
                              std::string(5000, ']') + "}";
  // The member's value starts at column 35 and the enclosing object already uses one level. The
  // 128th bracket of the value is therefore level 129 and stands at column 34 + 128 = 162. Skipped
  // values count towards the limit like any others.
  EXPECT_EQ(parse_manifest(skipped).error(),
            "Failed to read JSON: recursion limit exceeded at line 1 column 162");
  // Within the limit it reads.
  const std::string shallow =
      R"({"version":"1","platforms":{},"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The object and 100 arrays make 101 levels, which is under the limit of 128.
  EXPECT_TRUE(parse_manifest(shallow).ok());
}

TEST(ParseManifest, HugeStringIsShortenedInTheMessage) {
  const Result<Manifest> got = parse_manifest(R"({"version":"1","platforms":{},"news":)" +
                                              ("\"" + std::string(1 << 20, 'x') + "\"") + "}");
  ASSERT_FALSE(got.ok());
  // Only the first 40 characters of the text are quoted, followed by an ellipsis, so a megabyte
  // value cannot flood the message. The position still counts the whole string: 37 characters come
  // before it, then 1048576 letters and two quotes, which gives column 1048615.
  EXPECT_EQ(got.error(), "Failed to read JSON: invalid type: string \"" + std::string(40, 'x') +
                             "\"…, expected a sequence at line 1 column " +
                             std::to_string(37 + (1 << 20) + 2));
}

TEST(ParseManifest, MirrorsAreReadFromTheObjectFormOnly) {
  const auto manifest =
      parse_manifest(R"({"version":"1","platforms":{},"mirrors":["https://a.example/"]})");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->mirrors, (std::vector<std::string>{"https://a.example/"}));
  EXPECT_EQ(parse_manifest(R"({"version":"1","platforms":{},"mirrors":"x"})").error(),
            "Failed to read JSON: invalid type: string \"x\", expected a sequence at line 1 "
            "column 43");
  // The array form keeps its three elements: a fourth is still too many.
  EXPECT_EQ(parse_manifest(R"(["1",[],{},["https://a.example/"]])").error(),
            "Failed to read JSON: invalid length 4, expected struct Manifest with 3 elements at "
            "line 1 column 34");
}

TEST(ParseManifest, APreloadIsReadWithItsIndexAndAMissingPartIsAnError) {
  const std::string digest(64, 'a');
  // The fragment leaves the linux build open, so each case below supplies the preload and closes
  // the remaining brackets itself.
  const std::string build = R"({"version":"1","platforms":{"linux":{"launch":"g","files":[],)";
  const auto manifest = parse_manifest(
      build + R"("preload":{"version":"2","index":{"sha256":")" + digest +
      R"(","size":9},"live_at":"2027-01-10T18:00:00Z","later":1}}}})");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // The unknown member "later" is skipped inside a preload too and leaves no trace in the value.
  EXPECT_EQ(manifest->platforms.at("linux").preload,
            (Preload{"2", ObjectRef{digest, 9}, "2027-01-10T18:00:00Z"}));
  // Only part of the message is compared, so this check does not depend on the column. An
  // incomplete preload makes the whole manifest fail; it is not quietly dropped.
  EXPECT_NE(parse_manifest(build + R"("preload":{"version":"2"}}}})").error().find(
                "missing field `index`"),
            std::string::npos);
}

TEST(DownloadSources, TheBaseFirstThenUpToEightUsableMirrorsEachOnce) {
  const std::string base = "https://updates.example/vantir/";
  struct Case {
    const char* name;
    std::vector<std::string> mirrors;
    std::vector<std::string> sources;
  };
  std::vector<std::string> hundreds;
  // Holds nine addresses in the end: the base and then cdn0 to cdn7. The base does not use up one
  // of the eight mirror places.
  std::vector<std::string> first_eight{base};
  for (int i = 0; i < 300; ++i) {
    hundreds.push_back("https://cdn" + std::to_string(i) + ".example/");
    if (i < 8) first_eight.push_back(hundreds.back());
  }
  const Case cases[] = {
      {"none", {}, {base}},
      {"a slash added", {"http://cdn.example/v"}, {base, "http://cdn.example/v/"}},
      {"scheme in any case", {"HTTPS://cdn.example/"}, {base, "HTTPS://cdn.example/"}},
      {"unusable ones passed over",
       {"cdn.example/v/", "/v/", "../v/", "ftp://cdn.example/", "file:///etc/", "https://",
        "https:///v/", "https://cdn.example/a b/", "https://cdn.example/?x=1",
        "https://cdn.example/\n", "", "https://ok.example/"},
       {base, "https://ok.example/"}},
      {"duplicates and the base itself once",
       {base, "https://a.example/", "https://a.example", "https://a.example/"},
       {base, "https://a.example/"}},
      {"hundreds", hundreds, first_eight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_sources(base, c.mirrors), c.sources);
  }
}

TEST(SelectPlatformBuild, PicksThisPlatformOrSaysThereIsNone) {
  const Manifest full = full_manifest();
  const Result<PlatformBuild> build = select_platform_build(full);
  ASSERT_TRUE(build.ok());
  EXPECT_EQ(build.value(), full.platforms.at("linux"));

  Manifest others;
  // Builds for other systems are present but do not help: the lookup needs the key "linux", and
  // the message is the same as for a manifest without any platforms.
  others.platforms["windows"] = {};
  others.platforms["mac"] = {};
  EXPECT_EQ(select_platform_build(others).error(), "No game build for linux yet.");
  EXPECT_EQ(select_platform_build(Manifest{}).error(), "No game build for linux yet.");
}

TEST(InstallSize, SumsSizesAndSaturates) {
  PlatformBuild build;
  EXPECT_EQ(install_size(build), 0u);
  // The sum is 5 + 0 + 2147483648 = 2147483653, which a signed 32-bit total could not hold.
  build.files = {{"a", 5, "", false}, {"b", 0, "", false}, {"c", 1u << 31, "", true}};
  EXPECT_EQ(install_size(build), 5u + (1u << 31));
  // Adding this size would pass the 64-bit limit and wrap round to 2147483649, a believable but
  // wrong total. The result has to stay at the maximum instead.
  build.files.push_back({"d", std::numeric_limits<uint64_t>::max() - 3, "", false});
  EXPECT_EQ(install_size(build), std::numeric_limits<uint64_t>::max());
}

TEST(LauncherUpdateDue, OnlyForAnotherPublishedVersion) {
  struct Case {
    std::optional<std::string> version;
    bool due;
  };
  // The running launcher counts as 0.1.7 here, so these rows must move along when its version
  // changes. Versions are compared as plain text for equality and not by order: the older 0.1.6 is
  // due, which allows a step back, and so are "0.1.7 " with a trailing space and an empty version.
  // Without a published launcher there is nothing to update to.
  const Case cases[] = {
      {std::nullopt, false}, {"0.1.7", false}, {"0.1.6", true},
      {"0.1.8", true},       {"0.1.7 ", true}, {"", true},
  };
  for (const Case& c : cases) {
    PlatformBuild build;
    if (c.version) build.launcher = LauncherBuild{*c.version, "u", "h"};
    EXPECT_EQ(launcher_update_due(build), c.due) << c.version.value_or("<none>");
  }
}

}  // namespace
}  // namespace vantir
