// The folder picker on Linux: GTK's native chooser (the desktop portal where one runs), made
// transient for the launcher's X11 window; zenity when GTK cannot start.
#include "platform/folder_picker.h"

#include <memory>
#include <string_view>

#include "platform/spawn.h"

// Last: the X11 headers define macros such as Status that clash with our names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace vantir::platform {
namespace {

bool gtk_ready() {
  static const bool ready = [] {
    // The launcher formats numbers itself: GTK must not switch the process to the user's locale.
    gtk_disable_setlocale();
    // The GLFW window lives on X11; only an X11 display can take it as the parent.
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ready;
}

struct Response {
  bool done = false;
  gint id = GTK_RESPONSE_CANCEL;
};

void on_response(GtkNativeDialog*, gint id, gpointer data) {
  auto* response = static_cast<Response*>(data);
  response->id = id;
  response->done = true;
}

// The chooser builds its own window on show; make each new toplevel a child of the launcher
// window so the window manager keeps it above and treats it as the launcher's dialog.
void parent_toplevels(uintptr_t owner) {
  GdkDisplay* display = gdk_display_get_default();
  if (owner == 0 || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, static_cast<Window>(owner));
  if (parent == nullptr) return;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window != nullptr && gtk_widget_get_visible(widget)) {
      gdk_window_set_transient_for(window, parent);
    }
  }
  g_list_free(toplevels);
  g_object_unref(parent);
}

std::optional<std::filesystem::path> pick_with_gtk(const FolderPickerRequest& request) {
  using Chooser = std::unique_ptr<GtkFileChooserNative, decltype(&g_object_unref)>;
  Chooser chooser(
      gtk_file_chooser_native_new(request.title.c_str(), nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr),
      &g_object_unref);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
  if (request.initial_folder) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser.get()),
                                        request.initial_folder->c_str());
  }
  Response response;
  g_signal_connect(chooser.get(), "response", G_CALLBACK(on_response), &response);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser.get()));
  parent_toplevels(request.owner);
  while (!response.done) gtk_main_iteration_do(TRUE);

  std::optional<std::filesystem::path> picked;
  if (response.id == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser.get()))) {
      picked = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser.get()));
  // Let the closed dialog leave the screen before the frame goes on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return picked;
}

std::optional<std::filesystem::path> pick_with_zenity(const FolderPickerRequest& request) {
  SpawnOptions options;
  options.program = "zenity";
  options.args = {"--file-selection", "--directory", "--modal", "--title=" + request.title};
  if (request.owner != 0) options.args.push_back("--attach=" + std::to_string(request.owner));
  // A trailing slash opens the folder itself rather than selecting it in its parent.
  if (request.initial_folder)
    options.args.push_back("--filename=" + request.initial_folder->string() + "/");
  const auto output = run_and_capture(options);
  if (!output || output->exit_code != 0) return std::nullopt;
  std::string_view text = output->standard_output;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace

std::optional<std::filesystem::path> pick_folder(const FolderPickerRequest& request) {
  if (gtk_ready()) return pick_with_gtk(request);
  return pick_with_zenity(request);
}

}  // namespace vantir::platform
