// Release keys, statements and the time texts they carry.
#include <gtest/gtest.h>

#include "release/release_signing.h"

namespace vantir {
namespace {

// Keys are generated afresh on each run, so the expected texts are built from the key itself and
// not from fixed strings.
TEST(ReleaseKeys, LinesRoundTripAndDamagedLinesSayWhere) {
  const SecretReleaseKey secret = generate_release_key();
  const ReleaseKey key = public_release_key(secret);
  const std::string line = public_key_line(key);

  // One text combines a comment, a blank line, a CRLF ending and surrounding spaces, and repeats
  // the key. The two results expected below show that duplicates are kept, not merged.
  auto keys = parse_public_keys("# studio keys\n\n" + line + "\r\n  " + line + "  \n");
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].id, key.id);
  EXPECT_EQ((*keys)[0].public_key, key.public_key);
  auto reread = parse_secret_key(secret_key_line(secret) + "\n");
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->secret_key, secret.secret_key);

  // A well-formed id taken from a second key, so that case fails on the comparison of id and key
  // and not on the line's form.
  const std::string other_id = public_release_key(generate_release_key()).id;
  const std::string encoded = line.substr(line.find(' ') + 1);
  struct Case {
    std::string text;
    std::string error;
  };
  // The leading newline shows that blank lines count towards the reported number. Four base64
  // characters carry three bytes, so dropping the first four leaves 29 of the 32. The 44
  // exclamation marks have the length of a padded 32-byte key but lie outside the alphabet.
  const std::vector<Case> cases = {
      {"\n" + encoded, "line 2: expected \"{id} {base64 key}\""},
      {other_id + " " + encoded, "line 1: the id " + other_id + " does not belong to this key"},
      {key.id + " " + encoded.substr(4), "line 1: the key is not 32 bytes of base64"},
      {key.id + " " + encoded + "AAAA", "line 1: the key is not 32 bytes of base64"},
      {key.id + " " + std::string(44, '!'), "line 1: the key is not 32 bytes of base64"},
      {key.id + " " + encoded + " extra", "line 1: expected \"{id} {base64 key}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_public_keys(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
  // A public key line is not a secret key.
  EXPECT_FALSE(parse_secret_key(line));
}

TEST(ReleaseStatements, SignedBytesAreCanonicalAndEveryFieldIsCovered) {
  const SecretReleaseKey secret = generate_release_key();
  const ReleaseKey key = public_release_key(secret);
  ReleaseStatement statement;
  statement.manifest_sha256 = std::string(64, 'a');
  statement.sequence = 42;
  statement.expires = 1799107200;  // 2027-01-05
  // The key id is not set above, yet the signing bytes below contain it, so the returned statement
  // must replace the unsigned one.
  statement = sign_statement(statement, secret);
  // The published form: keys sorted, no spaces, the signature last.
  EXPECT_EQ(statement_signing_bytes(statement),
            "{\"expires\":\"2027-01-05T00:00:00Z\",\"key\":\"" + key.id +
                "\",\"manifest_sha256\":\"" + std::string(64, 'a') + "\",\"sequence\":42}");
  const std::string published = statement_json(statement);
  // Searching backwards from position 0 is a prefix test. Only the first 20 characters, up to
  // "2027-01-", are compared, because the closing brace of the signing bytes gives way to the
  // signature in the published text.
  EXPECT_EQ(published.rfind(statement_signing_bytes(statement).substr(0, 20), 0), 0u);

  const std::vector<ReleaseKey> keys = {key};
  const int64_t before = 1799107200 - 1;
  // The digest is passed in upper case although the signed one is lower case, so acceptance
  // depends on a comparison that ignores case.
  auto accepted = check_release(std::string(64, 'A'), published, keys, 42, before);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->sequence, 42u);

  // Changing any signed field after signing breaks the signature.
  auto altered = [&](auto change) {
    // Each change works on a fresh copy, so changes don't add up. The copy's own digest is passed
    // on, so an altered digest still agrees with its statement and only the signature can refuse
    // it.
    ReleaseStatement copy = statement;
    change(copy);
    auto checked = check_release(copy.manifest_sha256, statement_json(copy), keys, {}, before);
    return checked ? std::string("accepted") : checked.error();
  };
  const std::string mismatch = "the release signature does not match";
  EXPECT_EQ(altered([](ReleaseStatement& s) { s.sequence = 43; }), mismatch);
  // The expiry is optional, so removing it must break the signature just as moving it does.
  EXPECT_EQ(altered([](ReleaseStatement& s) { s.expires.reset(); }), mismatch);
  EXPECT_EQ(altered([](ReleaseStatement& s) { *s.expires += 86400; }), mismatch);
  EXPECT_EQ(altered([](ReleaseStatement& s) { s.manifest_sha256 = std::string(64, 'b'); }),
            mismatch);
  EXPECT_EQ(altered([](ReleaseStatement& s) { s.signature[10] ^= 1; }), mismatch);

  // The expiry is a moment: valid before it, refused from it on.
  auto at = [&](int64_t now) {
    auto checked = check_release(std::string(64, 'a'), published, keys, {}, now);
    return checked ? std::string("accepted") : checked.error();
  };
  EXPECT_EQ(at(1799107200 - 1), "accepted");
  EXPECT_EQ(at(1799107200), "the release information expired on 2027-01-05");
}

TEST(ReleaseStatements, UtcTimesReadOnlyTheirOneForm) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // 2000 is a leap year because 400 divides it, the third value is the last second of its day, and
  // 2100 lies beyond signed 32-bit seconds.
  for (const Case& c : std::vector<Case>{{0, "1970-01-01T00:00:00Z"},
                                         {951782400, "2000-02-29T00:00:00Z"},
                                         {1799107200 + 86399, "2027-01-05T23:59:59Z"},
                                         {4102444800, "2100-01-01T00:00:00Z"}}) {
    EXPECT_EQ(utc_time_text(c.seconds), c.text);
    EXPECT_EQ(parse_utc_time(c.text), c.seconds);
  }
  // "+027" keeps the right length but puts a sign where a digit belongs, and "+00:00" means UTC
  // but is not the one accepted spelling. 2100 is divisible by 100 and not by 400, so it has no 29
  // February.
  for (const char* bad : {"", "2027-01-05", "2027-01-05T00:00:00", "2027-01-05 00:00:00Z",
                          "2027-13-01T00:00:00Z", "2027-02-29T00:00:00Z", "2100-02-29T00:00:00Z",
                          "2027-01-32T00:00:00Z", "2027-01-05T24:00:00Z", "2027-01-05T00:60:00Z",
                          "+027-01-05T00:00:00Z", "2027-01-05T00:00:00+00:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_utc_time(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace vantir
