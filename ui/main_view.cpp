// The main view: every element at its fixed place on the 960 x 540 canvas, painted in order,
// later items over earlier ones.
#include "ui/main_view.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui_internal.h>

#include "model/language.h"
#include "model/size_text.h"
#include "release/manifest.h"
#include "release/version_line.h"
#include "ui/install_panel.h"
#include "ui/paint.h"
#include "ui/patch_notes.h"
#include "ui/premultiplied_blend.h"
#include "ui/text_layout.h"

namespace vantir {
namespace {

// The canvas: positions are in points from its top-left corner.
struct Canvas {
  ImDrawList* painter;
  ImVec2 origin;
  float centre;  // horizontal centre, in canvas coordinates

  ImVec2 at(float x, float y) const { return ImVec2(origin.x + x, origin.y + y); }
  ImRect rect(float x0, float y0, float x1, float y1) const {
    return ImRect(at(x0, y0), at(x1, y1));
  }
  void text(float x, float y, const LaidOutText& t, ImU32 colour, float shadow) const {
    paint_text_with_shadow(painter, origin.x + x, origin.y + y, t, colour, shadow);
  }
};

// The same colour with alpha 0: the transparent end of a gradient that fades this colour out
// evenly (ImGui interpolates unpremultiplied colours).
constexpr ImU32 faded(ImU32 colour) {
  return colour & ~IM_COL32_A_MASK;
}

constexpr ImU32 kBarTip = IM_COL32(0xFF, 0xF6, 0xDC, 255);

void paint_background(const Canvas& c, ImTextureID key_art) {
  const ImRect all = c.rect(0, 0, 960, 540);
  if (key_art != nullptr) {
    c.painter->AddImage(key_art, all.Min, all.Max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
  }
  c.painter->AddRectFilled(all.Min, all.Max, black_alpha(15));
  paint_gradient_rect(c.painter, c.rect(0, 0, 960, 210), black_alpha(170), palette::kTransparent,
                      GradientDirection::Vertical);
  paint_gradient_rect(c.painter, c.rect(0, 0, 560, 540), black_alpha(125), palette::kTransparent,
                      GradientDirection::Horizontal);
  paint_gradient_rect(c.painter, c.rect(0, 290, 960, 540), palette::kTransparent, black_alpha(240),
                      GradientDirection::Vertical);
}

// Returns where the header's right column ends: below the notice, or below the version line.
float paint_header(const Canvas& c, const LauncherState& state) {
  const TextLayout vantir = layout_text("VANTIR", title_font(66), kNoWrap, 1, 6.0f);
  c.text(c.centre - (vantir->width() - 6) / 2, 18, *vantir, palette::kGold, 3);

  const TextLayout online = layout_text("ONLINE", title_font(20), kNoWrap, 1, 9.0f);
  const float online_y = 18 + vantir->height();
  c.text(c.centre - (online->width() - 9) / 2, online_y, *online, palette::kPaleGold, 2);

  const float h = (online->width() - 9) / 2;
  const float m = online_y + online->height() / 2;
  for (const float s : {-1.0f, 1.0f}) {
    const float inner = c.centre + s * (16 + h);
    const float outer = c.centre + s * (120 + h);
    const ImRect bar = c.rect(std::min(inner, outer), m - 0.75f, std::max(inner, outer), m + 0.75f);
    const ImU32 left = s < 0 ? faded(palette::kGold) : palette::kGold;
    const ImU32 right = s < 0 ? palette::kGold : faded(palette::kGold);
    paint_gradient_rect(c.painter, bar, left, right, GradientDirection::Horizontal);
    paint_rivet(c.painter, c.at(inner, m), 3.5f);
  }

  const TextLayout tagline = layout_text(tr(kTagline), body_font(16), kNoWrap, 1, 0.3f);
  c.text(c.centre - tagline->width() / 2, online_y + online->height() + 10, *tagline,
         palette::kParchment, 1.5f);

  // One row; a version of any length is cut with "…" before it leaves the window.
  const TextLayout version = layout_text(version_line(state.game_version), body_font(12), 922, 1);
  c.text(946 - version->width(), 10, *version, palette::kMuted, 1);

  if (state.notice.empty()) return 10 + version->height();
  const TextLayout notice = layout_text(shown_notice(state), body_font(12), 290, 3);
  c.text(946 - notice->width(), 28, *notice, palette::kGold, 1);
  return 28 + notice->height();
}

// Playing without the update server keeps Play the main action; checking again is the small
// button under the notice that says why.
ViewAction draw_offline_retry(const Canvas& c, KeyboardFocus& focus, float top) {
  if (ornate_button(c.painter, c.rect(850, top + 8, 946, top + 36), tr("Retry"), 14, true, false,
                    {&focus})) {
    return ViewAction::Retry;
  }
  return ViewAction::None;
}

void paint_progress_bar(const Canvas& c, const LauncherState& state, double time) {
  constexpr float kLeft = 28, kTop = 484, kRight = 708, kBottom = 496, kWidth = 680;
  c.painter->AddRectFilled(c.at(kLeft, kTop), c.at(kRight, kBottom), black_alpha(210));

  const bool downloading = state.phase == Phase::Downloading && state.total_bytes > 0;
  if (downloading || state.phase == Phase::Ready) {
    const float f = state.phase == Phase::Ready ? 1.0f
                                                : static_cast<float>(state.downloaded_bytes) /
                                                      static_cast<float>(state.total_bytes);
    if (f > 0) {
      const float e = kLeft + std::min(f, 1.0f) * kWidth;
      paint_gradient_rect(c.painter, c.rect(kLeft, kTop, e, kBottom), palette::kPaleGold,
                          palette::kDeepBronze, GradientDirection::Vertical);
      // The highlight is brighter than its alpha allows unpremultiplied; a plain rectangle has
      // no anti-aliased fringe, which would add light of its own in premultiplied blending.
      begin_premultiplied_blend(c.painter);
      c.painter->AddRectFilled(c.at(kLeft, 484.5f), c.at(e, 485.5f), IM_COL32(160, 160, 160, 90));
      end_premultiplied_blend(c.painter);
      paint_line(c.painter, c.at(e, kTop), c.at(e, kBottom), kBarTip, 1.5f);
    }
  } else {
    // The light band crosses the track once every 1 / 0.45 seconds.
    const double t = time * 0.45 + 0.4;
    const double r = t - std::trunc(t);
    constexpr float q = 0.25f * kWidth;
    const float x = static_cast<float>(r * (kWidth + q) + (kLeft - q));
    const ImU32 band = premultiplied(170, 146, 92, 191);
    c.painter->PushClipRect(c.at(kLeft, kTop), c.at(kRight, kBottom), true);
    paint_gradient_rect(c.painter, c.rect(x, kTop, x + q / 2, kBottom), faded(band), band,
                        GradientDirection::Horizontal);
    paint_gradient_rect(c.painter, c.rect(x + q / 2, kTop, x + q, kBottom), band, faded(band),
                        GradientDirection::Horizontal);
    c.painter->PopClipRect();
  }

  c.painter->AddRect(c.at(27, 483), c.at(709, 497), palette::kDarkBronze, 0.0f, 0, 1.0f);
  paint_rivet(c.painter, c.at(27, 490), 4);
  paint_rivet(c.painter, c.at(709, 490), 4);
}

ViewAction paint_status_band(const Canvas& c, KeyboardFocus& focus, const ViewState& view,
                             bool install_enabled) {
  const LauncherState& state = view.launcher;
  const TextLayout label =
      layout_text(tr(status_heading(state, view.paused)), title_font(17), kNoWrap, 1, 1.0f);
  c.text(24, 456, *label, state.phase == Phase::Failed ? palette::kErrorRed : palette::kGold, 1.5f);

  switch (state.phase) {
    case Phase::Failed: {
      const TextLayout status = layout_text(shown_status(state), body_font(14), 552, 3);
      c.text(24, 482, *status, palette::kParchment, 1);
      if (ornate_button(c.painter, c.rect(596, 470, 712, 506), tr("Retry"), 16, true, false,
                        {&focus, true})) {
        return ViewAction::Retry;
      }
      return ViewAction::None;
    }
    case Phase::ChooseInstallLocation: {
      const TextLayout status = layout_text(shown_status(state), body_font(15), 688, 2);
      c.text(24, 484, *status, palette::kParchment, 1);
      // Not the default action: a stray Enter must never start a download of the whole game.
      if (ornate_button(c.painter, c.rect(736, 458, 936, 518), tr("Install"), 26, install_enabled,
                        true, {&focus})) {
        return ViewAction::Install;
      }
      return ViewAction::None;
    }
    case Phase::Checking:
    case Phase::Downloading:
    case Phase::Ready:
    case Phase::Restarting:
      break;
  }

  if (state.phase == Phase::Downloading && state.total_bytes > 0) {
    const TextLayout figures = layout_text(
        format_download_progress(current_language(), state.downloaded_bytes, state.total_bytes),
        body_font(14.5f), kNoWrap, 1);
    c.text(712 - figures->width(), 459, *figures, palette::kParchment, 1);
  }
  paint_progress_bar(c, state, view.time);
  // A pre-load behind Ready: one quiet line where a download's figures stand, beside the
  // heading.
  if (state.phase == Phase::Ready && !state.preload_version.empty()) {
    const TextLayout preload =
        layout_text(format_preload_progress(current_language(), state.preload_version,
                                            state.preload_done, state.preload_total),
                    body_font(13), 688 - 260, 1);
    c.text(712 - preload->width(), 461, *preload, palette::kMuted, 1);
  }
  // The rate sits under the bar's right end; the status gives way to it.
  float status_wrap = 688;
  if (!view.rate.empty()) {
    const TextLayout rate = layout_text(view.rate, body_font(14), kNoWrap, 1);
    c.text(712 - rate->width(), 506, *rate, palette::kMuted, 1);
    status_wrap -= rate->width() + 16;
  }
  const TextLayout status = layout_text(shown_status(state), body_font(14), status_wrap, 1);
  c.text(24, 506, *status, palette::kMuted, 1);

  if (state.phase == Phase::Downloading) {
    // The download is what the action button acts on until the game is ready. One control
    // under both labels, so a second Space undoes the first; pressed only when focused.
    const std::string label = view.paused ? tr("Resume") : tr("Pause");
    if (ornate_button(c.painter, c.rect(736, 458, 936, 518), label, 28, true, true,
                      {&focus, false, "##pause_resume"})) {
      return view.paused ? ViewAction::Resume : ViewAction::Pause;
    }
    return ViewAction::None;
  }
  const bool ready = state.phase == Phase::Ready;
  if (ornate_button(c.painter, c.rect(736, 458, 936, 518), tr("Play"), 28, ready, true,
                    {&focus, true})) {
    return ViewAction::Play;
  }
  return ViewAction::None;
}

}  // namespace

std::string_view status_heading(const LauncherState& state, bool paused) {
  if (state.phase == Phase::Failed && state.game_start_failed)
    return text_id("Could not start the game");
  return status_heading(state.phase, state.kind, paused);
}

ViewAction draw_main_view(const ViewState& view, ViewFields& open_fields) {
  const LauncherState& state = view.launcher;
  // Under an overlay the view's controls take no keys: they register with a focus of their own
  // that nothing ever moves or presses.
  KeyboardFocus covered;
  ViewFields fields{open_fields.install,
                    view.overlay == Overlay::None ? open_fields.focus : covered,
                    open_fields.speed_limit};
  ImGuiWindow* area = ImGui::GetCurrentWindow();
  const ImVec2 origin = area->Pos;
  const Canvas c{ImGui::GetWindowDrawList(), origin,
                 ((area->Pos.x + area->Size.x) + area->Pos.x) / 2 - origin.x};

  ViewAction action = ViewAction::None;
  // A frame has one click: the first control that reports one decides.
  auto take = [&action](ViewAction asked) {
    if (action == ViewAction::None) action = asked;
  };
  paint_background(c, view.key_art);
  const float header_bottom = paint_header(c, state);
  if (state.phase == Phase::Ready && state.offline) {
    take(draw_offline_retry(c, fields.focus, header_bottom));
  }
  draw_patch_notes_panel(c.painter, origin, state.phase, state.game_version,
                         shown_patch_notes(state));
  bool install_enabled = false;
  if (state.phase == Phase::ChooseInstallLocation) {
    install_enabled =
        draw_install_panel(fields.install, fields.focus, state.required_bytes, action);
  }
  take(paint_status_band(c, fields.focus, view, install_enabled));
  // Small, in the header's empty corner: the launcher's own chores, not the game's. Drawn
  // last so that it comes last in the tab order, after what the phase asks for.
  if (ornate_button(c.painter, c.rect(24, 14, 104, 42), tr("Menu"), 14, true, false,
                    {&fields.focus})) {
    take(ViewAction::ToggleMenu);
  }
  return action;
}

}  // namespace vantir
