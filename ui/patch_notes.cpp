// The patch-notes panel and its news list.
#include "ui/patch_notes.h"

#include <algorithm>

#include <imgui_internal.h>

#include "model/language.h"
#include "ui/paint.h"
#include "ui/text_layout.h"

namespace vantir {
namespace {

const ImVec2 kListMin{40, 232};
const ImVec2 kListMax{398, 416};
constexpr float kFadeTop = 396;

ImVec2 at(ImVec2 origin, float x, float y) {
  return ImVec2(origin.x + x, origin.y + y);
}

// The height of a laid-out entry: at least one row, also for an empty text.
float entry_height(const LaidOutText& text) {
  float height = text.height();
  if (!text.rows.empty()) height = std::max(height, text.rows.back().top + text.rows.back().height);
  return height;
}

// The heights of the entries, remembered while the list and the wrap width stay the same:
// measuring thousands of entries every frame would slow the frame down.
const std::vector<float>& entry_heights(const std::vector<std::string>& entries, float wrap) {
  static std::vector<std::string> measured;
  static float measured_wrap = 0;
  static std::vector<float> heights;
  if (wrap != measured_wrap || entries != measured) {
    heights.clear();
    heights.reserve(entries.size());
    for (const std::string& entry : entries) {
      heights.push_back(entry_height(*layout_text(entry, body_font(15.5f), wrap, kNoRowLimit)));
    }
    measured = entries;
    measured_wrap = wrap;
  }
  return heights;
}

}  // namespace

void draw_patch_notes_panel(ImDrawList* painter, ImVec2 origin, Phase phase,
                            const std::string& game_version,
                            const std::vector<std::string>& patch_notes) {
  paint_panel(painter, ImRect(at(origin, 24, 178), at(origin, 408, 432)));

  const TextLayout heading = layout_text(tr("Patch Notes"), title_font(18), kNoWrap, 1, 1.0f);
  paint_text_with_shadow(painter, origin.x + 42, origin.y + 192, *heading, palette::kGold, 1.5f);
  if (!game_version.empty()) {
    // One row that stays clear of the heading, however long the version.
    const TextLayout version = layout_text(
        render(msg("Version {version}").text("version", game_version)), body_font(13.5f), 200, 1);
    paint_text(painter, at(origin, 390 - version->width(), 196), *version, palette::kMuted);
  }
  paint_gradient_rect(painter, ImRect(at(origin, 40, 222), at(origin, 392, 223)), palette::kBronze,
                      premultiplied(32, 26, 15, 77), GradientDirection::Horizontal);

  ImGui::SetCursorScreenPos(at(origin, kListMin.x, kListMin.y));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  const bool open =
      ImGui::BeginChild("##news", ImVec2(kListMax.x - kListMin.x, kListMax.y - kListMin.y), false,
                        ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor();
  ImDrawList* list_painter = ImGui::GetWindowDrawList();
  if (open) draw_news_list(phase, patch_notes);
  ImGui::EndChild();

  // The fade goes on the list's own painter after the list and its scroll bar, so entries
  // scrolling under it fade into the panel.
  const ImVec2 fade_min = at(origin, kListMin.x, kFadeTop);
  const ImVec2 fade_max = at(origin, kListMax.x, kListMax.y);
  list_painter->PushClipRect(fade_min, fade_max, false);
  paint_gradient_rect(list_painter, ImRect(fade_min, fade_max), IM_COL32(15, 12, 10, 0),
                      premultiplied(14, 11, 9, 235), GradientDirection::Vertical);
  list_painter->PopClipRect();
}

void draw_news_list(Phase phase, const std::vector<std::string>& patch_notes) {
  if (patch_notes.empty()) {
    const TextLayout label =
        layout_text(tr(phase == Phase::Checking ? text_id("Fetching the latest news\u2026")
                                                : text_id("No news yet.")),
                    body_font(15));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(label->width(), label->height()));
    paint_text(ImGui::GetWindowDrawList(), pos, *label, palette::kMuted);
    return;
  }
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float w = ImGui::GetContentRegionAvail().x;
  const float wrap = std::max(1.0f, w - 28);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // Eight points below every entry on top of the usual item spacing.
  const float gap = std::max(0.0f, 8.0f - spacing);
  const std::vector<float>& heights = entry_heights(patch_notes, wrap);

  // Entries outside the visible part of the list are only measured, not laid out again, so a
  // list of thousands of lines costs little more than the few that show.
  const float visible_top = ImGui::GetScrollY();
  const float visible_bottom = visible_top + ImGui::GetWindowHeight();
  float skipped = 0;
  float y = ImGui::GetCursorPosY();
  for (size_t i = 0; i < patch_notes.size(); ++i) {
    const float step = heights[i] + spacing + gap + spacing;
    if (y + step < visible_top || y > visible_bottom) {
      skipped += step;
      y += step;
      continue;
    }
    if (skipped > 0) {
      ImGui::Dummy(ImVec2(0, skipped - spacing));
      skipped = 0;
    }
    const TextLayout text = layout_text(patch_notes[i], body_font(15.5f), wrap, kNoRowLimit);
    ImGui::Dummy(ImVec2(std::max(1.0f, w - 10), heights[i]));
    const ImVec2 pos = ImGui::GetItemRectMin();
    const float r = text->rows.empty() ? heights[i] / 2 : text->rows.front().height / 2;
    paint_diamond(painter, ImVec2(pos.x + 5, pos.y + r + 0.5f), 3.2f, palette::kGold);
    paint_text(painter, ImVec2(pos.x + 18, pos.y), *text, palette::kParchment);
    ImGui::Dummy(ImVec2(0, gap));
    y += step;
  }
  if (skipped > 0) ImGui::Dummy(ImVec2(0, skipped - spacing));
}

}  // namespace vantir
