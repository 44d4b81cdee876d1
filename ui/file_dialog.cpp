// GTK 3 file chooser dialogs. GTK is initialised on first use; without a display every call
// reports Failed and changes nothing.
#include "file_dialog.h"

#include <gtk/gtk.h>

#include <cctype>

namespace file_dialog {

namespace {

DialogHook dialogHook = nullptr;
bool cancelDialogs = false;

bool initialiseGtk() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

void addImageFilter(GtkFileChooser* chooser) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "All images");
  for (const char* extension : {"bmp", "png", "tif", "jpg", "jpeg", "tiff"}) {
    std::string lower = std::string("*.") + extension, upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    gtk_file_filter_add_pattern(filter, lower.c_str());
    gtk_file_filter_add_pattern(filter, upper.c_str());
  }
  gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter
}

gboolean runHook(gpointer dialog) {
  if (dialogHook) dialogHook(GTK_FILE_CHOOSER(dialog));
  return G_SOURCE_REMOVE;
}

// A chooser of local files with Cancel and one accepting button.
GtkFileChooser* newChooser(const char* title, GtkFileChooserAction action, const char* acceptLabel) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  acceptLabel, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  return chooser;
}

// Runs the dialog, hands it to `collect` on acceptance, destroys it and lets GTK remove it
// from the screen before the caller's window draws again.
template <typename Collect>
Result run(GtkWidget* dialog, Collect collect) {
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  if (dialogHook) g_idle_add(runHook, dialog);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  const bool accepted = response == GTK_RESPONSE_ACCEPT && collect(GTK_FILE_CHOOSER(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return accepted ? Result::Chosen : Result::Cancelled;
}

}  // namespace

void SetDialogHook(DialogHook hook) { dialogHook = hook; }
void CancelDialogs(bool cancel) { cancelDialogs = cancel; }

Result OpenImages(std::vector<std::string>& paths) {
  if (cancelDialogs) return Result::Cancelled;
  if (!initialiseGtk()) return Result::Failed;
  GtkFileChooser* chooser = newChooser("Add Images", GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  addImageFilter(chooser);
  return run(GTK_WIDGET(chooser), [&](GtkFileChooser* accepted) {
    GSList* names = gtk_file_chooser_get_filenames(accepted);
    std::vector<std::string> chosen;
    for (GSList* item = names; item; item = item->next) chosen.emplace_back(static_cast<const char*>(item->data));
    g_slist_free_full(names, g_free);
    paths = std::move(chosen);
    return !paths.empty();
  });
}

Result SaveImage(const std::string& suggestion, std::string& path) {
  if (cancelDialogs) return Result::Cancelled;
  if (!initialiseGtk()) return Result::Failed;
  GtkFileChooser* chooser = newChooser("Save Image As", GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!suggestion.empty()) {
    gchar* folder = g_path_get_dirname(suggestion.c_str());
    gchar* name = g_path_get_basename(suggestion.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder);
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(folder);
    g_free(name);
  }
  return run(GTK_WIDGET(chooser), [&](GtkFileChooser* accepted) {
    gchar* name = gtk_file_chooser_get_filename(accepted);
    if (!name) return false;
    path = name;
    g_free(name);
    return true;
  });
}

}  // namespace file_dialog
