// The GTK open and save dialogs in a real X server, driven through the chooser once shown:
// several files chosen in order, the image filter, a cancel, a folder, a save name and what
// the saved file holds.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "file_dialog.h"

namespace fs = std::filesystem;

namespace {

// The hook receives only the chooser, so the fixture and the GLib callbacks share the test's
// intent through this one global, which SetUp resets before each test.
struct Plan {
  std::vector<std::string> select;  // files to select (open dialog)
  // Selects everything the chooser lists, so whatever the filter hides stays out.
  bool selectAll = false;           // every file the filter shows
  std::string name;                 // name to type (save dialog)
  std::string folder;
  gint response = GTK_RESPONSE_ACCEPT;
  std::string choice;  // save dialog: the "content" choice to make
  std::vector<std::string> filterAccepts, filterRejects;
  // Stays false when the chooser has no filter, so a test that expects it true also proves a
  // filter was set.
  bool filterChecked = false;
} plan;

// The info carries only a display name, so the filter is judged on the file name alone, with no
// file on disk.
bool filterAccepts(GtkFileFilter* filter, const std::string& name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name.c_str();
  return gtk_file_filter_filter(filter, &info);
}

// Returning G_SOURCE_REMOVE makes the timeout fire once; otherwise the dialog would be answered
// again every time the timeout repeated.
gboolean respond(gpointer chooser) {
  gtk_dialog_response(GTK_DIALOG(chooser), plan.response);
  return G_SOURCE_REMOVE;
}

// The chooser reads the folder asynchronously; select once it has, then answer.
gboolean selectAndRespond(gpointer chooser) {
  // Select-all runs before the single selections, so listed files add to it.
  if (plan.selectAll) gtk_file_chooser_select_all(GTK_FILE_CHOOSER(chooser));
  for (const std::string& file : plan.select) gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
  // The 300 ms gap gives the chooser time to take in the selections before the response ends the
  // dialog.
  g_timeout_add(300, respond, chooser);
  return G_SOURCE_REMOVE;
}

// Folder, name and choice are set as soon as the chooser is shown; selecting waits 1000 ms until
// the folder has been read.
void drive(void* pointer) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(pointer);
  if (GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser)) {
    // Each accepted and rejected name is folded in with &=, so a single wrong answer, or a filter
    // not named "All images", leaves the flag false.
    plan.filterChecked = std::string(gtk_file_filter_get_name(filter)) == "All images";
    for (const std::string& name : plan.filterAccepts) plan.filterChecked &= filterAccepts(filter, name);
    for (const std::string& name : plan.filterRejects) plan.filterChecked &= !filterAccepts(filter, name);
  }
  if (!plan.folder.empty()) gtk_file_chooser_set_current_folder(chooser, plan.folder.c_str());
  if (!plan.name.empty()) gtk_file_chooser_set_current_name(chooser, plan.name.c_str());
  // "content" is the id of the save dialog's choice; the value picked there decides the
  // SaveContent the caller gets back.
  if (!plan.choice.empty()) gtk_file_chooser_set_choice(chooser, "content", plan.choice.c_str());
  g_timeout_add(1000, selectAndRespond, chooser);
}

class FileDialog : public testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / "dialog";
    fs::create_directories(folder);
    // notes.txt is the one file the image filter must hide; b.PNG checks that an upper-case
    // extension still counts.
    for (const char* name : {"a.jpg", "b.PNG", "c.tiff", "notes.txt"}) std::ofstream(folder / name) << "x";
    file_dialog::SetDialogHook(drive);
    // The plan is reset after the hook is installed, and every dialog then opens in the test
    // folder.
    plan = Plan{};
    plan.folder = folder.string();
  }
  fs::path folder;
};

}  // namespace

TEST_F(FileDialog, OpenReturnsEverySelectedImage) {
  plan.selectAll = true;  // the filter hides notes.txt
  plan.filterAccepts = {"x.bmp", "x.png", "x.tif", "x.jpg", "x.jpeg", "x.tiff", "X.JPG", "y.PNG"};
  // x.jpg.txt must be rejected: only the final extension decides.
  plan.filterRejects = {"notes.txt", "x.gif", "x.jpg.txt"};
  std::vector<std::string> paths;
  ASSERT_EQ(file_dialog::OpenImages(paths), file_dialog::Result::Chosen);
  // Sorted so the comparison does not depend on the order the chooser returns its selection.
  std::sort(paths.begin(), paths.end());
  const std::vector<std::string> expected = {(folder / "a.jpg").string(), (folder / "b.PNG").string(),
                                             (folder / "c.tiff").string()};
  EXPECT_EQ(paths, expected);
  EXPECT_TRUE(plan.filterChecked);
}

TEST_F(FileDialog, CancelChangesNothing) {
  plan.select = {(folder / "a.jpg").string()};
  plan.response = GTK_RESPONSE_CANCEL;
  // Pre-filled, so a cancel that cleared or touched the vector would show.
  std::vector<std::string> paths = {"kept"};
  EXPECT_EQ(file_dialog::OpenImages(paths), file_dialog::Result::Cancelled);
  EXPECT_EQ(paths, std::vector<std::string>{"kept"});
  std::string path = "kept";
  EXPECT_EQ(file_dialog::SaveImage((folder / "a_retouched.png").string(), path), file_dialog::Result::Cancelled);
  EXPECT_EQ(path, "kept");
}

TEST_F(FileDialog, SaveStartsFromTheSuggestionAndReturnsTheChosenName) {
  std::string path;
  ASSERT_EQ(file_dialog::SaveImage((folder / "a_retouched.png").string(), path), file_dialog::Result::Chosen);
  EXPECT_EQ(path, (folder / "a_retouched.png").string());
  // The typed name replaces the suggestion, while the folder stays that of the suggested path.
  plan.name = "other.tif";
  ASSERT_EQ(file_dialog::SaveImage((folder / "a_retouched.png").string(), path), file_dialog::Result::Chosen);
  EXPECT_EQ(path, (folder / "other.tif").string());
}

// The first open has a folder selected and returns it; the second has nothing selected and returns
// the folder the chooser shows, plan.folder.
TEST_F(FileDialog, AddFolderGivesTheSelectedFolderOrTheOneShown) {
  fs::create_directories(folder / "shoot");
  plan.response = file_dialog::kAddFolderResponse;
  plan.select = {(folder / "shoot").string()};
  std::vector<std::string> paths;
  ASSERT_EQ(file_dialog::OpenImages(paths), file_dialog::Result::Chosen);
  EXPECT_EQ(paths, std::vector<std::string>{(folder / "shoot").string()});
  plan.select.clear();
  ASSERT_EQ(file_dialog::OpenImages(paths), file_dialog::Result::Chosen);
  EXPECT_EQ(paths, std::vector<std::string>{folder.string()});
}

TEST_F(FileDialog, SaveAsOffersTheMaskAlone) {
  std::string path;
  file_dialog::SaveContent content = file_dialog::SaveContent::PhotoWithMask;
  ASSERT_EQ(file_dialog::SaveImage((folder / "a_retouched.png").string(), path, &content), file_dialog::Result::Chosen);
  // With no choice made, the content passed in stays PhotoWithMask.
  EXPECT_EQ(content, file_dialog::SaveContent::PhotoWithMask);
  plan.choice = "mask";
  ASSERT_EQ(file_dialog::SaveImage((folder / "a_retouched.png").string(), path, &content), file_dialog::Result::Chosen);
  EXPECT_EQ(content, file_dialog::SaveContent::MaskAlone);
}
