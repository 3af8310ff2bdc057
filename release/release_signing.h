// Release signing: the studio's Ed25519 keys, the signed statement that names a manifest's exact
// bytes, and the check a launcher built with keys applies before it reads the manifest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantir {

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSecretKeySize = 64;
inline constexpr size_t kSignatureSize = 64;
// A statement is a few hundred bytes; anything far larger is not one.
inline constexpr size_t kStatementBodyLimit = size_t{64} << 10;

// A public key as the launcher is built with it: one line "{id} {base64 of 32 bytes}". The id
// is the first 16 hexadecimal digits of the key's SHA-256, so a line copied wrong is caught.
struct ReleaseKey {
  std::string id;
  std::array<unsigned char, kPublicKeySize> public_key{};
};

// The studio's secret key file: one line "{id} {base64 of 64 bytes}" (libsodium's secret key,
// seed then public key).
struct SecretReleaseKey {
  std::string id;
  std::array<unsigned char, kSecretKeySize> secret_key{};
};

// The signed statement published as signatures/{manifest_sha256}.json.
struct ReleaseStatement {
  std::string manifest_sha256;            // 64 lowercase hex digits
  uint64_t sequence = 0;                  // larger than every earlier release of the site
  std::optional<int64_t> expires;         // seconds since 1970 (UTC); none: never
  std::string key;                        // the signing key's id
  std::array<unsigned char, kSignatureSize> signature{};
};

// A fresh key pair.
SecretReleaseKey generate_release_key();
ReleaseKey public_release_key(const SecretReleaseKey& secret);

std::string key_id(std::span<const unsigned char, kPublicKeySize> public_key);
std::string public_key_line(const ReleaseKey& key);
std::string secret_key_line(const SecretReleaseKey& key);

// Lines of public keys; blank lines and lines starting with "#" are skipped. Errors name the
// line ("line 2: ...").
Result<std::vector<ReleaseKey>> parse_public_keys(std::string_view text);
Result<SecretReleaseKey> parse_secret_key(std::string_view text);

// The statement as published, and the bytes its signature covers: the statement's JSON
// without "signature", keys sorted, no spaces.
std::string statement_signing_bytes(const ReleaseStatement& statement);
std::string statement_json(const ReleaseStatement& statement);
ReleaseStatement sign_statement(ReleaseStatement statement, const SecretReleaseKey& key);

// Reads a statement with the strict JSON reader and checks each field's form. Errors read as
// reasons ("Failed to read JSON: ...", "the release signature is not valid base64").
Result<ReleaseStatement> parse_release_statement(std::string_view text);

// "signatures/{sha256}.json" for a manifest with this digest, relative to the base address.
std::string statement_path(std::string_view manifest_sha256);

// The check before a manifest is read: the statement parses, is signed by one of `keys`, names
// exactly `manifest_sha256`, has a sequence not below `highest_accepted`, and has not expired
// at `now` (seconds since 1970). The error is the reason for "Bad update information: {reason}".
Result<ReleaseStatement> check_release(std::string_view manifest_sha256,
                                       std::string_view statement_text,
                                       std::span<const ReleaseKey> keys,
                                       std::optional<uint64_t> highest_accepted, int64_t now);

// "2027-01-05T00:00:00Z" and back; the reader takes exactly that form.
std::string utc_time_text(int64_t seconds);
std::optional<int64_t> parse_utc_time(std::string_view text);

// The keys this launcher was built with (the VANTIR_RELEASE_KEYS file's text; empty for an
// unsigned build). Defined by a generated source, so a second build can carry other keys.
std::string_view builtin_release_keys();
// False for an unsigned build. Damaged key lines count as keys: such a build refuses every
// release rather than trusting the server.
bool built_with_release_keys();

}  // namespace vantir
