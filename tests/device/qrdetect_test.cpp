// The QR-code reader: the letter-and-digit table, the shift coding of the
// apartment payload, the room lookup, ZBar scans of pictures made by the
// qrencode program, and the handling of a code read.
#include "Media/QRDetect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CustomerConfig.h"
#include "BindEntries.h"
#include "Common/DeviceBind.h"
#include "Common/TimeTask.h"
#include "RunProgram.h"
#include "TestRoot.h"

namespace {

TEST(QRTable, MirrorsLettersAndDigitsAndKeepsTheRest) {
  uint8_t table[128];
  QRBuildTable(table);
  struct Case {
    char from, to;
  } cases[] = {{'A', 'Z'}, {'Z', 'A'}, {'M', 'N'}, {'a', 'z'}, {'m', 'n'}, {'0', '9'},
               {'4', '5'}, {'9', '0'}, {' ', ' '}, {'?', '?'}, {'@', '@'}, {'~', '~'}};
  for (const Case& c : cases) EXPECT_EQ(table[static_cast<int>(c.from)], c.to) << c.from;
}

TEST(QRShift, EncodeThenDecodeGivesEveryTextBack) {
  uint8_t table[128];
  QRBuildTable(table);
  std::string all;
  for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
  for (int shift : {0, 15, 100}) {
    std::vector<char> coded(all.size() + 1);
    EXPECT_EQ(QRShiftEncode(all.c_str(), coded.data(), table, shift), all.size());
    // NUL would end the text: the character that codes to it is left out of the check.
    std::string text(coded.data(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      if (text[i] == '\0') continue;
      char one[2] = {text[i], '\0'}, out[2];
      QRShiftDecode(one, out, table, shift);
      EXPECT_EQ(out[0], all[i]) << shift << " " << i;
    }
  }
  char coded[16], back[16];
  QRShiftEncode("Door 4711!", coded, table, kQRShift);
  EXPECT_EQ(QRShiftDecode(coded, back, table, kQRShift), 10u);
  EXPECT_STREQ(back, "Door 4711!");
  // The payload digits: '0' + 15 is '?', which the table keeps; '2' + 15 is 'A', mirrored to 'Z'.
  QRShiftEncode("001234", coded, table, kQRShift);
  EXPECT_STREQ(coded, "??@ZYX");
}

void Bind(int ring, uint32_t room) {
  char evidence[40];
  snprintf(evidence, sizeof(evidence), "0c1b2a39-4857-4666-8a7b-8c9dae0f102%d", ring);
  SetBindEntry(ring, evidence, "", room, kBindFlagBound);
}

TEST(QRPayload, TheRoomNumberPicksTheBoundButton) {
  TestRoot root;
  ClearBindTable();
  Bind(1, 101);
  Bind(2, 1234);
  uint8_t table[128];
  QRBuildTable(table);
  auto code = [&](const char* digits) {
    static char out[80];
    QRShiftEncode(digits, out, table, kQRShift);
    return std::string(out);
  };
  struct Case {
    std::string text;
    int ring;
  } cases[] = {
      {code("001234"), 2},
      {code("9901015"), 1},       // room digits "0101"
      {code("0012340000"), 2},    // ten digits
      {code("00123400000"), -1},  // eleven: refused
      {code("005555"), -1},       // nobody in room 5555
      {code("00123a"), -1},       // not all digits
      {code("00123"), -1},        // too short to hold a room
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(QRPayloadToRing(c.text.c_str()), c.ring) << c.text;
  EXPECT_EQ(QRPayloadToRing(nullptr), -1);
}

// The luminance of a QR code of text drawn by qrencode: black modules of
// `module` pixels on white, in a width x height picture.
std::vector<uint8_t> QRPicture(const std::string& text, int width, int height, int module) {
  int status = -1;
  std::string art = RunProgram({"qrencode", "-t", "ASCII", "-m", "4", "-o", "-", text}, &status);
  EXPECT_EQ(status, 0);
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height, 235);
  std::istringstream lines(art);
  std::string line;
  int row = 0;
  int rows = 0;
  std::vector<std::string> all;
  while (std::getline(lines, line)) {
    if (!line.empty()) all.push_back(line);
  }
  rows = static_cast<int>(all.size());
  int left = (width - rows * module) / 2, top = (height - rows * module) / 2;
  for (row = 0; row < rows; ++row) {
    for (size_t column = 0; 2 * column < all[row].size(); ++column) {
      if (all[row][2 * column] != '#') continue;
      for (int y = 0; y < module; ++y)
        memset(&luma[static_cast<size_t>(top + row * module + y) * width + left + column * module], 16, module);
    }
  }
  return luma;
}

TEST(QRScan, ACodeInThePictureIsRead) {
  if (!HaveProgram("qrencode")) GTEST_SKIP() << "qrencode is not installed";
  std::vector<uint8_t> picture = QRPicture("??@ZYX", 320, 240, 6);
  char text[kQRTextMax + 1];
  ASSERT_EQ(QRCodeScanLuma(picture.data(), 320, 240, 320, text), 1);
  EXPECT_STREQ(text, "??@ZYX");
  // Rows with padding after them, through a picture record.
  std::vector<uint8_t> padded(400 * 240 * 3 / 2, 0);
  for (int y = 0; y < 240; ++y) memcpy(&padded[y * 400], &picture[y * 320], 320);
  MI_SYS_BufInfo_t info{};
  info.stFrameData.u16Width = 320;
  info.stFrameData.u16Height = 240;
  info.stFrameData.u32Stride[0] = 400;
  info.stFrameData.pVirAddr[0] = padded.data();
  ASSERT_EQ(QRCodeDetectProc(&info, text), 1);
  EXPECT_STREQ(text, "??@ZYX");
  // A long code keeps its first 64 bytes.
  std::string longer(100, 'x');
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>('a' + i % 26);
  picture = QRPicture(longer, 480, 480, 4);
  ASSERT_EQ(QRCodeScanLuma(picture.data(), 480, 480, 480, text), 1);
  EXPECT_EQ(std::string(text), longer.substr(0, kQRTextMax));
  // Nothing to read.
  std::vector<uint8_t> blank(320 * 240, 128);
  EXPECT_EQ(QRCodeScanLuma(blank.data(), 320, 240, 320, text), 0);
  EXPECT_STREQ(text, "");
  // The reader keeps its scanner: the code before is not read into a picture
  // without one, and a picture with one is read again.
  picture = QRPicture("??@ZYX", 320, 240, 6);
  ASSERT_EQ(QRCodeScanLuma(picture.data(), 320, 240, 320, text), 1);
  EXPECT_STREQ(text, "??@ZYX");
  EXPECT_EQ(QRCodeScanLuma(blank.data(), 320, 240, 320, text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(QRCodeScanLuma(blank.data(), 320, 240, 100, text), 0);
  EXPECT_EQ(QRCodeDetectProc(nullptr, text), 0);
}

TEST(QRHandle, ACodeWithNoBoundButtonIsNotSentButStillRests) {
  TestRoot root;
  ClearBindTable();
  GetCustomerConfig()->qr_available = 1;
  EXPECT_EQ(QRCodeHandleText("hello"), 0);
  EXPECT_EQ(GetQRCoolDown(), 25);
  Bind(0, 101);
  GetCustomerConfig()->qr_available = 0;  // reading switched off meanwhile
  EXPECT_EQ(QRCodeHandleText("hello"), 0);
}

// No code is read while a door is being opened: the lock timer or the gate
// timer runs.
TEST(QRHandle, NoReadingWhileTheLockOrGateTimerRuns) {
  TestRoot root;
  struct Case {
    bool lock, gate;
    int allowed;
  } cases[] = {{false, false, 1}, {true, false, 0}, {false, true, 0}, {true, true, 0}};
  for (const Case& c : cases) {
    StopTimeTask(TIMER_UNLOCK);
    StopTimeTask(TIMER_GATE);
    if (c.lock) StartTimeTask(TIMER_UNLOCK, 100);
    if (c.gate) StartTimeTask(TIMER_GATE, 100);
    EXPECT_EQ(QRScanAllowed(), c.allowed) << c.lock << c.gate;
  }
  StopTimeTask(TIMER_UNLOCK);
  StopTimeTask(TIMER_GATE);
}

}  // namespace
