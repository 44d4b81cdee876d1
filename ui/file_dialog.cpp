// GTK 3 file chooser dialogs. GTK is initialised on first use; without a display every call
// reports Failed and changes nothing.
#include "file_dialog.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace file_dialog {

namespace {

// Set by SetDialogHook; run schedules it once for each dialog while it is set.
DialogHook dialogHook = nullptr;
// Ids of the save dialog's content choice and its two options. SaveImage sets the starting option
// and reads the chosen one back by these same ids, so the two uses must agree.
constexpr char kContentChoice[] = "content", kPhotoWithMaskChoice[] = "photo", kMaskAloneChoice[] = "mask";
// Set by CancelDialogs. Each public dialog function checks it first and returns Cancelled before
// GTK is touched.
bool cancelDialogs = false;

bool initialiseGtk() {
  // The static initialiser calls gtk_init_check on the first call only. Later calls return that
  // same result, so a start without a display keeps every dialog reporting Failed without trying
  // again.
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

void addImageFilter(GtkFileChooser* chooser) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "All images");
  // Each extension is added as a lower-case and an upper-case pattern; for example "jpg" gives
  // *.jpg and *.JPG.
  for (const char* extension : {"bmp", "png", "tif", "jpg", "jpeg", "tiff"}) {
    std::string lower = std::string("*.") + extension, upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    gtk_file_filter_add_pattern(filter, lower.c_str());
    gtk_file_filter_add_pattern(filter, upper.c_str());
  }
  gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter
}

// Idle callback that hands the dialog to the hook once gtk_dialog_run's loop is running.
// G_SOURCE_REMOVE keeps it from firing a second time.
gboolean runHook(gpointer dialog) {
  if (dialogHook) dialogHook(GTK_FILE_CHOOSER(dialog));
  return G_SOURCE_REMOVE;
}

// A chooser of local files with Cancel and one accepting button.
GtkFileChooser* newChooser(const char* title, GtkFileChooserAction action, const char* acceptLabel) {
  // The dialog has no parent window. The trailing nullptr ends GTK's variadic list of button label
  // and response pairs.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, acceptLabel,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Local only, so accepted entries have file-system names that gtk_file_chooser_get_filename(s)
  // can return.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  return chooser;
}

// Runs the dialog, hands it and its response to `collect` on acceptance (the accepting
// button, or `alsoAccepted`), destroys it and lets GTK remove it from the screen before the
// caller's window draws again.
template <typename Collect>
Result run(GtkWidget* dialog, Collect collect, gint alsoAccepted = GTK_RESPONSE_ACCEPT) {
  // Without a parent, this is what keeps the dialog above the editor's window.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Queued before the run, the idle source fires inside the dialog's own loop, after the dialog is
  // shown.
  if (dialogHook) g_idle_add(runHook, dialog);
  // Blocks in a nested main loop until a button, Escape or closing the window gives a response.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // collect runs only for an accepting response. It can still turn the result into Cancelled by
  // returning false, for example when nothing usable was selected.
  const bool accepted =
      (response == GTK_RESPONSE_ACCEPT || response == alsoAccepted) && collect(GTK_FILE_CHOOSER(dialog), response);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return accepted ? Result::Chosen : Result::Cancelled;
}

// Copies the selected names into strings, then frees the list together with each name it owns.
std::vector<std::string> chosenNames(GtkFileChooser* chooser) {
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  std::vector<std::string> chosen;
  for (GSList* item = names; item; item = item->next) chosen.emplace_back(static_cast<const char*>(item->data));
  g_slist_free_full(names, g_free);
  return chosen;
}

// Takes ownership of a GLib-allocated name, turns null into an empty string, and frees the
// original.
std::string takeName(gchar* name) {
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

}  // namespace

void SetDialogHook(DialogHook hook) { dialogHook = hook; }
void CancelDialogs(bool cancel) { cancelDialogs = cancel; }

Result OpenImages(std::vector<std::string>& paths) {
  if (cancelDialogs) return Result::Cancelled;
  if (!initialiseGtk()) return Result::Failed;
  GtkFileChooser* chooser = newChooser("Add Images", GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
  // Open steps into a selected folder; this button takes the folder itself.
  gtk_dialog_add_button(GTK_DIALOG(chooser), "Add _Folder", kAddFolderResponse);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  addImageFilter(chooser);
  // kAddFolderResponse is passed as also accepted, so run hands that button to collect just like
  // Open.
  return run(
      GTK_WIDGET(chooser),
      [&](GtkFileChooser* accepted, gint response) {
        std::vector<std::string> chosen = chosenNames(accepted);
        if (response == kAddFolderResponse) {
          // The selected folders; with none (GTK keeps a file selected), the folder shown.
          chosen.erase(
              std::remove_if(chosen.begin(), chosen.end(),
                             [](const std::string& name) { return !g_file_test(name.c_str(), G_FILE_TEST_IS_DIR); }),
              chosen.end());
          if (chosen.empty()) chosen.push_back(takeName(gtk_file_chooser_get_current_folder(accepted)));
        }
        // An empty first entry, from a current folder that could not be named, counts as nothing
        // chosen.
        if (!chosen.empty() && chosen[0].empty()) chosen.clear();
        paths = std::move(chosen);
        // An empty list makes run report Cancelled.
        return !paths.empty();
      },
      kAddFolderResponse);
}

Result ChooseFolder(std::string& folder) {
  if (cancelDialogs) return Result::Cancelled;
  if (!initialiseGtk()) return Result::Failed;
  GtkFileChooser* chooser = newChooser("Output Folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // With an empty folder, GTK's own start folder is used.
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  return run(GTK_WIDGET(chooser), [&](GtkFileChooser* accepted, gint) {
    const std::string chosen = takeName(gtk_file_chooser_get_filename(accepted));
    // Nothing chosen gives Cancelled and leaves folder as it was.
    if (chosen.empty()) return false;
    folder = chosen;
    return true;
  });
}

Result SaveImage(const std::string& suggestion, std::string& path, SaveContent* content) {
  if (cancelDialogs) return Result::Cancelled;
  if (!initialiseGtk()) return Result::Failed;
  GtkFileChooser* chooser = newChooser("Save Image As", GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // The content choice is offered only when the caller passes somewhere to put it.
  if (content) {
    const char* ids[] = {kPhotoWithMaskChoice, kMaskAloneChoice, nullptr};
    const char* labels[] = {"The photo with the mask as alpha", "The mask alone (grey)", nullptr};
    gtk_file_chooser_add_choice(chooser, kContentChoice, "Save:", ids, labels);
    gtk_file_chooser_set_choice(chooser, kContentChoice,
                                *content == SaveContent::MaskAlone ? kMaskAloneChoice : kPhotoWithMaskChoice);
  }
  // The suggestion is split into a folder and a name; for example, "/a/b/x.png" starts in "/a/b"
  // with "x.png" filled in.
  if (!suggestion.empty()) {
    gchar* folder = g_path_get_dirname(suggestion.c_str());
    gchar* name = g_path_get_basename(suggestion.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder);
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(folder);
    g_free(name);
  }
  return run(GTK_WIDGET(chooser), [&](GtkFileChooser* accepted, gint) {
    const std::string chosen = takeName(gtk_file_chooser_get_filename(accepted));
    if (chosen.empty()) return false;
    path = chosen;
    if (content) {
      // Any answer other than the mask id, including null, is read as PhotoWithMask.
      const char* choice = gtk_file_chooser_get_choice(accepted, kContentChoice);
      *content =
          choice && std::strcmp(choice, kMaskAloneChoice) == 0 ? SaveContent::MaskAlone : SaveContent::PhotoWithMask;
    }
    return true;
  });
}

}  // namespace file_dialog
