// Every message of every catalog laid out where the window shows it, with the real fonts (and
// the system's for Chinese, Japanese and Korean), at the longest arguments the window takes: a
// one-line place must hold its text, a button its label (shrunk at most to 60 %), and a wrapped
// place may cut a text to its rows only where the English one is cut too.
#include <gtest/gtest.h>
#include <imgui.h>

#include <set>
#include <string>
#include <vector>

#include "app/appearance.h"
#include "base/message.h"
#include "model/language.h"
#include "model/size_text.h"
#include "model/transfer_rate.h"
#include "ui/paint.h"
#include "ui/text_layout.h"

namespace vantir {
namespace {

// These extremes feed with_arguments, whose messages fill the table in places; the tests then
// measure them with the window's own layout code. Raising a limit in the window means raising it
// here, or the widths stay proven only for shorter texts.
const std::string kVersion(40, '9');                       // the longest version shown
// 196 letters and the four of ".pck" make the 200.
const std::string kPath = std::string(196, 'd') + ".pck";  // a 200-character path
constexpr uint64_t kBytes = 9'999'999'999;                 // a 10-digit size
const std::string kError = "Permission denied (os error 13)";

// The arguments every message may name, at their longest.
Message with_arguments(std::string id, std::string plural = {}) {
  // Each message gets the whole set of arguments, whether its text names them or not, so the lists
  // below need only ids. A message that names a new argument needs it added here, at its longest.
  // An empty plural makes an ordinary message without a count form.
  return Message{std::move(id), std::move(plural), {}}
      .count("count", 1'000'000'000)
      .count("done", 1'000'000'000)
      .count("more", 1'000'000'000)
      .count("minutes", 55)
      .count("hours", 99)
      .size("size", kBytes)
      .size("free", kBytes)
      .text("version", kVersion)
      .text("path", kPath)
      .text("files", kPath)
      .text("error", kError)
      .text("reason", kError)
      .text("seconds", "120")
      .text("status", "503")
      .text("typed", "2.5 MB")
      .text("percent", "100")
      .text("value", "9999.9");
}

// One spot in the window and the texts that can appear there. Width is in layout units at scale 1,
// the scale the suite sets its fonts up with. A text shown in two spots belongs in both, as
// "Paused" does: its font and room differ there.
struct Place {
  const char* name;
  FontSpec font;
  float width;  // room on a row
  int rows;     // rows it may take; 1 with kNoWrap layouts
  std::vector<Message> texts;
};

std::vector<Message> ids(std::initializer_list<const char*> list) {
  std::vector<Message> out;
  for (const char* id : list) out.push_back(with_arguments(id));
  return out;
}

// Each pair is the singular and the plural id of one message. Both come with the count of
// 1,000,000,000 from with_arguments, so the form for one file is not laid out for that language.
std::vector<Message> plurals(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<Message> out;
  for (const auto& [one, many] : list) out.push_back(with_arguments(one, many));
  return out;
}

void append(std::vector<Message>& to, std::vector<Message> more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Where each message is shown, and how much room it has there (ui/main_view.cpp,
// ui/install_panel.cpp, ui/overlays.cpp, ui/patch_notes.cpp).
std::vector<Place> places() {
  // These texts may carry the 200-character path or the 40-digit version, so some can overflow
  // three rows in English too; the fit test then lets the translations overflow as well.
  std::vector<Message> failures =
      ids({"Cannot start the game: {error}", "Cannot reach the update server: {error}",
           "Not enough free space: the update needs {size}, {free} is free.",
           "cannot create {path}: {error}", "cannot save the install location: {error}",
           "Vantir Online is not installed.",
           "Bad update information: the launcher's release keys are damaged ({error})",
           "Bad update information: the release is not signed ({error})",
           "Bad update information: {error}",
           "Vantir Online {version} is damaged ({path}) and only the update server can repair it. "
           "{error}",
           "Unsafe path in update: {path}", "Update failed unexpectedly: {error}",
           "Update failed unexpectedly.", "Cannot start the update: {error}",
           "Vantir Online is running. Close the game, then press Retry to update it.",
           "Another update of Vantir Online is still running. Press Retry in a moment."});
  append(failures,
         plurals({{"Vantir Online {version} is damaged ({path} and {count} more file) and only the "
                   "update server can repair it. {error}",
                   "Vantir Online {version} is damaged ({path} and {count} more files) and only "
                   "the update server can repair it. {error}"}}));
  // Kept apart from ready_status because these share their row with the rate, which leaves them
  // 448 of its 688 units.
  std::vector<Message> one_line_status =
      ids({"Checking for updates\u2026", "Paused", "Checking files\u2026 {done}/{count}",
           "Trying another server\u2026", "Updating the launcher to {version}\u2026"});
  append(one_line_status,
         plurals({{"Downloading {count} file\u2026", "Downloading {count} files\u2026"}}));
  std::vector<Message> ready_status =
      ids({"Vantir Online {version} is ready.", "Vantir Online is not completely installed.",
           "Vantir Online {version} is installed.",
           "Every file is intact. Vantir Online {version} is ready."});
  append(ready_status, plurals({{"Repaired {count} file. Vantir Online {version} is ready.",
                                 "Repaired {count} files. Vantir Online {version} is ready."}}));
  // A one-row status cuts a long path with "…" by design; the words around it must fit.
  one_line_status.push_back(msg("Downloading {path}\u2026").text("path", "VantirOnline.pck"));
  // A short file name replaces the 200-character path of with_arguments on purpose. With the long
  // path the English text would overflow the row too, and the fit test would then excuse every
  // translation, however long its words.
  one_line_status.push_back(msg("Copying {path}\u2026").text("path", "VantirOnline.pck"));
  append(one_line_status,
         ids({"Connection lost; retrying in {seconds} s\u2026",
              "The connection is too slow; retrying in {seconds} s\u2026",
              "The update server is busy (status {status}); retrying in {seconds} s\u2026",
              "The update server stopped answering; retrying in {seconds} s\u2026",
              "Cannot connect to the update server; retrying in {seconds} s\u2026"}));
  // The four ways a download falls back to another form of the file. They name a path on a one-row
  // line, so they too get the short file name.
  for (const char* fallback :
       {"{path}: the chunks cannot be used ({error}); downloading the compressed file\u2026",
        "{path}: the chunks cannot be used ({error}); downloading the whole file\u2026",
        "{path}: the compressed copy cannot be used ({error}); downloading the whole file\u2026",
        "{path}: the patch cannot be used ({error}); downloading the compressed file\u2026"}) {
    // Built with msg rather than with_arguments, so these two are the only arguments: a text here
    // that names a third one needs it added to this chain.
    one_line_status.push_back(
        msg(fallback).text("path", "VantirOnline.pck").text("error", "HTTP 404"));
  }
  // The long path also stands in for the list of kept files, hence the seven rows this place is
  // given below.
  std::vector<Message> uninstall_outcome = plurals(
      {{"Removed {count} game file from {path}.", "Removed {count} game files from {path}."},
       {"Kept {count} file you added: {files} and {more} more.",
        "Kept {count} files you added: {files} and {more} more."},
       {"Kept {count} file you added: {files}.", "Kept {count} files you added: {files}."}});
  append(uninstall_outcome,
         ids({"Cannot uninstall: {error}", "Vantir Online is not installed for this user."}));
  // Widths written as a subtraction are a full row less what stands beside the text: 688 - 240 =
  // 448 for the status line, 688 - 260 = 428 for the download heading. The last test holds the
  // rate to that 240 and the figures to that 260, so a change to either number must be made in
  // both places. The speed limit row comes to 404 - 180 = 224 in the same way.
  return {
      {"failed status", body_font(14), 552, 3, failures},
      {"install prompt", body_font(15), 688, 2, ids({"Vantir Online needs {size} of free space."})},
      // The rate and time left sit at the right of the same row.
      {"status line", body_font(14), 688 - 240, 1, one_line_status},
      // Ready shows no rate: the whole row.
      {"ready status", body_font(14), 688, 1, ready_status},
      {"heading", title_font(17), 560, 1,
       ids({"Checking for updates", "Ready to play", "Update failed", "Restarting the launcher",
            "Choose where to install", "Repairing", "Could not start the game"})},
      // Beside the download figures, which end at the bar's right end.
      {"download heading", title_font(17), 688 - 260, 1,
       ids({"Downloading update", "Installing", "Paused"})},
      // Beside the Ready heading, where a download's figures stand.
      {"pre-load line", body_font(13), 688 - 260, 1, ids({"Pre-loading {version} \u00b7 {percent} %"})},
      {"notice", body_font(12), 290, 3,
       ids({"Launcher update skipped: move Vantir Online to your Applications folder and open it "
            "from there.",
            "Could not check for updates; you can play the version you have ({version}).",
            "Launcher update skipped: {reason}"})},
      {"tagline", body_font(16), 600, 1, ids({"Forge your legend in the shattered realms"})},
      {"panel heading", title_font(18), 300, 1, ids({"Patch Notes", "Install Location"})},
      {"news placeholder", body_font(15), 350, 2,
       ids({"Fetching the latest news\u2026", "No news yet."})},
      {"news version", body_font(13.5f), 200, 1, ids({"Version {version}"})},
      {"install panel", body_font(14.5f), 460, 1,
       ids({"The game will be installed in this folder:"})},
      {"folder check", body_font(14), 460, 2,
       ids({"Enter a full folder path, for example {path}.",
            "That drive is not available. Choose another folder.",
            "{path} is a file, not a folder. Choose another folder.",
            "You can't write to {path}. Choose a folder you own, for example on another drive.",
            "Not enough free space: the game needs {size}, only {free} free.",
            "This folder is not empty: the game's files will be added to it.", "Needs {size}",
            "{size} free on this drive"})},
      {"shortcut boxes", body_font(15), 460 - 30, 1,
       ids({"Create a desktop shortcut", "Create a Start Menu shortcut", "Create a menu entry"})},
      {"menu", body_font(15.5f), 270 - 40, 1,
       ids({"Verify and repair files", "Open game folder", "Open log folder", "Uninstall\u2026"})},
      {"menu detail", body_font(13.5f), 80, 1, ids({"Off", "{value} MB/s"})},
      {"dialog heading", title_font(18), 404, 1,
       ids({"Download Speed Limit", "Uninstall Vantir Online", "Vantir Online Uninstalled",
            "Uninstall Failed", "Language"})},
      {"speed limit prompt", body_font(14.5f), 404, 2,
       ids({"Hold downloads below a speed to leave room for everything else on the network."})},
      // The label, its box before it and the field with its unit after it share the row.
      {"speed limit row", body_font(15), 404 - 28 - 12 - 90 - 10 - 40, 1,
       ids({"Limit download speed to", "MB/s"})},
      {"speed limit refusal", body_font(14), 404, 2,
       ids({"Type a speed in MB/s, for example 5 or 2.5.",
            "\"{typed}\" is not a speed: type MB/s as a number, for example 5 or 2.5.",
            "A speed limit must be more than 0 MB/s.",
            "That speed is too large to be a limit; turn the limit off instead.",
            "The limit holds until the launcher closes, but cannot be kept: {error}"})},
      {"uninstall dialog", body_font(14.5f), 464, 1,
       ids({"The game's files will be removed from this folder:"})},
      {"uninstall note", body_font(14.5f), 464, 3,
       ids({"Files you added to it yourself, such as saves, screenshots and mods, stay where "
            "they are."})},
      {"uninstall progress", body_font(15), 464, 1, ids({"Removing the game's files\u2026"})},
      {"uninstall outcome", body_font(15), 464, 7, uninstall_outcome},
      {"folder picker title", body_font(15), 600, 1,
       ids({"Choose where to install Vantir Online"})},
  };
}

// The label is the message id, looked up per language; size is the font size the label starts from
// before any shrinking, and width is the whole button, margins included.
struct Button {
  const char* label;
  float size;
  float width;
};

// A label is listed once for each size and width it is drawn at: "Retry" must fit 116 units at
// size 16 and also 96 at size 14, and passing one does not prove the other.
constexpr Button kButtons[] = {
    {"Play", 28, 200},   {"Install", 26, 200}, {"Pause", 28, 200},     {"Resume", 28, 200},
    {"Retry", 16, 116},  {"Retry", 14, 96},    {"Menu", 14, 80},       {"Browse\u2026", 14, 100},
    {"Cancel", 16, 100}, {"Save", 18, 108},    {"Uninstall", 18, 138}, {"Close", 18, 110},
    {"Close", 16, 100},
};

// Texts built from the unit and figure messages rather than shown alone.
const std::set<std::string> kPartsOfOtherTexts = {"{value} GB",
                                                  "{value} MB",
                                                  "{done} / {all} MB   {percent}%",
                                                  "{value} KB/s",
                                                  "{value} B/s",
                                                  "a few seconds left",
                                                  "less than a minute left",
                                                  "more than 4 days left",
                                                  "{minutes} min left",
                                                  "{hours} h left",
                                                  "{hours} h {minutes} min left",
                                                  "Waiting for the server\u2026"};

class LanguageLayout : public ::testing::Test {
 protected:
  // Runs once for the suite: the tests share one ImGui context and its fonts, and none of them can
  // measure a text before both exist.
  static void SetUpTestSuite() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    setup_fonts(io, 1.0f);
    io.DisplaySize = {960, 540};
    // Lay every text out once, then take the system's fonts for what the embedded ones lack,
    // as the window does between frames.
    GlyphSupply supply;
    // render and tr without a language argument use the current one, so it is switched on each
    // round. The layouts are thrown away; what counts is that laying out a text records the code
    // points the fonts lack. Wrapping would not change which glyphs are needed, so one long row is
    // enough.
    for (const Language& language : languages()) {
      set_current_language(language);
      for (const Place& place : places()) {
        for (const Message& m : place.texts) (void)layout_text(render(m), place.font, kNoWrap);
      }
      for (const Button& b : kButtons) (void)button_label(tr(b.label), b.size, b.width);
    }
    // The tests that follow pass their language explicitly, so English is a neutral state to leave
    // behind.
    set_current_language(english_language());
    // The fonts are set up a second time only if the system could supply something. The tests then
    // measure with the added glyphs; without them the Chinese, Japanese and Korean texts would be
    // measured by their replacement glyphs.
    if (supply.add(take_missing_code_points())) setup_fonts(io, 1.0f, supply.extra());
  }
  static void TearDownTestSuite() {
    set_current_language(english_language());
    ImGui::DestroyContext();
  }

  // Lays the text out at the place's width without a row limit. With the place's own limit the
  // surplus rows would be cut off, and a text that is too long would look as if it fitted.
  static int rows_needed(const std::string& text, const Place& place) {
    const TextLayout laid = layout_text(text, place.font, place.width, kNoRowLimit);
    return static_cast<int>(laid->rows.size());
  }
};

TEST_F(LanguageLayout, EveryMessageFitsWhereItIsShownInEveryLanguage) {
  // Every language is tried with every message in every place, and EXPECT rather than ASSERT lets
  // one run list all the texts that are too long.
  for (const Language& language : languages()) {
    for (const Place& place : places()) {
      for (const Message& m : place.texts) {
        const std::string text = render(language, m);
        // The yardstick: a translation may overflow only where this text does with the same
        // arguments.
        const std::string english_text = english(m);
        // No glyph may be missing either: a replacement glyph is a cut of its own.
        (void)take_missing_code_points();
        // The list of missing code points was emptied just above, so whatever the next check finds
        // was missed by this text. Laying out anything else in between would blame the wrong
        // message.
        const int rows = rows_needed(text, place);
        EXPECT_TRUE(take_missing_code_points().empty())
            << language.tag << " " << place.name << ": " << text;
        // A one-row place is judged by the width of the unwrapped line, since a row count would
        // not say by how much it is over. With 448 units of room, a translation of 460 fails
        // beside an English text of 430 but passes beside one of 455.
        if (place.rows == 1) {
          const float width = layout_text(text, place.font, kNoWrap)->width();
          const float english_width = layout_text(english_text, place.font, kNoWrap)->width();
          EXPECT_TRUE(width <= place.width || english_width > place.width)
              << language.tag << " " << place.name << " (" << width << " > " << place.width
              << "): " << text;
        } else {
          // The same rule counted in rows: in a three-row place a translation of four rows fails
          // if the English text needs three, and passes if that needs four itself.
          EXPECT_TRUE(rows <= place.rows || rows_needed(english_text, place) > place.rows)
              << language.tag << " " << place.name << " (" << rows << " rows): " << text;
        }
      }
    }
    for (const Button& b : kButtons) {
      // button_label may shrink the text to make it fit, so the result is measured rather than the
      // label at its full size.
      const ButtonLabel label = button_label(tr(language, b.label), b.size, b.width);
      // The margin is taken off on both sides: a label that merely fits the button's outer width
      // still fails.
      EXPECT_LE(label.ink, b.width - 2 * kButtonLabelMargin)
          << language.tag << " button " << b.label << ": " << tr(language, b.label);
      // A label broken onto a second row could pass the width check, so the row count is checked
      // as well.
      EXPECT_EQ(label.text->rows.size(), 1u);
    }
    // Every language's own name in the list of languages, and beside "Language…" in the menu
    // while it is the one in use.
    const TextLayout name = layout_text(language.own_name, body_font(15.5f), kNoWrap);
    // The room works out to 424 / 2 - 28 = 184 units. The name is written in its own language and
    // is the same whichever language is in use, so it is not looked up in a catalog.
    EXPECT_LE(name->width(), (460 - 36) / 2 - 28) << language.own_name;
    // An entry and the detail at its right share one row of 230 units with at least 12 between
    // them. The table checks some of these texts one by one, which cannot show that a long entry
    // and a long detail collide.
    const auto menu_row = [&](const char* id, const std::string& detail) {
      const float entry = layout_text(tr(language, id), body_font(15.5f), kNoWrap)->width();
      const float aside = layout_text(detail, body_font(13.5f), kNoWrap)->width();
      EXPECT_LE(entry + 12 + aside, 270 - 40) << language.tag << " menu: " << tr(language, id);
    };
    menu_row("Language\u2026", std::string(language.own_name));
    // The speed limit's entry beside "Off" or a limit such as "999.999 MB/s".
    menu_row("Download speed limit\u2026", tr(language, "Off"));
    // "999.999" has one character more than the "9999.9" of with_arguments, so the limit is built
    // here with its own value.
    menu_row("Download speed limit\u2026",
             render(language, msg("{value} MB/s").text("value", "999.999")));
    // Both states are tried because either word may be the longer one, depending on the language.
    menu_row("Update in the background", tr(language, "On"));
    menu_row("Update in the background", tr(language, "Off"));
  }
}

// Guards the fit test against gaps: a message added to a catalog but not to the table, the buttons
// or the lists here would otherwise never be measured. It works in one direction only, so a table
// entry that no catalog holds goes unnoticed.
TEST_F(LanguageLayout, TheTableCoversEveryMessageOfTheCatalogs) {
  // Starts from the texts that are only pieces of others, which need no place of their own.
  std::set<std::string> placed(kPartsOfOtherTexts);
  for (const Place& place : places()) {
    for (const Message& m : place.texts) {
      // A message with a plural is known by both ids joined with the control character \x1f, the
      // form compared with the catalog ids below. Its singular alone would not count as placed.
      placed.insert(m.plural.empty() ? m.id : m.id + '\x1f' + m.plural);
    }
  }
  for (const Button& b : kButtons) placed.insert(b.label);
  // The menu texts that the fit test measures in pairs through menu_row. Two of them are in the
  // table already, which does no harm in a set.
  placed.insert({"Language\u2026", "Download speed limit\u2026", "Off", "{value} MB/s",
                 "Update in the background", "On"});
  for (const Language& language : languages()) {
    for (const std::string& id : catalog_ids(language)) {
      EXPECT_TRUE(placed.contains(id)) << language.tag << ": no place for \"" << id << "\"";
    }
  }
}

// The download figures and the rate line at their longest, beside the texts they share a row
// with: the figures end at the bar's right end, the rate under it.
TEST_F(LanguageLayout, FiguresAndRateLeaveRoomForTheirNeighbours) {
  for (const Language& language : languages()) {
    // The done part equals the total, so both numbers have all their digits and the percentage is
    // at its widest.
    const std::string figures = format_download_progress(language, kBytes, kBytes);
    // 260 is the room the table takes from the download heading and the pre-load line for these
    // figures.
    EXPECT_LE(layout_text(figures, body_font(14.5f), kNoWrap)->width(), 260) << figures;
    // 999 MB/s with 9,999,999,999,000 bytes to go is about 9,546 seconds, a little over two and a
    // half hours, so the time needs both hours and minutes beside a three-digit rate.
    const std::string rate = format_rate_and_time_left(language, 999.0 * 1048576, kBytes * 1000);
    EXPECT_LE(layout_text(rate, body_font(14), kNoWrap)->width(), 240) << rate;
    // The other extreme: at half a byte per second the time left is far beyond four days, which
    // brings in the wording for very long waits together with the smallest rate unit.
    const std::string slow = format_rate_and_time_left(language, 0.5, kBytes);
    EXPECT_LE(layout_text(slow, body_font(14), kNoWrap)->width(), 240) << slow;
  }
}

}  // namespace
}  // namespace vantir
