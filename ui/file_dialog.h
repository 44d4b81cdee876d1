// Open and save dialogs of the standalone editor, over GTK 3's file chooser. Both run a modal
// dialog on the calling (window) thread and return once it has closed; the caller keeps its
// own window from taking input meanwhile.
#pragma once

#include <string>
#include <vector>

namespace file_dialog {

enum class Result { Chosen, Cancelled, Failed };

// Several image files ("All images": bmp, png, tif, jpg, jpeg, tiff, any letter case), in the
// order the chooser gives them. Paths are the file system's own names. Its "Add Folder"
// button gives the selected folders (or the folder shown, when no folder is selected) instead.
Result OpenImages(std::vector<std::string>& paths);

// One folder; the chooser starts in `folder` when it names one, which receives the choice.
Result ChooseFolder(std::string& folder);

// Response of the open dialog's "Add Folder" button (tests press it through the hook).
constexpr int kAddFolderResponse = 1;

// What a saved file holds, offered by the save dialog when asked for.
enum class SaveContent { PhotoWithMask, MaskAlone };

// One output file; the chooser starts in the folder of `suggestion` with its name and asks
// before replacing an existing file. With `content`, it also offers the choice of what the
// file holds, starting at *content, and puts the user's choice there.
Result SaveImage(const std::string& suggestion, std::string& path, SaveContent* content = nullptr);

// Tests drive the chooser: the hook runs once the dialog is shown, with its GtkFileChooser*.
using DialogHook = void (*)(void* chooser);
void SetDialogHook(DialogHook hook);
// Window tests that reach a dialog without meaning to drive it: every dialog is cancelled at once.
void CancelDialogs(bool cancel);

}  // namespace file_dialog
