// The player's language: the catalogs built into the program, which one is in use, and how a
// message or a number is written in it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.h"
#include "base/result.h"

namespace vantir {

struct Language {
  std::string_view tag;           // "de", "pt_BR", "zh_CN": the catalog's file name
  std::string_view own_name;      // the name in the language itself: "Deutsch", "日本語"
  char decimal_mark;              // '.' or ','
  int plural_count;               // how many plural forms its catalog has
  int (*plural)(uint64_t n);      // which of them a count takes
  std::string_view plural_forms;  // the catalog header that says the same
};

// Every language, English first.
std::span<const Language> languages();
const Language& english_language();
// The language with exactly this tag, or none.
const Language* find_language(std::string_view tag);

// The language a locale name asks for ("de_DE.UTF-8", "pt-BR", "zh_Hans_CN", "C"), or none.
// A language's plain catalog serves every region ("de_AT" is German); a regional catalog only
// its own region and the bare language ("pt_PT" is not Brazilian Portuguese, "zh_TW" not
// Simplified Chinese).
const Language* match_language(std::string_view locale_name);

// The first language of a list of locale names that matches one, else English.
const Language& first_matching_language(const std::vector<std::string>& names);

// The names the system gives in order of preference: on Linux the variables LANGUAGE (a list
// split at ":"), LC_ALL, LC_MESSAGES and LANG as gettext reads them, each only when set and
// not empty (LANGUAGE only while the locale is not "C"); on Windows the user's preferred UI
// languages.
std::vector<std::string> system_language_names(
    const std::function<std::optional<std::string>(const char*)>& getenv);
std::vector<std::string> system_language_names();

// The language the window speaks. Set on the main thread before drawing; English at first.
const Language& current_language();
void set_current_language(const Language& language);

// A fixed text in a language (the catalog's, else the English id).
std::string tr(std::string_view id);
std::string tr(const Language& language, std::string_view id);
// A message made into text in a language.
std::string render(const Message& message);
std::string render(const Language& language, const Message& message);
// The English text of a message (the catalogs' source).
std::string english(const Message& message);
// A text kept in English beside the message it came from, in the window's language. Code that
// sets only the English text leaves an older message behind; the comparison keeps that message
// from being shown in its place.
std::string shown_text(const std::string& english_text, const Message& message);

// A failure with its message: the English text for logs and tests, the message for the window.
Failure fail(Message message);

// A number with `decimals` decimals and the language's decimal mark, rounded half to even from
// the exact value; no grouping of thousands.
std::string format_decimal(const Language& language, double value, int decimals);

// A size in a language: binary units, one decimal, its decimal mark and its unit names
// ("142,0 MB", "142,0 Mo").
std::string format_size(const Language& language, uint64_t bytes);

// The plural rule its catalog's header gives ("nplurals=3; plural=..."); empty for English,
// which has no catalog.
std::string catalog_plural_forms(const Language& language);
// The translated ids of a catalog (plural ids as "one\x1fmany"), in no order.
std::vector<std::string> catalog_ids(const Language& language);

}  // namespace vantir
