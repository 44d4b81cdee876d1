// One engine with its networks for a whole suite of window tests: loading the networks takes
// seconds, so the suite shares it. The shell's hooks are installed and file dialogs answer Cancel.
#pragma once

#include <gtest/gtest.h>

#include "file_dialog.h"
#include "glfw_window.h"
#include "photo_creator.h"

class WindowSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallWindowShell();
    file_dialog::CancelDialogs(true);  // " Select Image " opens the open-file dialog after its frame
    engine = new PhotoCreator(true);
    engine->InitAILayers(OpenCL);
    ASSERT_TRUE(engine->LoadModelSystem(OpenCL) && engine->LoadModel(OpenCL, false)) << engine->errorText;
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  static inline PhotoCreator* engine = nullptr;
};
