// `vantirctl publish`: turns a game folder into a release on a site folder.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "tools/publish.h"
#include "tools/vantirctl/commands.h"

namespace vantir::ctl {

namespace {

// Turns the command line of the publish subcommand into tools::PublishOptions and runs
// tools::publish_release with them. Parsing fills this struct, and the command's callback then
// hands it to run_publish_command, which checks the language news, converts the paths from UTF-8
// and adds a progress display when standard output is a terminal. Rules between options, such as
// an expiry needing a signing key, are declared at registration, so a command line that breaks
// them fails before anything is published.
struct PublishArguments {
  std::string game_dir;
  std::string site;
  std::string version;
  std::string platform;
  std::string launch;
  std::string news;
  std::vector<std::string> news_languages;  // TAG=FILE
  std::vector<std::string> exec_globs;
  std::string launcher;
  std::string launcher_version;
  std::string sign_key;
  // Optional, so that no expiry at all differs from an expiry of 0 days.
  std::optional<unsigned> expires_in_days;
  std::vector<std::string> mirrors;
  // A flag of its own, because an empty mirror list only means that none were given and earlier
  // ones are kept.
  bool no_mirrors = false;
  int level = tools::kDefaultObjectLevel;
  bool preload = false;
  std::string live_at;
};

int run_publish_command(const PublishArguments& arguments) {
  tools::PublishOptions options;
  options.game_dir = utf8_to_path(arguments.game_dir);
  options.site = utf8_to_path(arguments.site);
  options.version = arguments.version;
  options.platform = arguments.platform;
  options.launch = arguments.launch;
  // An option left out is an empty string here; skipping it leaves the field at its default
  // instead of setting an empty path.
  if (!arguments.news.empty()) options.news_file = utf8_to_path(arguments.news);
  for (const std::string& given : arguments.news_languages) {
    // Only the first "=" splits, so the file name may contain more: "de=a=b.txt" gives tag "de"
    // and file "a=b.txt". Without any "=", substr takes the whole text as the tag, and the check
    // below refuses it by the npos test.
    const size_t equals = given.find('=');
    const std::string tag = given.substr(0, equals);
    // A language tag as the launcher matches it: letters, then regions or scripts after "_" or
    // "-" ("de", "pt_BR", "zh-Hans").
    const bool tag_ok =
        !tag.empty() && tag.size() <= 35 && std::isalpha(static_cast<unsigned char>(tag[0])) &&
        tag.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
            std::string::npos;
    // Refuses "de" (no "="), "=notes.txt" (no tag), "1de=notes.txt" (starts with a digit) and
    // "de=" (no file). This happens before publish_release is called, so a bad argument leaves the
    // site as it was.
    if (equals == std::string::npos || !tag_ok || equals + 1 == given.size()) {
      std::fprintf(stderr,
                   "publish failed: --news-lang takes TAG=FILE, such as de=notes.de.txt, not "
                   "\"%s\"\n",
                   given.c_str());
      return 1;
    }
    options.news_languages.emplace_back(tag, utf8_to_path(given.substr(equals + 1)));
  }
  options.exec_globs = arguments.exec_globs;
  if (!arguments.launcher.empty()) options.launcher_file = utf8_to_path(arguments.launcher);
  options.launcher_version = arguments.launcher_version;
  if (!arguments.sign_key.empty()) options.sign_key = utf8_to_path(arguments.sign_key);
  options.expires_in_days = arguments.expires_in_days;
  options.mirrors = arguments.mirrors;
  options.clear_mirrors = arguments.no_mirrors;
  options.level = arguments.level;
  options.preload = arguments.preload;
  options.live_at = arguments.live_at;
  // A live line on a terminal only: a pipe or a log gets the summary alone.
  const bool terminal = stdout_is_terminal();
  if (terminal) {
    // The two captured values live on between calls, which is why the lambda is mutable. `stage`
    // is a view, not a copy: the text behind a stage's name must outlive the call that reported
    // it. It starts empty, so the first named stage is drawn at once.
    options.progress = [drawn = std::chrono::steady_clock::time_point{},
                        stage = std::string_view{}](const tools::PublishProgress& now) mutable {
      const auto at = std::chrono::steady_clock::now();
      // Ten lines a second at most, and every stage's first and last.
      if (now.stage == stage && now.files_done < now.files &&
          at - drawn < std::chrono::milliseconds(100)) {
        // Leaves `drawn` alone, so the wait counts from the last line shown: within one stage,
        // updates at 0, 40 and 120 ms draw the first and the third.
        return;
      }
      drawn = at;
      stage = now.stage;
      std::string line = tools::progress_text(now);
      // One column short of the width, 79 of 80, so the line does not wrap: the carriage return
      // goes back only to the start of the current row, and a wrapped line would leave its upper
      // part behind.
      const size_t columns = terminal_columns() - 1;
      if (line.size() > columns) line.resize(columns);
      // Returns to the first column and erases the row before drawing, so a shorter line leaves no
      // rest of a longer one. There is no line end, hence the flush: buffered output would
      // otherwise not show in time.
      std::fputs(("\r\x1b[K" + line).c_str(), stdout);
      std::fflush(stdout);
    };
  }

  const auto published = tools::publish_release(options);
  // Clears the last progress line before either outcome is printed, so the summary or the error
  // starts on an empty row.
  if (terminal) std::fputs("\r\x1b[K", stdout);
  if (!published) {
    std::fprintf(stderr, "publish failed: %s\n", published.error().c_str());
    return 1;
  }
  std::printf("%s\n", tools::summary_text(*published).c_str());
  return 0;
}

}  // namespace

void add_publish_command(CLI::App& app, int& exit_code) {
  auto* command = app.add_subcommand(
      "publish",
      "Publish GAME_DIR as a release: copy its files into SITE/{platform}/ and write "
      "SITE/manifest.json (builds of other platforms stay)");
  // Shared because the options keep references to its fields and parsing happens after this
  // function has returned; the callback holds the copy that keeps it alive.
  auto arguments = std::make_shared<PublishArguments>();
  command->add_option("GAME_DIR", arguments->game_dir, "The game folder of the release")
      ->required();
  command->add_option("--site", arguments->site, "The site folder a web server serves")
      ->required()
      ->type_name("SITE");
  command->add_option("--version", arguments->version, "The game version")
      ->required()
      ->type_name("V");
  command->add_option("--platform", arguments->platform, "The build's platform (default: this one)")
      ->type_name("NAME");
  command
      ->add_option("--launch", arguments->launch,
                   "The game program, relative to GAME_DIR (default: the only program, or the "
                   "one published before)")
      ->type_name("RELPATH");
  command
      ->add_option("--news", arguments->news,
                   "The news: one line of FILE per entry (default: the news published before)")
      ->type_name("FILE");
  command
      ->add_option("--news-lang", arguments->news_languages,
                   "The news in another language, by language tag: one line of FILE per entry "
                   "(repeatable; launchers in that language show it instead of --news)")
      ->type_name("TAG=FILE");
  command
      ->add_option("--exec", arguments->exec_globs,
                   "Mark files matching GLOB as programs (files with execute permission always "
                   "are); a GLOB without \"/\" matches file names in any folder")
      ->type_name("GLOB");
  auto* launcher = command
                       ->add_option("--launcher", arguments->launcher,
                                    "Offer this launcher program for self-update")
                       ->type_name("FILE");
  auto* launcher_version = command
                               ->add_option("--launcher-version", arguments->launcher_version,
                                            "The version of the --launcher program")
                               ->type_name("V");
  // Needed in both directions: a launcher program without its version, or a version without a
  // program, is refused.
  launcher->needs(launcher_version);
  launcher_version->needs(launcher);
  auto* sign = command
                   ->add_option("--sign", arguments->sign_key,
                                "Sign the release with this secret key file (from vantirctl "
                                "keygen): writes SITE/signatures/{sha256 of manifest}.json")
                   ->type_name("SECRET_KEY_FILE");
  // The expiry is part of the signed statement, so without a key there is nothing to carry it.
  add_expiry_option(*command, arguments->expires_in_days)->needs(sign);
  // Both ends of the range are accepted. The default shown in the help is read from the struct at
  // this point, so the field must already hold it.
  command
      ->add_option("--level", arguments->level,
                   "zstd level of the compressed objects, chunks and patches the launcher "
                   "fetches instead of plain files (1 to 22; 0 publishes plain files only); "
                   "levels above 3 are spent only on bytes that compress; 19 for a final build "
                   "where time does not matter")
      ->check(CLI::Range(0, 22))
      ->capture_default_str();
  auto* mirror = command
                     ->add_option("--mirror", arguments->mirrors,
                                  "Another server holding the same files (a CDN), tried in order "
                                  "after the launcher's own; repeatable, kept for later releases "
                                  "until given again")
                     ->type_name("URL");
  // Giving new mirrors and removing them contradict each other, so the parser refuses both
  // together.
  command->add_flag("--no-mirrors", arguments->no_mirrors, "Remove the mirrors published before")
      ->excludes(mirror);
  auto* preload = command->add_flag(
      "--preload", arguments->preload,
      "Publish the release ahead of its day: its objects go onto the site and the current "
      "release stays current, naming it as the next one (launchers fetch it ahead); publish "
      "the same version again without --preload to make it current");
  // Needed in one direction only: --preload may be given without a time. The text is not checked
  // here but passed on as typed.
  command
      ->add_option("--live-at", arguments->live_at,
                   "With --preload: when the release goes live, in UTC (2027-01-10T18:00:00Z)")
      ->type_name("TIME")
      ->needs(preload);
  // Runs while main parses the command line, and only if this subcommand was chosen. `exit_code`
  // is captured by reference, so the caller's variable must outlive the app's parsing.
  command->callback([arguments, &exit_code] { exit_code = run_publish_command(*arguments); });
}

}  // namespace vantir::ctl
