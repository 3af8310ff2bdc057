// Ed25519 release signing through libsodium: keys, statements and the launcher's check.
#include "release/release_signing.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/sha256.h"
#include "release/json_reader.h"

namespace vantir {

namespace {

using json::Field;
using json::Walker;

// Runs first wherever this code is about to call libsodium, so no caller has to initialise it.
// Threads that arrive during the first call wait in call_once until it is done.
void ensure_sodium() {
  // sodium_init picks its implementations once; it is safe to call from any thread.
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();  // no random source: nothing can be signed or checked
  });
}

std::string to_base64(std::span<const unsigned char> bytes) {
  ensure_sodium();
  // The encoded length includes a terminating NUL: 32 bytes need 45 characters here and leave 44
  // after the resize, and 64 bytes leave 88.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// Exactly `out.size()` bytes from the whole text, or false.
bool from_base64(std::string_view text, std::span<unsigned char> out) {
  ensure_sodium();
  size_t length = 0;
  const char* end = nullptr;
  // With no ignore set, blanks inside the text are not skipped. Because `end` is given, decoding
  // stops at the first foreign character and can still return 0, so success alone does not mean
  // the whole text was used.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // Refuses text that decodes to too few bytes and text with something left over, such as a valid
  // 44-character key followed by "x". `out` may already have been written when this returns false.
  return length == out.size() && end == text.data() + text.size();
}

bool is_hex(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Ignores case because a statement's digest keeps the spelling it was signed with. Two empty texts
// would be equal, but check_release only gets here with a statement digest of 64 digits.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "{id} {base64}" into its two words.
bool split_key_line(std::string_view line, std::string_view& id, std::string_view& key) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  id = line.substr(0, space);
  key = line.substr(space + 1);
  // Exactly one space is allowed: with two, `key` would start with a space and the line is
  // refused. Both results are views into `line` and live only as long as its text.
  return !id.empty() && !key.empty() && key.find(' ') == std::string_view::npos;
}

// Dropping "\r" lets key files with Windows line endings parse, since the callers split at "\n"
// only. The result is a view into the same text.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

Result<ReleaseKey> parse_public_key_line(std::string_view line) {
  std::string_view id, encoded;
  if (!split_key_line(line, id, encoded)) return fail("expected \"{id} {base64 key}\"");
  ReleaseKey key;
  if (!from_base64(encoded, key.public_key)) {
    return fail("the key is not " + std::to_string(kPublicKeySize) + " bytes of base64");
  }
  // The id is computed from the decoded bytes and the written one only compared with it, so a
  // ReleaseKey from here has an id that fits its key. The comparison is exact, including case.
  key.id = key_id(key.public_key);
  if (id != key.id) return fail("the id " + std::string(id) + " does not belong to this key");
  return key;
}

// Howard Hinnant's days-from-civil, exact for the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before. For 1970-01-01 this gives year 1969, era 4, year of era 369 and day of
  // year 306, and the sum below comes to 0.
  y -= m <= 2;
  // Integer division rounds toward zero, so negative years are shifted first to round down: year
  // -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Turns March into month 0 and February into month 11; the 153/5 step then yields the days
  // before that month, 0 for March and 31 for April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The position of a name is the field number in the switch of parse_release_statement.
constexpr std::array<Field, 5> kStatementFields = {{{"expires", false, true},
                                                    {"key", true, false},
                                                    {"manifest_sha256", true, false},
                                                    {"sequence", true, false},
                                                    {"signature", true, false}}};

// The JSON text of a string whose bytes need no escaping (checked by the reader).
void put_member(std::string& out, std::string_view key, std::string_view value, bool quoted) {
  // `out` begins with "{", so a length of 1 means no member has been written and no comma is due.
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  if (quoted) out += '"';
  out += value;
  if (quoted) out += '"';
}

}  // namespace

SecretReleaseKey generate_release_key() {
  ensure_sodium();
  SecretReleaseKey key;
  // Needed only for the id. The secret key carries the public key in its second half, from which
  // public_release_key gets it back.
  std::array<unsigned char, kPublicKeySize> public_key{};
  crypto_sign_keypair(public_key.data(), key.secret_key.data());
  key.id = key_id(public_key);
  return key;
}

ReleaseKey public_release_key(const SecretReleaseKey& secret) {
  ensure_sodium();
  ReleaseKey key;
  crypto_sign_ed25519_sk_to_pk(key.public_key.data(), secret.secret_key.data());
  key.id = key_id(key.public_key);
  return key;
}

std::string key_id(std::span<const unsigned char, kPublicKeySize> public_key) {
  platform::Sha256 sha;
  // Hashes the raw key bytes, not their base64 text. Changing the input or the length kept would
  // invalidate the ids in existing key lines and statements.
  sha.update(public_key.data(), public_key.size());
  return sha.finish_hex().substr(0, 16);
}

std::string public_key_line(const ReleaseKey& key) {
  return key.id + " " + to_base64(key.public_key);
}

std::string secret_key_line(const SecretReleaseKey& key) {
  return key.id + " " + to_base64(key.secret_key);
}

// One bad line fails the whole text, while text with only blank or comment lines succeeds with an
// empty list. Repeated keys are kept.
Result<std::vector<ReleaseKey>> parse_public_keys(std::string_view text) {
  std::vector<ReleaseKey> keys;
  size_t number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // line in the file.
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = trim_line(text.substr(0, end));
    // Without a final newline `end` is npos, and adding 1 would wrap to 0 and loop forever, so the
    // remaining size is removed instead. "a\nb" drops 2 characters, then 1.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto key = parse_public_key_line(line);
    if (!key) return fail("line " + std::to_string(number) + ": " + key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<SecretReleaseKey> parse_secret_key(std::string_view text) {
  // Only the first line is read; unlike parse_public_keys, this skips no blank or comment lines
  // before the key.
  const std::string_view line = trim_line(text.substr(0, text.find('\n')));
  std::string_view id, encoded;
  if (!split_key_line(line, id, encoded)) return fail("expected \"{id} {base64 secret key}\"");
  SecretReleaseKey key;
  if (!from_base64(encoded, key.secret_key)) {
    return fail("the secret key is not " + std::to_string(kSecretKeySize) + " bytes of base64");
  }
  key.id = public_release_key(key).id;
  if (id != key.id) return fail("the id " + std::string(id) + " does not belong to this key");
  return key;
}

std::string statement_signing_bytes(const ReleaseStatement& statement) {
  // Every value is hex, base64, digits or a time text: nothing needs escaping, so the bytes
  // are the same whoever writes them.
  std::string out = "{";
  // Member order, spacing and spelling are part of what is signed; changing them makes every
  // existing signature fail. Without an expiry the member is absent, as in
  // {"key":"...","manifest_sha256":"...","sequence":7}.
  if (statement.expires) put_member(out, "expires", utc_time_text(*statement.expires), true);
  put_member(out, "key", statement.key, true);
  put_member(out, "manifest_sha256", statement.manifest_sha256, true);
  put_member(out, "sequence", std::to_string(statement.sequence), false);
  return out + "}";
}

std::string statement_json(const ReleaseStatement& statement) {
  std::string out = statement_signing_bytes(statement);
  // Reopens the object by dropping its "}", so put_member adds a comma and the signature last.
  // Neither the signature nor the final newline is among the signed bytes.
  out.pop_back();
  put_member(out, "signature", to_base64(statement.signature), true);
  return out + "}\n";
}

ReleaseStatement sign_statement(ReleaseStatement statement, const SecretReleaseKey& key) {
  ensure_sodium();
  // Set before the bytes are built, because the key id is covered by the signature. Changing a
  // field of the result other than the signature itself makes it invalid.
  statement.key = key.id;
  const std::string bytes = statement_signing_bytes(statement);
  crypto_sign_detached(statement.signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       key.secret_key.data());
  return statement;
}

Result<ReleaseStatement> parse_release_statement(std::string_view text) {
  std::string expires, signature;
  // Tells a missing expiry from an empty one: missing means the statement never expires, while an
  // empty text fails parse_utc_time below and is refused.
  bool has_expires = false;
  auto read = json::read_document<ReleaseStatement>(
      text, [&](Walker& w, uint32_t root, ReleaseStatement& out) {
        return w.read_record(root, "ReleaseStatement", kStatementFields,
                             [&](size_t field, uint32_t value) {
                               switch (field) {
                                 case 0:
                                   has_expires = true;
                                   return w.read_string(value, expires);
                                 case 1:
                                   return w.read_string(value, out.key);
                                 case 2:
                                   return w.read_string(value, out.manifest_sha256);
                                 case 3:
                                   return w.read_u64(value, out.sequence);
                                 default:
                                   return w.read_string(value, signature);
                               }
                             });
      });
  if (!read) return read.failure();
  ReleaseStatement statement = std::move(*read);
  // The digest is checked but not lowered: check_release rebuilds the signed bytes from these
  // fields, and another spelling would no longer match the signature.
  if (!is_hex(statement.manifest_sha256, 64)) {
    return fail("the release signature names no manifest digest");
  }
  if (!is_hex(statement.key, 16)) return fail("the release signature names no key id");
  if (has_expires) {
    statement.expires = parse_utc_time(expires);
    if (!statement.expires) return fail("the release signature's expiry is not a UTC time");
  }
  if (!from_base64(signature, statement.signature)) {
    return fail("the release signature is not " + std::to_string(kSignatureSize) +
                " bytes of base64");
  }
  return statement;
}

std::string statement_path(std::string_view manifest_sha256) {
  return "signatures/" + std::string(manifest_sha256) + ".json";
}

// The order of the checks matters. Until the signature has been verified, the digest, sequence and
// expiry are only claims, so they are judged afterwards. The key id has to be used earlier, but
// only to choose among the given keys.
Result<ReleaseStatement> check_release(std::string_view manifest_sha256,
                                       std::string_view statement_text,
                                       std::span<const ReleaseKey> keys,
                                       std::optional<uint64_t> highest_accepted, int64_t now) {
  auto statement = parse_release_statement(statement_text);
  if (!statement) return fail("the release signature cannot be read: " + statement.error());
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const ReleaseKey& k) { return k.id == statement->key; });
  // With an empty key list every readable statement ends here.
  if (key == keys.end()) {
    return fail("the release is signed by a key this launcher does not trust (" +
                statement->key + ")");
  }
  ensure_sodium();
  // The signature is checked against bytes rebuilt from the parsed fields, not the received text,
  // so spacing and member order in the download make no difference.
  const std::string bytes = statement_signing_bytes(*statement);
  if (crypto_sign_verify_detached(statement->signature.data(),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), key->public_key.data()) != 0) {
    return fail("the release signature does not match");
  }
  if (!same_digest(statement->manifest_sha256, manifest_sha256)) {
    return fail("the release signature is for other release information");
  }
  // An equal sequence passes, so the current release can be checked again: with 7 accepted before,
  // 7 and 8 pass and 6 is refused. Without an earlier value this check is skipped.
  if (highest_accepted && statement->sequence < *highest_accepted) {
    return fail("this release is older than one already installed (sequence " +
                std::to_string(statement->sequence) + " < " + std::to_string(*highest_accepted) +
                ")");
  }
  // The expiry second itself counts as expired: for 1000, a `now` of 999 passes and 1000 does not.
  if (statement->expires && *statement->expires <= now) {
    return fail("the release information expired on " +
                utc_time_text(*statement->expires).substr(0, 10));
  }
  return statement;
}

bool built_with_release_keys() {
  auto keys = parse_public_keys(builtin_release_keys());
  // The failed parse is tested first, so the list is only looked at when there is one. Text
  // holding nothing but comments counts as no keys.
  return !keys || !keys->empty();
}

std::string utc_time_text(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // The remainder is negative for times before 1970, so a day is borrowed: -1 becomes day -1 with
  // 86399 seconds, which is 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // civil-from-days, the inverse of days_from_civil.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days passed so far so that dividing by 365 gives a year from 0 to 399. The
  // last day of an era, 146096, becomes 145999 and yields 399, where a plain division would give
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here: day 306 gives 10, which the lines below turn into January 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year before, so they add one.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y),
                m, d, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

std::optional<int64_t> parse_utc_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ, nothing else.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  // Accepts digits only, so signs and blanks are refused. At most four digits are read, which
  // cannot overflow.
  auto number = [&](size_t at, size_t digits, unsigned& out) {
    out = 0;
    for (size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
  };
  unsigned year, month, day, hour, minute, second;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second)) {
    return std::nullopt;
  }
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays. The table allows 29 days in February and the
  // leap test narrows that: 2000-02-29 passes, 1900-02-29 does not. A leap second written as 60 is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // The day count is a signed 64-bit value, so the sum is too and years before 1970 come out
  // negative. 1970-01-02T00:00:01Z gives 86401.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace vantir
