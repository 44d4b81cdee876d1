// Open and save dialogs of the standalone editor, over GTK 3's file chooser. Both run a modal
// dialog on the calling (window) thread and return once it has closed; the caller keeps its
// own window from taking input meanwhile.
#pragma once

#include <string>
#include <vector>

namespace file_dialog {

enum class Result { Chosen, Cancelled, Failed };

// Several image files ("All images": bmp, png, tif, jpg, jpeg, tiff, any letter case), in the
// order the chooser gives them. Paths are the file system's own names.
Result OpenImages(std::vector<std::string>& paths);

// One output file; the chooser starts in the folder of `suggestion` with its name and asks
// before replacing an existing file.
Result SaveImage(const std::string& suggestion, std::string& path);

// Tests drive the chooser: the hook runs once the dialog is shown, with its GtkFileChooser*.
using DialogHook = void (*)(void* chooser);
void SetDialogHook(DialogHook hook);
// Window tests that reach a dialog without meaning to drive it: every dialog is cancelled at once.
void CancelDialogs(bool cancel);

}  // namespace file_dialog
