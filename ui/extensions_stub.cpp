// Defaults of the plug-in points for the batch list and the photo submission: the editor of a
// single photo, without them. Replaced by ui/batch_*.cpp and online/ when those land.
#include "editor.h"

void ShowBatchStartButton(Editor&) {}
void ShowBatchMenu(Editor&, int) {}
void ShowBatchImages(Editor&, int, int, int) {}
void AddImages(Editor&) {}
void AddImageToListFiles(Editor&, const std::string&) {}
void LoadBatching(Editor&) {}
std::string ChooseSavePath(Editor&, const std::string& suggestion) { return suggestion; }
void ShowNotHappyWindow(Editor&) {}
void ShowNotHappyButton(Editor&) {}
bool NotHappyOffered(Editor&) { return false; }
