// Video pipeline set-up on the simulated SoC: sensor detection, the chain
// and its take-down, the codec setting and encoder reset, IDR requests.
#include "Media/Video.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/DebugLog.h"
#include "DeviceServices.h"
#include "HighDescriptors.h"
#include "Media/VideoSensor.h"
#include "Media/VideoStream.h"
#include "TestRoot.h"
#include "ThreadsNamed.h"
#include "mi/mi_sys.h"
#include "mi/mi_venc.h"
#include "WaitUntil.h"

namespace {
std::mutex log_lock;
std::vector<std::string> log_lines;

// Each test counts only its own lines.
void TapLog() {
  {
    std::lock_guard<std::mutex> guard(log_lock);
    log_lines.clear();
  }
  DebugLogSetTap([](int, const char* func, const char* message) {
    std::lock_guard<std::mutex> guard(log_lock);
    log_lines.push_back(std::string("[") + func + "] " + message);
  });
}

int CountLogLines(const std::string& part) {
  std::lock_guard<std::mutex> guard(log_lock);
  int count = 0;
  for (const std::string& line : log_lines) count += line.find(part) != std::string::npos;
  return count;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& each : lines)
    if (each == line) return true;
  return false;
}

// Index of the first journal line that starts with prefix, or -1.
long IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
  return -1;
}

// Takes stream packets of a channel (as the pump would, so the tap records
// them) until the file holds at least `bytes`, for up to 5 s.
std::string TapAfterTaking(const TestRoot& root, MI_VENC_CHN chn, const std::string& file, size_t bytes) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(5000));
  while (std::chrono::steady_clock::now() < deadline) {
    std::string content = root.ReadFile(file);
    if (content.size() >= bytes) return content;
    MI_VENC_Pack_t packs[16];
    MI_VENC_Stream_t stream = {packs, 16, 0};
    if (MI_VENC_GetStream(chn, &stream, 100) == MI_SUCCESS) MI_VENC_ReleaseStream(chn, &stream);
  }
  return root.ReadFile(file);
}

class VideoPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    TapLog();
    root_.WriteFile("/sim/camera.ini", "scale=8\ntap=1\n");
  }
  // The pipeline, its pump and the threads SysInit started (the MP4 writer
  // among them) end with the case, before its root goes.
  void TearDown() override {
    StopDeviceServices();
    DebugLogSetTap(nullptr);
  }
  TestRoot root_;
};
}  // namespace

TEST_F(VideoPipeline, BuildsTheChainStartsThePumpOnceAndTakesItDown) {
  root_.WriteFile("/customer/ISPFile.tar.xz", "archive");
  root_.WriteFile("/tmp/ISPFile/sc2335_day.bin", "profile");
  root_.WriteFile("/OTABurnStart", "");
  // Before the chain exists, IDR requests reach the (absent) encoders.
  RequestVideoIDR();
  EXPECT_EQ(CountLogLines("MI_VENC_RequestIdr Fail"), 3);

  ASSERT_EQ(SysInit(), 0);
  EXPECT_FALSE(root_.Exists("/OTABurnStart"));
  EXPECT_EQ(VideoInit(), 0);
  EXPECT_EQ(GetVideoInitState(), 1);
  EXPECT_EQ(IsVideoPipelineReady(), 1);
  EXPECT_EQ(GetSensorSaturationOffset(), 0);
  EXPECT_STREQ(GetSensorName(), "sc2335");
  EXPECT_EQ(CountLogLines("Sensor: sc2335"), 1);
  EXPECT_EQ(CountLogLines("1920x1080 25fps"), 1);
  EXPECT_TRUE(root_.Exists("/tmp/ISPFile.tar.xz"));

  std::vector<std::string> shell = root_.Journal("shell.log");
  EXPECT_EQ(shell, (std::vector<std::string>{"xz -d /tmp/ISPFile.tar.xz", "tar -xvf /tmp/ISPFile.tar -C /tmp",
                                             "rmmod drv_ms_cus_sc2335_MIPI", "rmmod drv_ms_cus_sc223A_MIPI",
                                             "insmod /customer/ko/sc2335_MIPI.ko chmap=1"}));
  std::vector<std::string> mi = root_.Journal("mi.log");
  for (const char* line :
       {"venc 0 created: codec 3 1920x1080", "venc 1 created: codec 3 1280x720", "venc 2 created: codec 3 640x360"})
    EXPECT_TRUE(Contains(mi, line)) << line;
  // Encoders are bound before the picture flows in from the VIF; the DIVP last.
  long encoders = IndexOf(mi, "bind 7/0/0/2 -> 2/0/2/0 type 1");
  long input = IndexOf(mi, "bind 6/0/0/0 -> 7/0/0/0 type 4");
  long divp = IndexOf(mi, "bind 7/0/0/2 -> 12/0/0/0 type 1");
  EXPECT_TRUE(Contains(mi, "bind 7/0/0/0 -> 2/0/0/0 type 16"));
  EXPECT_TRUE(encoders >= 0 && input > encoders && divp > input) << encoders << " " << input << " " << divp;
  // The day/night thread rewrites the exposure table meanwhile.
  std::vector<std::string> isp;
  for (const std::string& line : root_.Journal("isp.log"))
    if (line.rfind("long exposure table", 0) != 0) isp.push_back(line);
  EXPECT_EQ(isp, (std::vector<std::string>{"load /tmp/ISPFile/sc2335_day.bin ok", "saturation 0 36",
                                           "iqserver open 1920x1080 vpe 0"}))
      << "day profile, stored picture levels, tuning server";
  EXPECT_TRUE(Contains(root_.Journal("camera.log"), "orientation mirror 0 flip 0"));

  VideoUnInit();
  EXPECT_EQ(IsVideoPipelineReady(), 0);
  EXPECT_EQ(CountLogLines("VideoUnInit"), 1);
  mi = root_.Journal("mi.log");
  for (const char* line : {"venc 0 destroyed", "venc 1 destroyed", "venc 2 destroyed", "unbind 6/0/0/0 -> 7/0/0/0"})
    EXPECT_TRUE(Contains(mi, line)) << line;
  EXPECT_EQ(root_.Journal("camera.log").back(), "sensor disabled");
  isp.clear();
  for (const std::string& line : root_.Journal("isp.log"))
    if (line.rfind("long exposure table", 0) != 0) isp.push_back(line);
  EXPECT_EQ(isp.back(), "iqserver close");
  EXPECT_EQ(CountLogLines(" Fail "), 3) << "only the early IDR requests failed";

  // Down, IDR requests and encoder resets do nothing.
  RequestVideoIDR();
  ResetVideoEncoder();
  EXPECT_EQ(CountLogLines(" Fail "), 3);
  EXPECT_EQ(root_.Journal("mi.log").size(), mi.size());

  // Up again, without second copies of the pump.
  EXPECT_EQ(VideoInit(), 0);
  EXPECT_EQ(ThreadsNamed("venc_channel_func"), 1);
  EXPECT_EQ(IsVideoPipelineReady(), 1);
}

TEST_F(VideoPipeline, FindsTheSecondSensorTypeAndTurnsAFlippedSensor) {
  root_.WriteFile("/sim/camera.ini", "scale=8\nsensor=sc223A\n");
  root_.WriteFile("/DeviceInfo/SensorFlip", "");
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  EXPECT_EQ(VideoInit(), 0);
  EXPECT_EQ(GetSensorIndex(), 1);
  EXPECT_STREQ(GetSensorName(), "sc223A");
  EXPECT_EQ(GetSensorSaturationOffset(), -10);
  std::vector<std::string> shell = root_.Journal("shell.log");
  std::vector<std::string> modules(shell.begin() + 2, shell.end());
  EXPECT_EQ(modules,
            (std::vector<std::string>{"rmmod drv_ms_cus_sc2335_MIPI", "rmmod drv_ms_cus_sc223A_MIPI",
                                      "insmod /customer/ko/sc2335_MIPI.ko chmap=1", "rmmod drv_ms_cus_sc2335_MIPI",
                                      "insmod /customer/ko/sc223A_MIPI.ko chmap=1"}));
  EXPECT_TRUE(Contains(root_.Journal("camera.log"), "orientation mirror 1 flip 1"));
  // The tuning profile is not there on this board: only its load fails.
  EXPECT_EQ(root_.Journal("isp.log").front(), "load /tmp/ISPFile/sc223A_day.bin missing");
  EXPECT_EQ(IsVideoPipelineReady(), 1);
}

TEST_F(VideoPipeline, WithoutASensorNothingOfVideoStarts) {
  root_.WriteFile("/sim/camera.ini", "sensor=none\n");
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  EXPECT_EQ(VideoInit(), -1);
  EXPECT_EQ(CountLogLines("Sensor Init fail 0x"), 1);
  EXPECT_EQ(GetVideoInitState(), 0);
  EXPECT_EQ(GetSensorIndex(), -1);
  std::vector<std::string> shell = root_.Journal("shell.log");
  EXPECT_EQ(std::vector<std::string>(shell.end() - 4, shell.end()),
            (std::vector<std::string>{"insmod /customer/ko/sc2335_MIPI.ko chmap=1", "rmmod drv_ms_cus_sc2335_MIPI",
                                      "insmod /customer/ko/sc223A_MIPI.ko chmap=1", "rmmod drv_ms_cus_sc223A_MIPI"}));
  EXPECT_EQ(IndexOf(root_.Journal("mi.log"), "venc"), -1);
  EXPECT_EQ(ThreadsNamed("venc_channel_func"), 0);
}

TEST_F(VideoPipeline, ACodecChangeAndEncoderResetChangeTheStreams) {
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  ASSERT_EQ(VideoInit(), 0);
  std::string h265 = TapAfterTaking(root_, 0, "/sim/venc0.h265", 5);
  ASSERT_GE(h265.size(), 5u);
  EXPECT_EQ(h265.substr(0, 5), std::string("\0\0\0\1\x40", 5)) << "H.265 starts with its VPS";

  SetVideoEncodeType(0);
  EXPECT_EQ(GetVideoEncodeType(), 0);
  ResetVideoEncoder();
  std::string h264 = TapAfterTaking(root_, 0, "/sim/venc0.h264", 5);
  ASSERT_GE(h264.size(), 5u);
  EXPECT_EQ(h264.substr(0, 5), std::string("\0\0\0\1\x67", 5)) << "H.264 starts with its SPS";
  std::vector<std::string> mi = root_.Journal("mi.log");
  for (const char* line : {"venc 1 created: codec 2 1280x720", "venc 2 created: codec 2 640x360"})
    EXPECT_TRUE(Contains(mi, line)) << line;
  EXPECT_EQ(GetVideoStreamCodec(3), kVideoCodecJpeg);

  // A value other than 0 or 1 is kept but changes no stream.
  SetVideoEncodeType(7);
  EXPECT_EQ(GetVideoEncodeType(), 7);
  for (int entry = 0; entry < 3; ++entry) EXPECT_EQ(GetVideoStreamCodec(entry), kVideoCodecH264);
  SetVideoEncodeType(1);
  for (int entry = 0; entry < 3; ++entry) EXPECT_EQ(GetVideoStreamCodec(entry), kVideoCodecH265);
  EXPECT_EQ(GetVideoStreamCodec(3), kVideoCodecJpeg);
}

namespace {
// Reads packets of an entry's encoder until one that starts a key picture
// (with its first parameter set) comes, for up to 10 s; the codec it was
// labelled with and its first NAL header byte, or {0, 0}.
std::pair<int, uint8_t> ReadKeyPacket(int entry) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(10000));
  while (std::chrono::steady_clock::now() < deadline) {
    RequestVideoChannelIDR(entry);
    MI_VENC_Pack_t packs[16];
    MI_VENC_Stream_t stream = {packs, 16, 0};
    int codec = 0;
    if (ReadStreamChannel(entry, &stream, 100, &codec) != MI_SUCCESS) {
      // Nothing pending: wait for the encoder's next packet.
      struct pollfd readable = {MI_VENC_GetFd(entry), POLLIN, 0};
      poll(&readable, 1, 100);
      continue;
    }
    const uint8_t* data = packs[0].pu8Addr;
    const bool key = packs[0].u32Len > 4 && (data[4] == 0x40 || data[4] == 0x67);  // VPS or SPS
    const uint8_t header = packs[0].u32Len > 4 ? data[4] : 0;
    MI_VENC_ReleaseStream(entry, &stream);
    if (key) return {codec, header};
  }
  return {0, 0};
}
}  // namespace

// A codec change reaches an encoder only when it is rebuilt: until then its
// packets are of the codec it was built with, and the pump must label them
// so, not by the stream table, which follows the setting at once.
TEST_F(VideoPipeline, PacketsAreLabelledWithTheCodecTheirEncoderWasBuiltWith) {
  SetVideoEncodeType(1);
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  ASSERT_EQ(VideoInit(), 0);
  EXPECT_EQ(ReadKeyPacket(2), std::make_pair(kVideoCodecH265, uint8_t{0x40}));
  SetVideoEncodeType(0);
  EXPECT_EQ(GetVideoStreamCodec(2), kVideoCodecH264);
  EXPECT_EQ(ReadKeyPacket(2), std::make_pair(kVideoCodecH265, uint8_t{0x40})) << "not rebuilt yet";
  ResetVideoEncoder();
  EXPECT_EQ(ReadKeyPacket(2), std::make_pair(kVideoCodecH264, uint8_t{0x67}));
  // Without an encoder there is nothing to read.
  VideoUnInit();
  MI_VENC_Pack_t packs[16];
  MI_VENC_Stream_t stream = {packs, 16, 0};
  int codec = 0;
  EXPECT_NE(ReadStreamChannel(2, &stream, 0, &codec), MI_SUCCESS);
  SetVideoEncodeType(1);
  VideoPipelineResetForTest();
}

// Encoders built again after the process's descriptors passed select()'s
// 1024 (as after a flood of connections) are still read by the pump: the
// stream tap records what it took.
TEST_F(VideoPipeline, ThePumpReadsEncodersWhoseDescriptorsLieAboveSelectsLimit) {
  SetVideoEncodeType(1);
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  ASSERT_EQ(VideoInit(), 0);
  VideoUnInit();
  HighDescriptors high;
  ASSERT_EQ(VideoInit(), 0);
  for (MI_VENC_CHN chn = 0; chn < 3; ++chn) ASSERT_GE(MI_VENC_GetFd(chn), FD_SETSIZE) << chn;
  const size_t before = root_.ReadFile("/sim/venc0.h265").size();
  EXPECT_TRUE(WaitUntil([&] { return root_.ReadFile("/sim/venc0.h265").size() > before + 1000; }, 10000));
}

TEST(VideoStreamTable, EncoderLimitsFollowCodecAndWidth) {
  struct Case {
    int codec;
    uint32_t width, height;
    MI_VENC_RcMode_e mode;
    uint32_t bit_rate, max_qp, min_qp, b_frames;
  };
  const Case cases[] = {
      {kVideoCodecH264, 1920, 1080, E_MI_VENC_RC_MODE_H264AVBR, 6408, 30, 12, 2},
      {kVideoCodecH264, 1280, 720, E_MI_VENC_RC_MODE_H264AVBR, 1024, 38, 12, 2},
      {kVideoCodecH264, 640, 360, E_MI_VENC_RC_MODE_H264AVBR, 512, 36, 12, 2},
      {kVideoCodecH265, 1920, 1080, E_MI_VENC_RC_MODE_H265AVBR, 2048, 34, 12, 0},
      {kVideoCodecH265, 1280, 720, E_MI_VENC_RC_MODE_H265AVBR, 768, 38, 12, 0},
      {kVideoCodecH265, 640, 360, E_MI_VENC_RC_MODE_H265AVBR, 512, 36, 12, 0},
      {kVideoCodecH264, 800, 600, E_MI_VENC_RC_MODE_H264AVBR, 0, 0, 0, 2},
      {kVideoCodecH265, 800, 600, E_MI_VENC_RC_MODE_H265AVBR, 0, 0, 0, 0},
  };
  for (const Case& test : cases) {
    VideoStreamEntry entry = {1, 0, 0, 0, test.codec, test.width, test.height, 0, 0, 0, 0, kVideoBindFrame};
    MI_VENC_ChnAttr_t attr;
    FillEncoderAttr(entry, &attr);
    const MI_VENC_AttrH26x_t& ve =
        test.codec == kVideoCodecH264 ? attr.stVeAttr.stAttrH264e : attr.stVeAttr.stAttrH265e;
    const MI_VENC_AttrAvbr_t& rc =
        test.codec == kVideoCodecH264 ? attr.stRcAttr.stAttrH264Avbr : attr.stRcAttr.stAttrH265Avbr;
    std::string name = std::to_string(test.codec) + "/" + std::to_string(test.width);
    EXPECT_EQ(attr.stVeAttr.eType, test.codec) << name;
    EXPECT_EQ(ve.u32PicWidth, test.width) << name;
    EXPECT_EQ(ve.u32MaxPicHeight, test.height) << name;
    EXPECT_EQ(ve.bByFrame, 1) << name;
    EXPECT_EQ(ve.u32BFrameNum, test.b_frames) << name;
    EXPECT_EQ(attr.stRcAttr.eRcMode, test.mode) << name;
    EXPECT_EQ(rc.u32Gop, 50u) << name;
    EXPECT_EQ(rc.u32StatTime, 2u) << name;
    EXPECT_EQ(rc.u32SrcFrmRateNum, 25u) << name;
    EXPECT_EQ(rc.u32SrcFrmRateDen, 1u) << name;
    EXPECT_EQ(rc.u32MaxBitRate, test.bit_rate) << name;
    EXPECT_EQ(rc.u32MaxQp, test.max_qp) << name;
    EXPECT_EQ(rc.u32MinQp, test.min_qp) << name;
  }
  MI_VENC_ChnAttr_t jpeg;
  FillEncoderAttr(GetVideoStreamEntry(3), &jpeg);
  EXPECT_EQ(jpeg.stVeAttr.eType, E_MI_VENC_MODTYPE_JPEGE);
  EXPECT_EQ(jpeg.stRcAttr.eRcMode, E_MI_VENC_RC_MODE_MJPEGFIXQP);
  EXPECT_EQ(jpeg.stRcAttr.stAttrMjpegFixQp.u32Qfactor, 55u);
  EXPECT_EQ(jpeg.stVeAttr.stAttrJpeg.u32PicWidth, 640u);
  // The table as built: three enabled streams, the JPEG channel off.
  const uint32_t widths[] = {1920, 1280, 640, 640};
  for (int index = 0; index < kVideoStreamCount; ++index) {
    VideoStreamEntry entry = GetVideoStreamEntry(index);
    EXPECT_EQ(entry.enabled, index < 3 ? 1 : 0) << index;
    EXPECT_EQ(entry.width, widths[index]) << index;
    EXPECT_EQ(entry.venc_channel, static_cast<uint32_t>(index)) << index;
    EXPECT_EQ(entry.bind_type, index == 0 ? kVideoBindRing : kVideoBindFrame) << index;
  }
  EXPECT_EQ(CreateStreamChannel(4), -1);
}
