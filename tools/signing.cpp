// Release signing on the studio's side: key files and statements.
#include "tools/signing.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/unicode.h"
#include "platform/atomic_write.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "release/manifest.h"

namespace vantir::tools {

namespace fs = std::filesystem;

namespace {

// Statements and key files are small; a file far larger is none of them.
constexpr std::uintmax_t kSmallFileLimit = 1 << 20;

// A missing file, one over the limit and one that fails while being read all come back as nullopt,
// so callers cannot tell them apart; an empty file comes back as an empty string instead. The size
// is checked before opening, so a huge file is never pulled into memory. A file of exactly 1048576
// bytes still passes.
std::optional<std::string> read_small_file(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size > kSmallFileLimit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

int64_t seconds_since_1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<KeyFiles> generate_key_files(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    return fail("cannot create " + path_to_utf8(dir) + ": " + platform::error_code_text(error));
  }
  const SecretReleaseKey secret = generate_release_key();
  KeyFiles files{dir / kSecretKeyFile, dir / kPublicKeyFile, public_release_key(secret)};

  // The secret file is made first: if that fails, the function returns before an existing
  // release.pub is touched.
  auto created = platform::File::create_private(files.secret);
  if (!created) return fail("cannot create " + path_to_utf8(files.secret) + ": " + created.error());
  platform::File out = std::move(created.value());
  const std::string line = secret_key_line(secret) + "\n";
  Status written = out.write_all(line);
  // The close counts as part of the write, since some systems report a failed write only then.
  if (written) written = out.close();
  if (!written) {
    // A partly written key must not stay behind. The result of the removal lands in `error` and is
    // ignored, so the message still gives the reason the write failed.
    fs::remove(files.secret, error);
    return fail("cannot write " + path_to_utf8(files.secret) + ": " + written.error());
  }
  if (auto put = platform::write_file_atomically(files.public_key,
                                                 public_key_line(files.key) + "\n");
      !put) {
    return fail("cannot write " + path_to_utf8(files.public_key) + ": " + put.error());
  }
  // The public half is meant to be shared.
  fs::permissions(files.public_key, fs::perms(0644), fs::perm_options::replace, error);
  return files;
}

// The size limit of read_small_file applies here too, so an oversized file is reported as
// unreadable rather than damaged.
Result<SecretReleaseKey> load_secret_key(const fs::path& file) {
  const auto text = read_small_file(file);
  if (!text) return fail("cannot read the secret key " + path_to_utf8(file));
  auto key = parse_secret_key(*text);
  // The reason only: never the file's text.
  if (!key) return fail("the secret key " + path_to_utf8(file) + " is damaged: " + key.error());
  return key;
}

// Files that are not .json, cannot be read or do not parse are skipped: statements 4 and 7 beside
// a broken one give 8. Without a signatures folder the iterator sets `error`, the loop does not
// run and the result is 1.
uint64_t next_sequence(const fs::path& site) {
  uint64_t highest = 0;
  std::error_code error;
  for (fs::directory_iterator it(site / "signatures", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() != ".json") continue;
    const auto text = read_small_file(it->path());
    if (!text) continue;
    if (auto statement = parse_release_statement(*text)) {
      highest = std::max(highest, statement->sequence);
    }
  }
  return highest + 1;
}

// Takes the manifest bytes as given; sign_site parses them before it calls this. The sequence is
// read before the file is written, so a statement about to be replaced still counts: signing a
// manifest again whose statement holds the highest sequence, 5, gives 6.
Result<ReleaseStatement> write_statement(const fs::path& site, std::string_view manifest,
                                         const SecretReleaseKey& key,
                                         std::optional<unsigned> expires_in_days) {
  platform::Sha256 sha;
  sha.update(manifest.data(), manifest.size());
  ReleaseStatement statement;
  statement.manifest_sha256 = sha.finish_hex();
  statement.sequence = next_sequence(site);
  if (expires_in_days) {
    // Widened before multiplying, because 32-bit unsigned arithmetic would wrap from 49711 days
    // on. 30 days add 2592000 seconds.
    statement.expires = seconds_since_1970() + int64_t{*expires_in_days} * 86400;
  }
  // Digest, sequence and expiry must all be set by now; a field changed after signing would no
  // longer be the one that was signed.
  statement = sign_statement(std::move(statement), key);

  const fs::path folder = site / "signatures";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return fail("cannot create " + path_to_utf8(folder) + ": " + platform::error_code_text(error));
  }
  // Named by the manifest's digest, so signing the same bytes again replaces their statement,
  // while other manifests keep theirs.
  const fs::path file = folder / (statement.manifest_sha256 + ".json");
  if (auto written = platform::write_file_atomically(file, statement_json(statement)); !written) {
    return fail("cannot write " + path_to_utf8(file) + ": " + written.error());
  }
  // The web server reads it as another user.
  fs::permissions(file, fs::perms(0644), fs::perm_options::replace, error);
  return statement;
}

Result<ReleaseStatement> sign_site(const fs::path& site, const fs::path& secret_key_file,
                                   std::optional<unsigned> expires_in_days) {
  auto key = load_secret_key(secret_key_file);
  if (!key) return key.failure();
  const fs::path manifest_file = site / "manifest.json";
  // Binary mode, since translated line ends on Windows would change the digest.
  std::ifstream in(manifest_file, std::ios::binary);
  if (!in) return fail("cannot read " + path_to_utf8(manifest_file));
  const std::string manifest((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path_to_utf8(manifest_file));
  // A signature vouches for what launchers will install: never for bytes they cannot read.
  if (auto readable = parse_manifest(manifest); !readable) {
    return fail("will not sign " + path_to_utf8(manifest_file) + ": " + readable.error());
  }
  // Passes on the very bytes parsed above instead of reading the file again, so what was checked
  // is what gets signed.
  return write_statement(site, manifest, *key, expires_in_days);
}

}  // namespace vantir::tools
