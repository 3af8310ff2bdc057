// `vantirctl prune`: removes the objects that none of a site's recent releases needs.
#include <cstdio>
#include <memory>
#include <string>

#include "base/unicode.h"
#include "model/size_text.h"
#include "tools/prune.h"
#include "tools/vantirctl/commands.h"

namespace vantir::ctl {

namespace {

// Connects the prune subcommand to tools::prune_site. Parsing fills this struct, then the callback
// runs the command and stores its status in the caller's exit code: 1 with the reason on standard
// error, or 0 with the counts on standard output.
struct PruneArguments {
  std::string site;
  size_t keep = 3;
};

int run_prune_command(const PruneArguments& arguments) {
  auto pruned = tools::prune_site(utf8_to_path(arguments.site), arguments.keep);
  if (!pruned) {
    std::fprintf(stderr, "prune failed: %s\n", pruned.error().c_str());
    return 1;
  }
  std::printf("removed %zu objects (%s); kept %zu that the last %zu releases need\n",
              pruned->removed, format_size(pruned->removed_bytes).c_str(), pruned->kept,
              arguments.keep);
  return 0;
}

}  // namespace

void add_prune_command(CLI::App& app, int& exit_code) {
  // Shared because the options write into it and the callback reads it after this function has
  // returned; the callback's copy of the pointer keeps it alive as long as the command.
  auto arguments = std::make_shared<PruneArguments>();
  auto* command =
      app.add_subcommand("prune", "Remove the objects that none of the site's last releases needs");
  command->add_option("SITE", arguments->site, "The site folder")->required();
  command
      ->add_option("--keep", arguments->keep,
                   "How many of each platform's last releases keep their objects (the current "
                   "one and the one before it always do: a launcher may be in the middle of "
                   "its download)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1000}));
  command->callback([arguments, &exit_code] { exit_code = run_prune_command(*arguments); });
}

}  // namespace vantir::ctl
