// `vantirctl keygen` and `vantirctl sign`: the studio's release key and signing a site again.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "tools/signing.h"
#include "tools/vantirctl/commands.h"

namespace vantir::ctl {

// Key generation and signing each become a subcommand whose callback runs after parsing, calls the
// signing tools and reports the outcome. A failure prints to stderr and sets the exit code to 1;
// success prints the result to stdout and sets it to 0. The expiry option writes through a
// reference, so the caller's optional must outlive parsing. Without the option that optional stays
// empty, which is different from any number of days, as 0 is rejected.
CLI::Option* add_expiry_option(CLI::App& command, std::optional<unsigned>& days) {
  return command
      .add_option_function<unsigned>(
          "--expires-in", [&days](const unsigned& value) { days = value; },
          "The signature expires DAYS days from now (default: never); launchers refuse an "
          "expired release, so a frozen server cannot keep players on it")
      ->type_name("DAYS")
      ->check(CLI::Range(1u, 36500u));
}

void add_keygen_command(CLI::App& app, int& exit_code) {
  auto* command = app.add_subcommand(
      "keygen",
      "Make a release key pair in DIR: release.key (secret, owner-only; keep it offline) and "
      "release.pub (the line a launcher build trusts through VANTIR_RELEASE_KEYS)");
  // Shared with the callback, because the option writes into this string after the function has
  // returned.
  auto out = std::make_shared<std::string>();
  command->add_option("--out", *out, "The folder for the two files")->required()->type_name("DIR");
  command->callback([out, &exit_code] {
    const auto files = tools::generate_key_files(utf8_to_path(*out));
    if (!files) {
      std::fprintf(stderr, "keygen failed: %s\n", files.error().c_str());
      exit_code = 1;
      return;
    }
    // Only the path of the secret key is printed, never its content; the third line is the public
    // key in its one-line form.
    std::printf("secret key: %s\npublic key: %s\n%s\n", path_to_utf8(files->secret).c_str(),
                path_to_utf8(files->public_key).c_str(), public_key_line(files->key).c_str());
    exit_code = 0;
  });
}

void add_sign_command(CLI::App& app, int& exit_code) {
  auto* command = app.add_subcommand(
      "sign", "Sign SITE's present manifest again (a new expiry or a new key) without a new "
              "release");
  struct Arguments {
    std::string site;
    std::string key;
    std::optional<unsigned> expires_in_days;
  };
  auto arguments = std::make_shared<Arguments>();
  command->add_option("SITE", arguments->site, "The site folder")->required();
  command->add_option("--key", arguments->key, "The secret key file")
      ->required()
      ->type_name("SECRET_KEY_FILE");
  // The reference points into the shared arguments, which the callback below keeps alive.
  add_expiry_option(*command, arguments->expires_in_days);
  command->callback([arguments, &exit_code] {
    const auto statement = tools::sign_site(utf8_to_path(arguments->site),
                                            utf8_to_path(arguments->key),
                                            arguments->expires_in_days);
    if (!statement) {
      std::fprintf(stderr, "sign failed: %s\n", statement.error().c_str());
      exit_code = 1;
      return;
    }
    std::string line = "signed manifest " + statement->manifest_sha256 + " with key " +
                       statement->key + ", sequence " + std::to_string(statement->sequence);
    // A statement without an expiry ends at the sequence, as in "signed manifest ab12 with key k1,
    // sequence 7".
    if (statement->expires) line += ", expires " + utc_time_text(*statement->expires);
    std::printf("%s\n", line.c_str());
    exit_code = 0;
  });
}

}  // namespace vantir::ctl
