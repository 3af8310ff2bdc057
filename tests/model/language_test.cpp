#include "model/language.h"

#include <gtest/gtest.h>

#include <map>

#include "model/launcher_state.h"
#include "model/size_text.h"

namespace vantir {
namespace {

const Language& language(std::string_view tag) {
  const Language* found = find_language(tag);
  EXPECT_NE(found, nullptr) << tag;
  return found ? *found : english_language();
}

// Counts choose each language's form (Russian and Polish have three, Japanese one); sizes take
// its decimal mark, unit and spaces (U+00A0 where it keeps a number with its unit).
TEST(Language, PluralAndNumberTable) {
  const uint64_t counts[] = {1, 2, 5, 21, 22, 25};
  struct Case {
    std::string_view tag;
    std::vector<std::string> removed;  // for each count
    std::string size;                  // 1.5 MB
    std::string figures;               // 1.5 MB of 1,234.5 MB
  };
  const Case cases[] = {
      {"en",
       {"Removed 1 game file from X.", "Removed 2 game files from X.",
        "Removed 5 game files from X.", "Removed 21 game files from X.",
        "Removed 22 game files from X.", "Removed 25 game files from X."},
       "1.5 MB",
       "1.5 / 1234.5 MB   0%"},
      {"de",
       {"1 Spieldatei aus X entfernt.", "2 Spieldateien aus X entfernt.",
        "5 Spieldateien aus X entfernt.", "21 Spieldateien aus X entfernt.",
        "22 Spieldateien aus X entfernt.", "25 Spieldateien aus X entfernt."},
       "1,5 MB",
       "1,5 / 1234,5 MB   0\u00a0%"},
      {"ru",
       {"Удалён 1 файл игры из X.", "Удалено 2 файла игры из X.", "Удалено 5 файлов игры из X.",
        "Удалён 21 файл игры из X.", "Удалено 22 файла игры из X.", "Удалено 25 файлов игры из X."},
       "1,5\u00a0МБ",
       "1,5 / 1234,5\u00a0МБ   0\u00a0%"},
      {"pl",
       {"Usunięto 1 plik gry z X.", "Usunięto 2 pliki gry z X.", "Usunięto 5 plików gry z X.",
        "Usunięto 21 plików gry z X.", "Usunięto 22 pliki gry z X.", "Usunięto 25 plików gry z X."},
       "1,5 MB",
       "1,5 / 1234,5 MB   0%"},
      {"ja",
       {"X からゲームファイルを 1 個削除しました。", "X からゲームファイルを 2 個削除しました。",
        "X からゲームファイルを 5 個削除しました。", "X からゲームファイルを 21 個削除しました。",
        "X からゲームファイルを 22 個削除しました。", "X からゲームファイルを 25 個削除しました。"},
       "1.5 MB",
       "1.5 / 1234.5 MB   0%"},
  };
  constexpr uint64_t kOneAndAHalf = 1'572'864;                 // 1.5 MB
  constexpr uint64_t kThousands = 1234 * 1'048'576 + 524'288;  // 1,234.5 MB
  for (const Case& c : cases) {
    const Language& lang = language(c.tag);
    for (size_t i = 0; i < std::size(counts); ++i) {
      const Message removed =
          msg_plural("Removed {count} game file from {path}.",
                     "Removed {count} game files from {path}.", "count", counts[i])
              .text("path", "X");
      EXPECT_EQ(render(lang, removed), c.removed[i]) << c.tag << " " << counts[i];
    }
    EXPECT_EQ(format_size(lang, kOneAndAHalf), c.size) << c.tag;
    EXPECT_EQ(format_download_progress(lang, kOneAndAHalf, kThousands), c.figures) << c.tag;
  }
}

// The catalog's header and the rule the launcher applies say the same, and every catalog
// translates every message the English text has.
TEST(Language, CatalogsMatchTheirPluralRulesAndEachOther) {
  const size_t messages = catalog_ids(language("de")).size();
  EXPECT_GT(messages, 100u);
  for (const Language& lang : languages()) {
    if (&lang == &english_language()) continue;
    EXPECT_EQ(catalog_plural_forms(lang), lang.plural_forms) << lang.tag;
    EXPECT_EQ(catalog_ids(lang).size(), messages) << lang.tag;
    for (uint64_t n = 0; n < 200; ++n) EXPECT_LT(lang.plural(n), lang.plural_count) << lang.tag;
  }
  EXPECT_EQ(catalog_plural_forms(english_language()), "");
}

TEST(Language, MessagesKeepTheirEnglishTextAndUnknownPlaceholders) {
  const Message ready = msg("Vantir Online {version} is ready.").text("version", "0.2.1");
  EXPECT_EQ(english(ready), "Vantir Online 0.2.1 is ready.");
  EXPECT_EQ(render(language("de"), ready), "Vantir Online 0.2.1 ist bereit.");
  // A text no catalog knows stays as it is, and so does a placeholder no argument fills.
  EXPECT_EQ(render(language("fr"), msg("Not in any catalog {x}")), "Not in any catalog {x}");
  EXPECT_EQ(tr(language("fr"), ""), "");

  // The window shows the message only while the English text beside it still says the same.
  LauncherState state;
  set_status(state, ready);
  set_current_language(language("ru"));
  EXPECT_EQ(shown_status(state), "Vantir Online 0.2.1 готова к игре.");
  state.status = "Something else";
  EXPECT_EQ(shown_status(state), "Something else");

  // The studio's news in the player's language, by any tag that names it, else the plain news.
  state.patch_notes = {"Fixed: a bug"};
  state.news_by_language = {{"de", {"Behoben"}}, {"ru-RU", {"Исправлено"}}};
  EXPECT_EQ(shown_patch_notes(state), std::vector<std::string>{"Исправлено"});
  set_current_language(language("fr"));
  EXPECT_EQ(shown_patch_notes(state), std::vector<std::string>{"Fixed: a bug"});
  set_current_language(english_language());
}

// The system's names in gettext's order, then matched by language and region.
TEST(Language, ChoiceFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, std::string_view> cases[] = {
      {{}, "en"},
      {{{"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANG", "de_AT@euro"}}, "de"},
      {{{"LANG", "C"}}, "en"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LANG", "en_GB.UTF-8"}}, "en"},
      {{{"LANG", "fr_CA.UTF-8"}}, "fr"},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt_BR"},
      {{{"LANG", "pt"}}, "pt_BR"},
      // Brazilian Portuguese is not served for Portugal; no European Portuguese catalog.
      {{{"LANG", "pt_PT.UTF-8"}}, "en"},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh_CN"},
      {{{"LANG", "zh_SG.UTF-8"}}, "zh_CN"},
      {{{"LANG", "zh_TW.UTF-8"}}, "en"},
      {{{"LANG", "zh_HK.UTF-8"}}, "en"},
      {{{"LANG", "ja_JP.eucJP"}}, "ja"},
      {{{"LANG", "ko_KR.UTF-8"}}, "ko"},
      {{{"LANG", "sr_RS@latin"}}, "en"},
      {{{"LANG", ""}, {"LC_MESSAGES", "pl_PL.UTF-8"}}, "pl"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "pl_PL.UTF-8"}}, "pl"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "pl_PL"}, {"LC_ALL", "ru_RU.UTF-8"}}, "ru"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "ja:de"}}, "ja"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "zh_TW:pt_PT:tr"}}, "tr"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en_US:de"}}, "en"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "::es::"}}, "es"},
      // gettext ignores LANGUAGE in the C locale.
      {{{"LANG", "C"}, {"LANGUAGE", "ja"}}, "en"},
      {{{"LANGUAGE", "ja"}}, "en"},
  };
  for (const auto& [env, expected] : cases) {
    const auto names = system_language_names([&](const char* name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    });
    std::string described;
    for (const auto& [name, value] : env) described += name + "=" + value + " ";
    EXPECT_EQ(first_matching_language(names).tag, expected) << described;
  }
  // The names Windows gives (GetUserPreferredUILanguages) and a settings value.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"de-DE", "de"}, {"zh-Hans-CN", "zh_CN"}, {"zh-CN", "zh_CN"}, {"ko-KR", "ko"},
      {"tr", "tr"},    {"es-419", "es"},
  };
  for (const auto& [name, tag] : names) {
    const Language* found = match_language(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->tag, tag) << name;
  }
  for (std::string_view name : {"zh-Hant-TW", "zh-TW", "pt-PT", "x", ""}) {
    EXPECT_EQ(match_language(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace vantir
