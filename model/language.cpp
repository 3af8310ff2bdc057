// The built-in catalogs (compiled .mo files, locale/CMakeLists.txt) and the language in use.
#include "model/language.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_map>


#ifdef _WIN32
#include <windows.h>
#endif

namespace vantir::assets {
// Turns message ids into text in one of eleven languages, each a row of a fixed table with its
// decimal mark and plural rule. The built-in catalogs are parsed once into maps kept at the same
// index as their row, so a Language handed around must be a reference into that table. Rendering
// takes a form from the catalog, falls back to the English id, then fills the {name} placeholders.
// On a separate path, locale names from the system are reduced to a row, and an atomic pointer
// holds the one in use.
std::span<const uint8_t> catalog_de();
std::span<const uint8_t> catalog_fr();
std::span<const uint8_t> catalog_es();
std::span<const uint8_t> catalog_pt_BR();
std::span<const uint8_t> catalog_ru();
std::span<const uint8_t> catalog_pl();
std::span<const uint8_t> catalog_tr();
std::span<const uint8_t> catalog_zh_CN();
std::span<const uint8_t> catalog_ja();
std::span<const uint8_t> catalog_ko();
}  // namespace vantir::assets

namespace vantir {
namespace {

int plural_one_other(uint64_t n) {
  return n != 1 ? 1 : 0;
}
// Zero is singular here, unlike in plural_one_other: 0 and 1 take form 0, 2 takes form 1.
int plural_french(uint64_t n) {
  return n > 1 ? 1 : 0;
}
int plural_none(uint64_t) {
  return 0;
}
// Form 0 for 1, 21 and 101 but not 11; form 1 for 2 to 4, 22 and 104 but not 12 to 14; form 2 for
// the rest, such as 0, 5, 11 and 112.
int plural_russian(uint64_t n) {
  if (n % 10 == 1 && n % 100 != 11) return 0;
  if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 10 || n % 100 >= 20)) return 1;
  return 2;
}
// Differs from the Russian rule only in form 0, which is for exactly 1: 21 takes form 2 here,
// while 22 still takes form 1.
int plural_polish(uint64_t n) {
  if (n == 1) return 0;
  if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 10 || n % 100 >= 20)) return 1;
  return 2;
}

// Each of these strings must state the same rule as the function beside it in kLanguages, since
// the function's result indexes the forms a catalog was written with.
constexpr std::string_view kOneOther = "nplurals=2; plural=(n != 1);";
constexpr std::string_view kFrench = "nplurals=2; plural=(n > 1);";
constexpr std::string_view kNone = "nplurals=1; plural=0;";
constexpr std::string_view kRussian =
    "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || "
    "n%100>=20) ? 1 : 2);";
constexpr std::string_view kPolish =
    "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);";

// English must stay at index 0: english_language and the initial g_current both take that row. A
// new row also needs its branch in catalog_bytes, or its catalog reads as empty and its texts come
// out in English.
constexpr std::array<Language, 11> kLanguages{{
    {"en", "English", '.', 2, plural_one_other, kOneOther},
    {"de", "Deutsch", ',', 2, plural_one_other, kOneOther},
    {"fr", "Fran\u00e7ais", ',', 2, plural_french, kFrench},
    {"es", "Espa\u00f1ol", ',', 2, plural_one_other, kOneOther},
    {"pt_BR", "Portugu\u00eas (Brasil)", ',', 2, plural_french, kFrench},
    {"ru", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439", ',', 3, plural_russian, kRussian},
    {"pl", "Polski", ',', 3, plural_polish, kPolish},
    {"tr", "T\u00fcrk\u00e7e", ',', 2, plural_one_other, kOneOther},
    {"zh_CN", "\u7b80\u4f53\u4e2d\u6587", '.', 1, plural_none, kNone},
    {"ja", "\u65e5\u672c\u8a9e", '.', 1, plural_none, kNone},
    {"ko", "\ud55c\uad6d\uc5b4", '.', 1, plural_none, kNone},
}};

std::span<const uint8_t> catalog_bytes(std::string_view tag) {
  if (tag == "de") return assets::catalog_de();
  if (tag == "fr") return assets::catalog_fr();
  if (tag == "es") return assets::catalog_es();
  if (tag == "pt_BR") return assets::catalog_pt_BR();
  if (tag == "ru") return assets::catalog_ru();
  if (tag == "pl") return assets::catalog_pl();
  if (tag == "tr") return assets::catalog_tr();
  if (tag == "zh_CN") return assets::catalog_zh_CN();
  if (tag == "ja") return assets::catalog_ja();
  if (tag == "ko") return assets::catalog_ko();
  return {};
}

// A compiled catalog: msgid (plural ids joined by a NUL, as in the file) to its forms.
using Catalog = std::unordered_map<std::string, std::vector<std::string>>;

// The result has at least one part, since empty text gives one empty string. When find returns
// npos, end - start is still a huge count, which substr cuts to the rest of the text.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\0', start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The .mo format: a header of 32-bit words, then two tables of (length, offset) pairs. The
// bytes are our own build's, so a malformed file is a build fault; it reads as empty.
Catalog read_mo(std::span<const uint8_t> mo) {
  Catalog catalog;
  // Reads four bytes at any alignment through memcpy, and gives nothing when they would run past
  // the end.
  const auto word = [&](size_t at, bool swap) -> std::optional<uint32_t> {
    if (at + 4 > mo.size()) return std::nullopt;
    uint32_t value;
    std::memcpy(&value, mo.data() + at, 4);
    if (swap) value = __builtin_bswap32(value);
    return value;
  };
  const auto magic = word(0, false);
  if (!magic) return catalog;
  // The magic number tells the byte order: 0xde120495 is 0x950412de with its bytes reversed, so
  // every later word of such a file has to be swapped too.
  const bool swap = *magic == 0xde120495u;
  if (!swap && *magic != 0x950412deu) return catalog;
  const auto count = word(8, swap), originals = word(12, swap), translations = word(16, swap);
  if (!count || !originals || !translations) return catalog;
  // An entry takes 8 bytes, the length and then the offset: with a table at 28, entry 2 has its
  // length at 44 and its offset at 48. The sums are made in 64 bits so that large words from the
  // file cannot wrap round and pass the bounds check.
  const auto string_at = [&](uint32_t table, uint32_t i) -> std::optional<std::string_view> {
    const auto length = word(table + 8ull * i, swap), offset = word(table + 8ull * i + 4, swap);
    if (!length || !offset || uint64_t{*offset} + *length > mo.size()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(mo.data()) + *offset, *length);
  };
  for (uint32_t i = 0; i < *count; ++i) {
    const auto id = string_at(*originals, i), text = string_at(*translations, i);
    if (!id || !text) continue;  // the empty id is the header
    // The header is stored as well, under the empty id, where catalog_plural_forms looks for it.
    // If an id occurs twice, emplace keeps the first.
    catalog.emplace(std::string(*id), split_nul(*text));
  }
  return catalog;
}

// The index comes from the address of the argument, so it must be an element of kLanguages and not
// a copy. The first call parses the catalogs of all languages, and the English one stays empty
// because catalog_bytes has no bytes for it.
const Catalog& catalog_of(const Language& language) {
  // Read once, on first use, from any thread.
  static const std::array<Catalog, kLanguages.size()> catalogs = [] {
    std::array<Catalog, kLanguages.size()> all;
    for (size_t i = 0; i < kLanguages.size(); ++i)
      all[i] = read_mo(catalog_bytes(kLanguages[i].tag));
    return all;
  }();
  return catalogs.at(static_cast<size_t>(&language - kLanguages.data()));
}

// Holds only an address, so the row it points to must outlive its use; rows of kLanguages last as
// long as the program.
std::atomic<const Language*> g_current{&kLanguages[0]};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string format_count(uint64_t n) {
  // The largest uint64_t has 20 digits, so 24 bytes are enough. to_chars writes no closing NUL,
  // which is why the string is built from the end pointer.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  return std::string(buffer, end);
}

// Goes through the text once and never rescans what it inserted, so braces inside an argument's
// value stay as they are. With "{n} files" and a count n of 3 it gives "3 files".
std::string fill(const Language& language, std::string_view text, const Message& message) {
  std::string out;
  out.reserve(text.size() + 32);
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('{', i);
    const size_t close = open == std::string_view::npos ? open : text.find('}', open);
    // An opening brace with no closing one ends the search; the append after the loop copies the
    // remainder unchanged.
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const MessageArg* arg = nullptr;
    for (const MessageArg& candidate : message.args) {
      // There is no break, so the last argument wins if two share a name.
      if (candidate.name == name) arg = &candidate;
    }
    if (!arg) {
      // A placeholder without an argument stays visible, braces included.
      out.append(text.substr(open, close - open + 1));
    } else if (arg->kind == MessageArg::Kind::Text) {
      out += arg->text;
    } else if (arg->kind == MessageArg::Kind::Count) {
      out += format_count(arg->number);
    } else {
      out += format_size(language, arg->number);
    }
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::span<const Language> languages() {
  return kLanguages;
}
const Language& english_language() {
  return kLanguages[0];
}

// The comparison is exact and case-sensitive: "pt_BR" is found, "pt_br" and "de_DE" are not.
// Locale names belong in match_language.
const Language* find_language(std::string_view tag) {
  for (const Language& language : kLanguages) {
    if (language.tag == tag) return &language;
  }
  return nullptr;
}

const Language* match_language(std::string_view name) {
  // "ll_CC.encoding@modifier", or the Windows and BCP 47 "ll-Script-CC".
  name = name.substr(0, name.find_first_of(".@"));
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = name.find_first_of("_-", start);
    parts.push_back(std::string(name.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string lang = lower_ascii(parts.front());
  // Language codes have two or three letters, so "C" and "POSIX" give no match here;
  // first_matching_language handles them itself.
  if (lang.size() < 2 || lang.size() > 3) return nullptr;
  std::string region, script;
  for (size_t i = 1; i < parts.size(); ++i) {
    // Subtags are told apart by length alone: four characters are a script ("Hans"), two or three
    // a region ("BR", "419"). Other lengths are ignored.
    if (parts[i].size() == 4) script = lower_ascii(parts[i]);
    if (parts[i].size() == 2 || parts[i].size() == 3) region = lower_ascii(parts[i]);
  }
  for (const Language& language : kLanguages) {
    const std::string tag = lower_ascii(language.tag);
    const size_t cut = tag.find('_');
    if (tag.substr(0, cut) != lang) continue;
    // A tag without a region serves every region, so "de_AT" returns German at this point. Only
    // pt_BR and zh_CN go on to the checks below.
    if (cut == std::string::npos) return &language;
    const std::string own_region = tag.substr(cut + 1);
    if (region == own_region) return &language;
    // Chinese is written in two scripts; Simplified serves only where it is the script.
    if (lang == "zh") {
      // "zh", "zh_SG" and "zh_Hans" reach Simplified Chinese through this test, while "zh_TW" and
      // "zh_Hant" do not.
      if (script == "hans" || (script.empty() && (region.empty() || region == "sg")))
        return &language;
      continue;
    }
    if (region.empty() && script.empty()) return &language;
  }
  return nullptr;
}

const Language& first_matching_language(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (const Language* language = match_language(name)) return *language;
    // "en_GB" or "C": the player asked for English, which no later name overrides.
    const std::string lang = lower_ascii(name.substr(0, name.find_first_of("_-.@")));
    if (lang == "en" || lang == "c" || lang == "posix") return english_language();
  }
  return english_language();
}

std::vector<std::string> system_language_names(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  std::vector<std::string> names;
  std::string locale;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = getenv(variable);
    if (value && !value->empty()) {
      locale = *value;
      break;
    }
  }
  // gettext ignores LANGUAGE in the "C" locale: a program run with LANG=C stays English.
  const auto list = getenv("LANGUAGE");
  // LANGUAGE counts only when one of the three variables gave a locale. With LANG=de_DE.UTF-8 and
  // LANGUAGE=fr:de the result is fr, de, de_DE.UTF-8, the locale coming last as the fallback.
  if (list && !list->empty() && !locale.empty() && locale != "C" && locale != "POSIX") {
    size_t start = 0;
    while (start <= list->size()) {
      const size_t end = list->find(':', start);
      const std::string part = list->substr(start, end - start);
      if (!part.empty()) names.push_back(part);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (!locale.empty()) names.push_back(locale);
  return names;
}

std::vector<std::string> system_language_names() {
#ifdef _WIN32
  std::vector<std::string> names;
  ULONG count = 0, size = 0;
  // The first call, without a buffer, only asks for the size in wide characters; the second fills
  // the buffer.
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0)
    return names;
  std::wstring buffer(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) return names;
  // A list of names each ended by a NUL, the list by one more.
  for (const wchar_t* name = buffer.c_str(); *name; name += std::wcslen(name) + 1) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
    // Passing -1 makes the length include the closing NUL, so 1 means an empty name and 0 a failed
    // conversion. The pop_back below removes that NUL from the string.
    if (length <= 1) continue;
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8.data(), length, nullptr, nullptr);
    utf8.pop_back();
    names.push_back(std::move(utf8));
  }
  return names;
#else
  return system_language_names([](const char* variable) -> std::optional<std::string> {
    const char* value = std::getenv(variable);
    if (!value) return std::nullopt;
    return std::string(value);
  });
#endif
}

const Language& current_language() {
  return *g_current.load();
}
void set_current_language(const Language& language) {
  g_current.store(&language);
}

std::string tr(std::string_view id) {
  return tr(current_language(), id);
}

std::string tr(const Language& language, std::string_view id) {
  // Without this check an empty id would find the catalog's header and return it as a text.
  if (id.empty()) return {};
  const Catalog& catalog = catalog_of(language);
  const auto found = catalog.find(std::string(id));
  if (found == catalog.end() || found->second.empty() || found->second.front().empty())
    return std::string(id);
  return found->second.front();
}

std::string render(const Message& message) {
  return render(current_language(), message);
}

std::string render(const Language& language, const Message& message) {
  if (message.plural.empty()) return fill(language, tr(language, message.id), message);
  // The first Count argument chooses the plural form, whatever its name. With none, n stays 0.
  uint64_t n = 0;
  for (const MessageArg& arg : message.args) {
    if (arg.kind == MessageArg::Kind::Count) {
      n = arg.number;
      break;
    }
  }
  const Catalog& catalog = catalog_of(language);
  std::string key = message.id;
  // The key must match the catalog's plural id byte for byte: singular, NUL, plural. Appending the
  // NUL as a char keeps it; a "\0" literal would append nothing.
  key += '\0';
  key += message.plural;
  const auto found = catalog.find(key);
  const size_t form = static_cast<size_t>(language.plural(n));
  // A missing or empty form falls back to the English source texts, so the English rule, n == 1,
  // chooses between them and not the language's own.
  if (found == catalog.end() || form >= found->second.size() || found->second[form].empty()) {
    return fill(language, n == 1 ? message.id : message.plural, message);
  }
  return fill(language, found->second[form], message);
}

std::string english(const Message& message) {
  return render(english_language(), message);
}

std::string shown_text(const std::string& english_text, const Message& message) {
  // Comparing costs a full English rendering on each call, and a second rendering follows when the
  // texts agree.
  if (message.empty() || english(message) != english_text) return english_text;
  return render(message);
}

Failure fail(Message message) {
  // The English text has to be made before the message is moved into the Failure.
  std::string text = english(message);
  return Failure{std::move(text), std::move(message)};
}

std::string format_decimal(const Language& language, double value, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  std::string text(buffer, result.ptr);
  // to_chars ignores the C locale and writes ".", so the mark is replaced afterwards. With zero
  // decimals there is no point to replace.
  if (language.decimal_mark != '.') {
    const size_t dot = text.find('.');
    if (dot != std::string::npos) text[dot] = language.decimal_mark;
  }
  return text;
}

std::string catalog_plural_forms(const Language& language) {
  const Catalog& catalog = catalog_of(language);
  const auto header = catalog.find(std::string());
  if (header == catalog.end() || header->second.empty()) return {};
  const std::string& text = header->second.front();
  constexpr std::string_view kField = "Plural-Forms: ";
  const size_t at = text.find(kField);
  if (at == std::string::npos) return {};
  const size_t begin = at + kField.size();
  // If the field is the header's last line and has no newline, the count is huge and substr stops
  // at the end of the text.
  return text.substr(begin, text.find('\n', begin) - begin);
}

std::vector<std::string> catalog_ids(const Language& language) {
  std::vector<std::string> ids;
  for (const auto& [id, forms] : catalog_of(language)) {
    if (id.empty()) continue;
    std::string shown = id;
    const size_t nul = shown.find('\0');
    // The NUL inside a plural id becomes the separator 0x1f, so these strings cannot be used as
    // catalog keys as they stand.
    if (nul != std::string::npos) shown[nul] = '\x1f';
    ids.push_back(std::move(shown));
  }
  return ids;
}

// 148897792 bytes are 142.0 MB; 1610612736 bytes are 1536 MB, so they pass the 1024 limit and show
// as 1.5 GB. The number is formatted first and goes in as text, so fill does not come back here
// for it.
std::string format_size(const Language& language, uint64_t bytes) {
  constexpr double kBytesPerMb = 1048576.0;
  const double mb = static_cast<double>(bytes) / kBytesPerMb;
  // The unit and its space are the catalog's: "142,0 Mo", "142,0 МБ".
  if (mb >= 1024.0) {
    return render(language,
                  msg("{value} GB").text("value", format_decimal(language, mb / 1024.0, 1)));
  }
  return render(language, msg("{value} MB").text("value", format_decimal(language, mb, 1)));
}

}  // namespace vantir
