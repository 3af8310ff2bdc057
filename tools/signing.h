// Release signing on the studio's side: key files, and the signed statement written beside a
// site's manifest.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "release/release_signing.h"

namespace vantir::tools {

inline constexpr std::string_view kSecretKeyFile = "release.key";
inline constexpr std::string_view kPublicKeyFile = "release.pub";

struct KeyFiles {
  std::filesystem::path secret;
  std::filesystem::path public_key;
  ReleaseKey key;
};

// A new key pair in `dir`: release.key (owner-only, never over an existing file or link) and
// release.pub (the line a launcher build trusts).
Result<KeyFiles> generate_key_files(const std::filesystem::path& dir);

Result<SecretReleaseKey> load_secret_key(const std::filesystem::path& file);

// The next sequence for `site`: one more than the highest of its statements (1 for none).
uint64_t next_sequence(const std::filesystem::path& site);

// Signs these manifest bytes and writes site/signatures/{sha256}.json atomically, with the next
// sequence and, when asked, an expiry `expires_in_days` from now.
Result<ReleaseStatement> write_statement(const std::filesystem::path& site,
                                         std::string_view manifest,
                                         const SecretReleaseKey& key,
                                         std::optional<unsigned> expires_in_days);

// Signs the site's present manifest again (a new expiry, a new key) without a new release.
Result<ReleaseStatement> sign_site(const std::filesystem::path& site,
                                   const std::filesystem::path& secret_key_file,
                                   std::optional<unsigned> expires_in_days);

}  // namespace vantir::tools
