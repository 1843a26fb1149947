// On-screen regions: text classes and the GB2312 conversion, pixels in both
// canvas formats, bitmap-font text with its outline and line layout, the
// time stamp and the region set-up and take-down.
#include "Media/Osd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Media/OsdRegion.h"
#include "Media/OsdText.h"
#include "OsdTestSupport.h"
#include "TestRoot.h"
#include "mi/mi_rgn.h"
#include "mi/mi_sys.h"
#include "platform/Clock.h"
#include "WaitUntil.h"

namespace {
constexpr int kRegion = 20;

// A font file of `cells` glyphs of width x height, blank but for one set
// pixel (px, py) in each glyph listed.
std::string MakeFont(int width, int height, int cells, const std::vector<int>& marked, int px, int py) {
  size_t cell = static_cast<size_t>(width / 8) * height;
  std::string file(cell * cells, '\0');
  for (int index : marked)
    file[cell * index + static_cast<size_t>(py) * (width / 8) + px / 8] = static_cast<char>(0x80 >> (px % 8));
  return file;
}

uint16_t Pixel(const OsdCanvas& canvas, int x, int y) {
  const uint8_t* at = canvas.base + static_cast<size_t>(y) * canvas.stride + 2 * x;
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// Every non-zero pixel of an ARGB4444 canvas as "x,y=colour".
std::vector<std::string> Drawn(const OsdCanvas& canvas) {
  std::vector<std::string> pixels;
  for (uint32_t y = 0; y < canvas.height; ++y) {
    for (uint32_t x = 0; x < canvas.width; ++x) {
      uint16_t value = Pixel(canvas, static_cast<int>(x), static_cast<int>(y));
      if (value != 0) {
        char text[32];
        snprintf(text, sizeof(text), "%u,%u=%04X", x, y, value);
        pixels.push_back(text);
      }
    }
  }
  return pixels;
}

// A pixel of the text colour at (x, y) with its four-neighbour outline.
std::vector<std::string> Dot(int x, int y) {
  char text[5][32];
  snprintf(text[0], 32, "%d,%d=F000", x, y - 1);
  snprintf(text[1], 32, "%d,%d=F000", x - 1, y);
  snprintf(text[2], 32, "%d,%d=FFFF", x, y);
  snprintf(text[3], 32, "%d,%d=F000", x + 1, y);
  snprintf(text[4], 32, "%d,%d=F000", x, y + 1);
  return std::vector<std::string>(text, text + 5);
}

class OsdCanvasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASCII 8 x 16: 'A' has its one pixel at (3, 5); GB2312 16 x 16: the
    // character D6 D0 ("zhong") at (2, 2).
    root_.WriteFile("/customer/res/font/ascii_8x16", MakeFont(8, 16, 128, {'A'}, 3, 5));
    root_.WriteFile("/customer/res/font/hanzi_16x16",
                    MakeFont(16, 16, 94 * 94, {(0xD6 - 0xA1) * 94 + (0xD0 - 0xA1)}, 2, 2));
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
    ASSERT_EQ(OSDRegionSystemInit(), 0);
    ASSERT_EQ(OSDCreateRegion(kRegion, 400, 60, kOsdFormatArgb4444), 0);
  }
  std::vector<std::string> DrawnAfter(const char* text, int font = 0) {
    OSDClearCanvas(kRegion);
    EXPECT_EQ(OSDDrawText(kRegion, 0, 0, text, kOsdColourWhite, font), 0) << text;
    std::vector<std::string> drawn = Drawn(OSDGetCanvas(kRegion));
    std::sort(drawn.begin(), drawn.end());
    return drawn;
  }
  TestRoot root_;
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}
}  // namespace

TEST(OsdText, ClassesAndConversion) {
  struct Case {
    const char* text;
    int text_class;
    std::string converted;  // "" with result -1: not convertible
    int result;
  };
  const Case cases[] = {
      {"", kOsdTextEmpty, "", 0},
      {"12-05-2024 08:09:10", kOsdTextUtf8, "12-05-2024 08:09:10", 19},
      {"\xE4\xB8\xAD", kOsdTextUtf8, "\xD6\xD0", 2},                 // U+4E2D in UTF-8
      {"\xEF\xBB\xBF\xE4\xB8\xAD", kOsdTextUtf8Bom, "\xD6\xD0", 2},  // the same with a byte-order mark
      {"a\xC2\xA7"
       "b",
       kOsdTextUtf8,
       "a\xA1\xEC"
       "b",
       4},                                                // U+00A7 is in GB2312
      {"\xE2\x82\xAC", kOsdTextUtf8, "\xFF\xFF", 2},      // U+20AC is not
      {"\xD6\xD0 ok", kOsdTextGb2312, "\xD6\xD0 ok", 5},  // not UTF-8: copied
      {"\xF0\x9F\x98\x80", kOsdTextUtf8, "", -1},         // 4-byte sequences fail
      {"\xEF\xBB\xBF\xC3", kOsdTextUtf8Bom, "", -1},      // broken after the mark
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(OSDTextClass(test.text, strlen(test.text)), test.text_class);
    uint8_t out[64];
    int got = OSDConvertText(test.text, out, sizeof(out));
    EXPECT_EQ(got, test.result);
    if (got > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), got), test.converted);
    }
  }
  EXPECT_EQ(OSDTextClass(nullptr, 0), kOsdTextEmpty);
  // The output never runs past its capacity.
  uint8_t small[4] = {0, 0, 0, 0x5A};
  EXPECT_EQ(OSDConvertText("\xE4\xB8\xAD\xE4\xB8\xAD", small, 3), 2);
  EXPECT_EQ(small[3], 0x5A);
}

TEST_F(OsdCanvasTest, GlyphsAreOutlinedAndAdvanceByTheirWidthPlusOne) {
  EXPECT_EQ(DrawnAfter("A"), Sorted(Dot(1 + 3, 1 + 5)));
  // The second character starts one pixel further than the first one's width.
  EXPECT_EQ(DrawnAfter("AA"), Join({Dot(4, 6), Dot(1 + 1 + 8 + 3, 6)}));
  // Missing glyphs (here a blank space) still take their place.
  EXPECT_EQ(DrawnAfter(" A"), Sorted(Dot(1 + 1 + 8 + 3, 6)));
  // A Chinese character from the GB2312 font, with or without a byte-order mark.
  EXPECT_EQ(DrawnAfter("\xE4\xB8\xAD"), Sorted(Dot(1 + 2, 1 + 2)));
  EXPECT_EQ(DrawnAfter("\xEF\xBB\xBF\xE4\xB8\xAD"), Sorted(Dot(3, 3)));
  // A font index above 3 draws nothing.
  EXPECT_TRUE(DrawnAfter("A", 4).empty());
  // Fonts that are not there draw nothing either.
  EXPECT_TRUE(DrawnAfter("A", 1).empty());
}

TEST_F(OsdCanvasTest, LongTextWrapsAfter32BytesAndStrayBytesAreSkipped) {
  std::string text(33, 'A');
  std::vector<std::string> drawn = DrawnAfter(text.c_str());
  // Line 1 starts one glyph height plus one pixel lower: y = 17 + 1.
  std::vector<std::string> second = Dot(1 + 3, 17 + 1 + 5);
  for (const std::string& pixel : second) EXPECT_NE(std::find(drawn.begin(), drawn.end(), pixel), drawn.end()) << pixel;
  EXPECT_EQ(drawn.size(), 33u * 5u);
  // GB2312-class text: 0x80 and 0xFF are no characters at all.
  EXPECT_EQ(DrawnAfter("\x80"
                       "A\xFF"
                       "A"),
            Join({Dot(4, 6), Dot(1 + 1 + 8 + 3, 6)}));
}

TEST_F(OsdCanvasTest, PixelsOfBothFormatsAndIgnoredPlaces) {
  ASSERT_EQ(OSDCreateRegion(21, 5, 3, kOsdFormatI4), 0);
  OSDSetPixel(21, 0, 1, 0x13);
  OSDSetPixel(21, 1, 1, 0x5);
  OSDSetPixel(21, 2, 1, 0x7);
  OsdCanvas index = OSDGetCanvas(21);
  EXPECT_EQ(index.format, kOsdFormatI4);
  EXPECT_EQ(index.base[index.stride + 0], 0x53);
  EXPECT_EQ(index.base[index.stride + 1], 0x07);

  OSDSetPixel(kRegion, 399, 59, 0xABCD);
  OsdCanvas canvas = OSDGetCanvas(kRegion);
  EXPECT_EQ(Pixel(canvas, 399, 59), 0xABCD);
  for (auto place : {std::pair<int, int>{400, 0}, {0, 60}, {-1, 0}, {0, -1}})
    OSDSetPixel(kRegion, place.first, place.second, 1);
  OSDSetPixel(1024, 0, 0, 1);
  OSDSetPixel(-1, 0, 0, 1);
  OSDSetPixel(22, 0, 0, 1);  // a free record
  EXPECT_EQ(Drawn(canvas), (std::vector<std::string>{"399,59=ABCD"}));
  EXPECT_EQ(OSDGetCanvas(22).handle, -1);
  EXPECT_EQ(OSDGetCanvas(2000).handle, -1);
}

TEST(OsdTimeStamp, WaitsKeepTheUpdatesOnTheSecond) {
  const std::pair<long, long> cases[] = {{0, 980000}, {-20, 980000},    {1, 999999},     {250000, 750000},
                                         {999999, 1}, {1000000, 10000}, {3000000, 10000}};
  for (const auto& test : cases) EXPECT_EQ(OSDNextTimeStampWaitUs(test.first), test.second) << test.first;
}

TEST(OsdTimeStamp, RedrawsTheWholeRegionWithTheTimeOfDay) {
  TestRoot root;
  // Every printable character of the 16 x 32 and 8 x 16 fonts is a 2 x 2 block at its cell's top left.
  std::vector<int> printable;
  for (int code = 33; code < 127; ++code) printable.push_back(code);
  root.WriteFile("/customer/res/font/ascii_16x32", MakeFont(16, 32, 128, printable, 0, 0));
  root.WriteFile("/customer/res/font/ascii_8x16", MakeFont(8, 16, 128, printable, 0, 0));
  ASSERT_TRUE(BringUpOsd());
  struct timeval clock = {1700000000, 0};
  ASSERT_EQ(Plat_SetClock(&clock), 0);
  OsdCanvas large = OSDGetCanvas(kOsdStampRegionLarge);
  OsdCanvas small = OSDGetCanvas(kOsdStampRegionSmall);
  ASSERT_EQ(large.width, 600u);
  ASSERT_EQ(small.width, 200u);
  // Left-overs anywhere in the canvas are cleared by a redraw.
  memset(large.base, 0x5A, static_cast<size_t>(large.stride) * large.height);
  ASSERT_EQ(OSDUpdateTimeStamp(), 0);
  std::vector<std::string> first = Drawn(large);
  // "14-11-2023 22:13:20": 18 characters that are not blanks, one dot each,
  // outlined only right and below inside its cell.
  EXPECT_EQ(first.size(), 18u * 3u);
  EXPECT_EQ(Drawn(small).size(), 18u * 3u);
  clock.tv_sec += 1;
  ASSERT_EQ(Plat_SetClock(&clock), 0);
  ASSERT_EQ(OSDUpdateTimeStamp(), 0);
  EXPECT_EQ(Drawn(large), first) << "a digit changed, but each is one dot at the same place";

  // The thread redraws by itself about once a second.
  memset(large.base, 0, static_cast<size_t>(large.stride) * large.height);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(3000));
  while (Drawn(large).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Drawn(large).size(), 18u * 3u);
}

TEST(OsdRegions, SetUpOnTheThreeOutputsAndTakenDown) {
  TestRoot root;
  ASSERT_TRUE(BringUpOsd());
  struct Expected {
    int region;
    uint32_t width, height;
  };
  const Expected regions[] = {{12, 600, 40}, {13, 200, 40}, {0, 90, 90}, {1, 60, 60},  {2, 30, 30}, {6, 90, 90},
                              {7, 60, 60},   {8, 30, 30},   {9, 90, 90}, {10, 60, 60}, {11, 30, 30}};
  for (const Expected& region : regions) {
    OsdCanvas canvas = OSDGetCanvas(region.region);
    EXPECT_EQ(canvas.handle, region.region);
    EXPECT_EQ(canvas.format, kOsdFormatArgb4444);
    EXPECT_EQ(canvas.width, region.width) << region.region;
    EXPECT_EQ(canvas.height, region.height) << region.region;
  }
  EXPECT_EQ(OSDGetCanvas(3).handle, -1) << "the gate image draws into the lock image's regions";
  // Attached where the table says: a second attachment to the same port is refused.
  MI_RGN_ChnPort_t port1 = {E_MI_MODULE_ID_VPE, 0, 0, 1};
  MI_RGN_ChnPortParam_t param = {TRUE, {0, 0}, {100}};
  EXPECT_EQ(MI_RGN_AttachToChn(kOsdStampRegionLarge, &port1, &param), MI_ERR_EXIST);
  EXPECT_EQ(MI_RGN_AttachToChn(7, &port1, &param), MI_ERR_EXIST);
  EXPECT_EQ(OSDInit(), 0) << "a second call changes nothing";

  OSDDeInit();
  EXPECT_EQ(OSD_IsInit(), 0);
  for (const Expected& region : regions) EXPECT_EQ(OSDGetCanvas(region.region).handle, -1);
  MI_RGN_CanvasInfo_t info;
  EXPECT_NE(MI_RGN_GetCanvasInfo(kOsdStampRegionLarge, &info), MI_SUCCESS);
  EXPECT_EQ(OSDUpdateTimeStamp(), 0) << "nothing to draw into, and no harm";
}

TEST(OsdRegions, WithoutTheRegionSystemNothingStarts) {
  TestRoot root;
  EXPECT_NE(OSDRegionSystemInit(), 0) << "the media system is not up";
  EXPECT_NE(OSDInit(), 0);
  EXPECT_EQ(OSD_IsInit(), 0);
}
