// The profile copy: SaveICC / GetICC / LoadICCProfile, and the iCCP chunk helpers.
#include <gtest/gtest.h>

#include <algorithm>

#include "ImageHandler.h"
#include "PngChunks.h"
#include "fixtures.h"

using fixture::Bytes;

namespace {

// Copies the iccLength bytes at iccData into a vector, so a handler with no profile (null data,
// zero length) gives an empty vector.
Bytes held(const ImageHandler& handler) {
  return Bytes(handler.iccData.get(), handler.iccData.get() + handler.iccLength);
}

// Counts every place the type's four letters occur in the raw bytes rather than walking chunk
// headers; it is enough to show a second iCCP chunk was not appended.
int countChunks(const Bytes& png, const std::string& type) {
  int count = 0;
  // After a match the search resumes one byte further on, so each occurrence is counted once.
  for (auto at = png.begin(); (at = std::search(at, png.end(), type.begin(), type.end())) != png.end(); ++at) ++count;
  return count;
}

}  // namespace

// The steps depend on one another: each call starts from what the previous one left held.
TEST(SaveICC, CopiesReplacesAndDrops) {
  const Bytes a = fixture::srgbProfile();
  const Bytes b = fixture::displayP3Profile();
  ImageHandler handler;

  handler.SaveICC(a.data(), uint32_t(a.size()));
  EXPECT_EQ(held(handler), a);
  EXPECT_NE(handler.iccData.get(), a.data());
  EXPECT_TRUE(handler.iccChanged);

  handler.iccChanged = false;
  // Passing back the held pointer with its own length must leave iccChanged false and the bytes
  // intact.
  handler.SaveICC(handler.iccData.get(), handler.iccLength);  // the array already held: nothing happens
  EXPECT_FALSE(handler.iccChanged);
  EXPECT_EQ(held(handler), a);

  // Offset 4 and length 8 must leave bytes 4 to 11 of the first profile, which needs the copy to
  // happen before the old array is freed.
  handler.SaveICC(handler.iccData.get() + 4, 8);  // a piece of the held array is copied before release
  EXPECT_EQ(held(handler), Bytes(a.begin() + 4, a.begin() + 12));

  handler.SaveICC(b.data(), uint32_t(b.size()));
  EXPECT_EQ(held(handler), b);

  handler.iccChanged = false;
  // A zero length drops the profile even with a non-null pointer, and that still counts as a
  // change.
  handler.SaveICC(b.data(), 0);
  EXPECT_EQ(handler.iccData, nullptr);
  EXPECT_EQ(handler.iccLength, 0u);
  EXPECT_TRUE(handler.iccChanged);
}

TEST(GetICC, GivesFreshCopiesAndClearsTheChangedFlag) {
  const Bytes profile = fixture::displayP3Profile();
  ImageHandler handler;
  handler.SaveICC(profile.data(), uint32_t(profile.size()));

  uint8_t* copy = nullptr;
  uint32_t length = 0;
  // The caller's copy must be a separate array from the held one, and handing it out clears
  // iccChanged.
  handler.GetICC(&copy, &length);
  EXPECT_FALSE(handler.iccChanged);
  ASSERT_EQ(length, profile.size());
  EXPECT_EQ(Bytes(copy, copy + length), profile);
  EXPECT_NE(copy, handler.iccData.get());

  handler.GetICC(&copy, &length);  // releases the first copy (a leak would show under ASan)
  EXPECT_EQ(Bytes(copy, copy + length), profile);

  handler.SaveICC(nullptr, 0);
  handler.GetICC(&copy, &length);  // no profile: sRGB for the caller
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(LoadICCProfile, KeepsUsableRGBProfilesOnly) {
  Bytes garbage(200, 0x33);
  const struct {
    const char* name;
    Bytes bytes;
    bool kept;
  } cases[] = {
      {"sRGB", fixture::srgbProfile(), true},  {"Display P3", fixture::displayP3Profile(), true},
      {"grey", fixture::grayProfile(), false}, {"garbage", garbage, false},
      {"3 bytes", Bytes{1, 2, 3}, false},      {"none", Bytes{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageHandler handler;
    // Ten garbage bytes are held first, so a rejected profile must clear them rather than leave
    // them.
    handler.SaveICC(garbage.data(), 10);  // whatever was held before is replaced or dropped
    bool errorFlag = false;
    std::string errorTitle;
    // The empty case passes a null pointer instead of data() of an empty vector.
    const int result = handler.LoadICCProfile(c.bytes.empty() ? nullptr : c.bytes.data(), uint32_t(c.bytes.size()),
                                              nullptr, errorFlag, errorTitle);
    // A rejected profile is not a failure: every case returns non-zero with errorFlag false.
    EXPECT_NE(result, 0);
    EXPECT_FALSE(errorFlag);
    EXPECT_EQ(held(handler), c.kept ? c.bytes : Bytes{});
  }
}

// setPngIccProfile is checked against lodepng's own decoder; readPngIccProfile against both.
TEST(PngIcc, ProfileChunkIsReplacedNotDuplicated) {
  const Bytes first = fixture::srgbProfile();
  const Bytes second = fixture::displayP3Profile();
  const fixture::Pixels pixels = fixture::randomPixels(3, 2, 3, 8, 4);
  Bytes png = fixture::encodePng(pixels, first);
  EXPECT_EQ(imageio::readPngIccProfile(png.data(), png.size()), first);

  // Replacing must leave exactly one iCCP chunk, readable by both decoders, and the decoded
  // samples unchanged.
  ASSERT_TRUE(imageio::setPngIccProfile(png, second.data(), second.size()));
  EXPECT_EQ(fixture::pngProfileByLodepng(png), second);
  EXPECT_EQ(countChunks(png, "iCCP"), 1);
  EXPECT_EQ(imageio::readPngIccProfile(png.data(), png.size()), second);
  EXPECT_EQ(fixture::decodePng(png, 3, 8).samples, pixels.samples);

  // A null pointer with zero length removes the profile chunk.
  ASSERT_TRUE(imageio::setPngIccProfile(png, nullptr, 0));
  EXPECT_TRUE(fixture::pngProfileByLodepng(png).empty());
}

TEST(PngIcc, NonPngBytesAreLeftAlone) {
  Bytes notPng = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0};
  const Bytes before = notPng;
  const Bytes profile = fixture::srgbProfile();
  // Bytes without the PNG signature are refused and left byte for byte as they were.
  EXPECT_FALSE(imageio::setPngIccProfile(notPng, profile.data(), profile.size()));
  EXPECT_EQ(notPng, before);
  EXPECT_TRUE(imageio::readPngIccProfile(notPng.data(), notPng.size()).empty());
}
