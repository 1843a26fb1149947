// The simulated media system driven through the MI calls: sensor detection,
// a sensor -> VIF -> VPE -> VENC / DIVP chain, pictures lent to the program,
// regions blended into the pictures, IVE differences and ISP measurements.
#include <gtest/gtest.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "TestRoot.h"
#include "WaitUntil.h"
#include "mi/mi_divp.h"
#include "mi/mi_isp.h"
#include "mi/mi_ive.h"
#include "mi/mi_rgn.h"
#include "mi/mi_snr.h"
#include "mi/mi_sys.h"
#include "mi/mi_venc.h"
#include "mi/mi_vif.h"
#include "mi/mi_vpe.h"
#include "platform/Shell.h"

namespace {
// Builds a port on device 0; encoder ports are built in AddEncoder with the device the channel
// reports.
MI_SYS_ChnPort_t Port(MI_ModuleId_e module, MI_U32 channel, MI_U32 port) {
  return MI_SYS_ChnPort_t{module, 0, channel, port};
}

// A board with its sensor driver loaded and the chain sensor -> VIF -> VPE
// channel 0 running; ports and encoders are added by each test.
class SimBoard : public ::testing::Test {
 protected:
  // Brings the chain up in dependency order: camera description, system, sensor driver
  // (MI_SNR_Enable fails without it, as the SimSensor test shows), sensor at resolution index 0,
  // VIF device and port at the sensor's full 1920 x 1080, VPE channel 0, and last the realtime
  // bind VIF -> VPE at 25 to 25 fps.
  void StartChain(const std::string& camera) {
    root_.WriteFile("/sim/camera.ini", camera);
    ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
    // The result of insmod is not checked; a failed load shows up as MI_SNR_Enable failing two
    // lines on.
    Plat_Exec({"insmod", "/customer/ko/sc2335_MIPI.ko", "chmap=1"}, nullptr);
    ASSERT_EQ(MI_SNR_SetRes(E_MI_SNR_PAD_ID_0, 0), MI_SUCCESS);
    ASSERT_EQ(MI_SNR_Enable(E_MI_SNR_PAD_ID_0), MI_SUCCESS);
    MI_VIF_DevAttr_t device{};
    ASSERT_EQ(MI_VIF_SetDevAttr(0, &device), MI_SUCCESS);
    ASSERT_EQ(MI_VIF_EnableDev(0), MI_SUCCESS);
    MI_VIF_ChnPortAttr_t vif{};
    vif.stCapRect = MI_SYS_WindowRect_t{0, 0, 1920, 1080};
    vif.u16DestWidth = 1920;
    vif.u16DestHeight = 1080;
    ASSERT_EQ(MI_VIF_SetChnPortAttr(0, 0, &vif), MI_SUCCESS);
    ASSERT_EQ(MI_VIF_EnableChnPort(0, 0), MI_SUCCESS);
    MI_VPE_ChannelAttr_t channel{};
    channel.u16MaxW = 1920;
    channel.u16MaxH = 1080;
    ASSERT_EQ(MI_VPE_CreateChannel(0, &channel), MI_SUCCESS);
    ASSERT_EQ(MI_VPE_StartChannel(0), MI_SUCCESS);
    MI_SYS_ChnPort_t from = Port(E_MI_MODULE_ID_VIF, 0, 0), to = Port(E_MI_MODULE_ID_VPE, 0, 0);
    ASSERT_EQ(MI_SYS_BindChnPort2(&from, &to, 25, 25, E_MI_SYS_BIND_TYPE_REALTIME, 0), MI_SUCCESS);
  }

  // Sets the port's size and NV12 format, then its depth: user_depth is how many pictures the port
  // keeps for MI_SYS_ChnOutputPortGetBuf (0 keeps none), out of a total of 5.
  void EnablePort(MI_U32 port, MI_U16 width, MI_U16 height, MI_U32 user_depth) {
    MI_VPE_PortMode_t mode{};
    mode.u16Width = width;
    mode.u16Height = height;
    mode.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
    ASSERT_EQ(MI_VPE_SetPortMode(0, port, &mode), MI_SUCCESS);
    MI_SYS_ChnPort_t vpe = Port(E_MI_MODULE_ID_VPE, 0, port);
    ASSERT_EQ(MI_SYS_SetChnOutputPortDepth(&vpe, user_depth, 5), MI_SUCCESS);
    ASSERT_EQ(MI_VPE_EnablePort(0, port), MI_SUCCESS);
  }

  // Creates and starts a VENC channel, then binds the VPE port to it frame by frame; the bind
  // target uses the device id that MI_VENC_GetChnDevid reports for the channel.
  void AddEncoder(MI_VENC_CHN chn, MI_VENC_ModType_e codec, MI_U32 port, MI_U32 width, MI_U32 height) {
    MI_VENC_ChnAttr_t attr{};
    attr.stVeAttr.eType = codec;
    attr.stVeAttr.stAttrH264e.u32PicWidth = attr.stVeAttr.stAttrH264e.u32MaxPicWidth = width;
    attr.stVeAttr.stAttrH264e.u32PicHeight = attr.stVeAttr.stAttrH264e.u32MaxPicHeight = height;
    // The rate control mode follows the codec, while the AVBR values are the same for both.
    attr.stRcAttr.eRcMode = codec == E_MI_VENC_MODTYPE_H264E ? E_MI_VENC_RC_MODE_H264AVBR : E_MI_VENC_RC_MODE_H265AVBR;
    attr.stRcAttr.stAttrH264Avbr = MI_VENC_AttrAvbr_t{50, 2, 25, 1, 2048, 34, 12};
    ASSERT_EQ(MI_VENC_CreateChn(chn, &attr), MI_SUCCESS);
    ASSERT_EQ(MI_VENC_StartRecvPic(chn), MI_SUCCESS);
    MI_U32 device = 99;
    ASSERT_EQ(MI_VENC_GetChnDevid(chn, &device), MI_SUCCESS);
    MI_SYS_ChnPort_t from = Port(E_MI_MODULE_ID_VPE, 0, port);
    MI_SYS_ChnPort_t to = MI_SYS_ChnPort_t{E_MI_MODULE_ID_VENC, device, chn, 0};
    ASSERT_EQ(MI_SYS_BindChnPort2(&from, &to, 25, 25, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), MI_SUCCESS);
  }

  // Waits for the channel's descriptor, then takes one access unit.
  bool Take(MI_VENC_CHN chn, MI_VENC_Pack_t* pack, MI_VENC_Stream_t* stream) {
    // A channel that does not exist has no descriptor; GetFd gives -1 once a channel is destroyed,
    // as a test below checks.
    int fd = MI_VENC_GetFd(chn);
    if (fd < 0) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval wait = {5, 0};
    // select returns 1 only when the one descriptor is readable; a timeout after 5 s gives 0 and
    // an error gives -1, and both fail the take.
    if (select(fd + 1, &readable, nullptr, nullptr, &wait) != 1) return false;
    *stream = MI_VENC_Stream_t{pack, 16, 0};
    // The stream points at the caller's pack array with room for 16 packs; the caller releases it
    // with MI_VENC_ReleaseStream.
    return MI_VENC_GetStream(chn, stream, 1000) == MI_SUCCESS;
  }

  // A picture of the port taken after `after_pts`.
  bool TakePicture(MI_SYS_ChnPort_t port, MI_SYS_BufInfo_t* info, MI_SYS_BUF_HANDLE* handle, MI_U64 after_pts = 0) {
    // Pictures stamped at or before after_pts are put back at once, so older pictures queued in
    // the port are drained until a newer one arrives; the handle returned must be put back by the
    // caller.
    return WaitUntil([&] {
      if (MI_SYS_ChnOutputPortGetBuf(&port, info, handle) != MI_SUCCESS) return false;
      if (info->u64Pts > after_pts) return true;
      MI_SYS_ChnOutputPortPutBuf(*handle);
      return false;
    });
  }

  // Runs after every test on this fixture, also one that starts the chain late or not at all.
  void TearDown() override { MI_SNR_Disable(E_MI_SNR_PAD_ID_0); }

  // The test's own file tree: files such as /sim/camera.ini and /sim/venc0.h265 are written and
  // read through it.
  TestRoot root_;
};

// The sensor's clock (it stamps a picture before it reads the orientation), so
// a picture stamped after this reading was made after an earlier change.
MI_U64 SensorClockUs() {
  // CLOCK_MONOTONIC in microseconds, the unit compared with u64Pts in these tests: 5 s and
  // 250000000 ns give 5250000.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<MI_U64>(now.tv_sec) * 1000000u + static_cast<MI_U64>(now.tv_nsec) / 1000u;
}

int PackType(const MI_VENC_Pack_t& pack) {
  // stDataType holds the H.264 or H.265 type depending on the codec; copying its first int's bytes
  // compares either as a plain number (5, 19 or 1 below).
  int type = 0;
  memcpy(&type, &pack.stDataType, sizeof(type));
  return type;
}

int FirstNalType(int codec, const MI_VENC_Pack_t& pack) {
  // Byte 4 is the first header byte after the 4-byte start code; the type is read as in the
  // encoder tests.
  return codec == E_MI_VENC_MODTYPE_H264E ? pack.pu8Addr[4] & 0x1F : (pack.pu8Addr[4] >> 1) & 0x3F;
}
}  // namespace

TEST(SimSensor, AnswersOnlyWhenTheFittedSensorsDriverIsLoaded) {
  TestRoot root;
  // Each case writes a camera description, optionally loads a driver, and checks whether pad 0
  // enables: sc2335 answers when no sensor is named, a named sensor answers only to its own
  // driver, and sensor=none answers to no driver.
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  struct Case {
    const char* camera;
    const char* driver;
    bool answers;
  };
  const Case cases[] = {
      {"", nullptr, false},
      {"", "sc2335", true},
      {"sensor=sc223A\n", "sc2335", false},
      {"sensor=sc223A\n", "sc223A", true},
      {"sensor=none\n", "sc2335", false},
  };
  for (const Case& test : cases) {
    root.WriteFile("/sim/camera.ini", test.camera);
    // Drivers are loaded by file name and removed below by module name, so each case starts with
    // no driver loaded.
    if (test.driver) Plat_Exec({"insmod", std::string("/customer/ko/") + test.driver + "_MIPI.ko", "chmap=1"}, nullptr);
    EXPECT_EQ(MI_SNR_Enable(E_MI_SNR_PAD_ID_0) == MI_SUCCESS, test.answers)
        << test.camera << " " << (test.driver ? test.driver : "-");
    if (test.answers) {
      MI_SNR_PlaneInfo_t plane;
      ASSERT_EQ(MI_SNR_GetPlaneInfo(E_MI_SNR_PAD_ID_0, 0, &plane), MI_SUCCESS);
      // An answering sensor reports the driver's name and a 1920 x 1080 capture plane.
      EXPECT_STREQ(plane.s8SensorName, test.driver);
      EXPECT_EQ(plane.stCapRect.u16Width, 1920);
      EXPECT_EQ(plane.stCapRect.u16Height, 1080);
    }
    // Disabled before the next case so that its Enable is tried afresh.
    MI_SNR_Disable(E_MI_SNR_PAD_ID_0);
    if (test.driver) Plat_Exec({"rmmod", std::string("drv_ms_cus_") + test.driver + "_MIPI"}, nullptr);
  }
}

TEST_F(SimBoard, EncodersGiveOneAccessUnitPerPacketStartingWithAnIdr) {
  // Channel 0 encodes H.265 at 1920 x 1080 from port 0 and channel 2 H.264 at 640 x 360 from port
  // 2; tap=1 makes the simulation copy channel 0's output to /sim/venc0.h265.
  StartChain("scale=8\ntap=1\n");
  EnablePort(0, 1920, 1080, 0);
  EnablePort(2, 640, 360, 0);
  AddEncoder(0, E_MI_VENC_MODTYPE_H265E, 0, 1920, 1080);
  AddEncoder(2, E_MI_VENC_MODTYPE_H264E, 2, 640, 360);
  struct Expect {
    MI_VENC_CHN chn;
    int codec;
    int idr_type;
    int first_unit;
  };
  std::string tapped;
  // Each channel's first access unit is an IDR whose first unit is a parameter set (VPS 32 for
  // H.265, SPS 7 for H.264), delivered as one pack that starts with a 4-byte start code.
  for (const Expect& expect : {Expect{0, E_MI_VENC_MODTYPE_H265E, 19, 32}, Expect{2, E_MI_VENC_MODTYPE_H264E, 5, 7}}) {
    MI_VENC_Pack_t packs[16];
    MI_VENC_Stream_t stream;
    ASSERT_TRUE(Take(expect.chn, packs, &stream)) << expect.chn;
    ASSERT_EQ(stream.u32PackCount, 1u);
    EXPECT_EQ(PackType(packs[0]), expect.idr_type);
    EXPECT_EQ(FirstNalType(expect.codec, packs[0]), expect.first_unit);
    EXPECT_EQ(memcmp(packs[0].pu8Addr, "\0\0\0\1", 4), 0);
    // Collects exactly the bytes channel 0 handed out, for comparison with the tap file.
    if (expect.chn == 0) tapped.assign(reinterpret_cast<const char*>(packs[0].pu8Addr), packs[0].u32Len);
    // Each stream is released before the next take.
    EXPECT_EQ(MI_VENC_ReleaseStream(expect.chn, &stream), MI_SUCCESS);
    // The next one is a P picture.
    ASSERT_TRUE(Take(expect.chn, packs, &stream));
    EXPECT_EQ(PackType(packs[0]), 1);
    if (expect.chn == 0) tapped.append(reinterpret_cast<const char*>(packs[0].pu8Addr), packs[0].u32Len);
    EXPECT_EQ(MI_VENC_ReleaseStream(expect.chn, &stream), MI_SUCCESS);
  }
  // The tap holds exactly what the program took, in order.
  EXPECT_EQ(root_.ReadFile("/sim/venc0.h265"), tapped);

  // An IDR request makes the next picture an IDR.
  ASSERT_EQ(MI_VENC_RequestIdr(0, TRUE), MI_SUCCESS);
  // Access units encoded before the request may still be P pictures, so up to five are taken while
  // looking for the IDR.
  bool idr_seen = false;
  for (int n = 0; n < 5 && !idr_seen; ++n) {
    MI_VENC_Pack_t packs[16];
    MI_VENC_Stream_t stream;
    ASSERT_TRUE(Take(0, packs, &stream));
    idr_seen = packs[0].stDataType.eH265EType == E_MI_VENC_H265E_NALU_ISLICE;
    MI_VENC_ReleaseStream(0, &stream);
  }
  EXPECT_TRUE(idr_seen);
}

TEST_F(SimBoard, TakenPacketsStayValidAfterTheirChannelIsDestroyed) {
  // A pack taken before its channel is destroyed keeps its bytes and can still be released
  // afterwards; the destroyed channel then has no descriptor, and MI_VENC_Query rejects a null
  // pointer before it checks that the channel exists.
  StartChain("scale=8\n");
  EnablePort(2, 640, 360, 0);
  AddEncoder(2, E_MI_VENC_MODTYPE_H264E, 2, 640, 360);
  MI_VENC_Pack_t packs[16];
  MI_VENC_Stream_t stream;
  ASSERT_TRUE(Take(2, packs, &stream));
  // A copy made while the channel is alive, to compare against after destruction.
  std::vector<uint8_t> copy(packs[0].pu8Addr, packs[0].pu8Addr + packs[0].u32Len);
  MI_SYS_ChnPort_t from = Port(E_MI_MODULE_ID_VPE, 0, 2), to = MI_SYS_ChnPort_t{E_MI_MODULE_ID_VENC, 0, 2, 0};
  ASSERT_EQ(MI_SYS_UnBindChnPort(&from, &to), MI_SUCCESS);
  ASSERT_EQ(MI_VENC_StopRecvPic(2), MI_SUCCESS);
  ASSERT_EQ(MI_VENC_DestroyChn(2), MI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(packs[0].pu8Addr, packs[0].pu8Addr + packs[0].u32Len), copy);
  EXPECT_EQ(MI_VENC_ReleaseStream(2, &stream), MI_SUCCESS);
  EXPECT_EQ(MI_VENC_GetFd(2), -1);
  EXPECT_EQ(MI_VENC_Query(2, nullptr), MI_ERR_NULL_PTR);
  MI_VENC_ChnStat_t stat;
  EXPECT_EQ(MI_VENC_Query(2, &stat), MI_ERR_UNEXIST);
}

TEST_F(SimBoard, PortsLendPicturesAtTheSizeTheProgramSet) {
  // VPE port 2 keeps one picture for the program; DIVP channel 0 takes that port's whole 640 x 360
  // picture, scales it to 480 x 288 and keeps two.
  StartChain("scale=4\n");
  EnablePort(2, 640, 360, 1);
  MI_DIVP_ChnAttr_t attr{};
  attr.stCropRect = MI_SYS_WindowRect_t{0, 0, 640, 360};
  ASSERT_EQ(MI_DIVP_CreateChn(0, &attr), MI_SUCCESS);
  MI_DIVP_OutputPortAttr_t output{E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420, E_MI_SYS_COMPRESS_MODE_NONE, 480, 288};
  ASSERT_EQ(MI_DIVP_SetOutputPortAttr(0, &output), MI_SUCCESS);
  MI_SYS_ChnPort_t divp = Port(E_MI_MODULE_ID_DIVP, 0, 0), vpe = Port(E_MI_MODULE_ID_VPE, 0, 2);
  ASSERT_EQ(MI_SYS_SetChnOutputPortDepth(&divp, 2, 5), MI_SUCCESS);
  ASSERT_EQ(MI_SYS_BindChnPort2(&vpe, &divp, 25, 25, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0), MI_SUCCESS);
  ASSERT_EQ(MI_DIVP_StartChn(0), MI_SUCCESS);
  struct Case {
    MI_SYS_ChnPort_t port;
    MI_U16 width, height;
  };
  for (const Case& test : {Case{vpe, 640, 360}, Case{divp, 480, 288}}) {
    MI_SYS_BufInfo_t info;
    MI_SYS_BUF_HANDLE handle;
    // The VPE port and the DIVP port each lend a picture at the size set for them.
    ASSERT_TRUE(TakePicture(test.port, &info, &handle)) << test.width;
    EXPECT_EQ(info.stFrameData.ePixelFormat, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420);
    EXPECT_EQ(info.stFrameData.u16Width, test.width);
    EXPECT_EQ(info.stFrameData.u16Height, test.height);
    // Lines may be padded, so the stride is only bounded below by the width.
    EXPECT_GE(info.stFrameData.u32Stride[0], test.width);
    // The physical address leads to the same bytes.
    void* mapped = nullptr;
    // Mapping the luma plane's physical address yields the same virtual address the buffer info
    // carries.
    ASSERT_EQ(MI_SYS_Mmap(info.stFrameData.phyAddr[0], test.width * test.height, &mapped, FALSE), MI_SUCCESS);
    EXPECT_EQ(mapped, info.stFrameData.pVirAddr[0]);
    EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_SUCCESS);
    // A handle goes back only once; the second return is refused.
    EXPECT_EQ(MI_SYS_ChnOutputPortPutBuf(handle), MI_ERR_ILLEGAL_PARAM);
  }
  // A port without user depth keeps nothing.
  MI_SYS_ChnPort_t vif = Port(E_MI_MODULE_ID_VIF, 0, 0);
  MI_SYS_BufInfo_t info;
  MI_SYS_BUF_HANDLE handle;
  // VIF port 0 never had a depth set, so it lends nothing.
  EXPECT_EQ(MI_SYS_ChnOutputPortGetBuf(&vif, &info, &handle), MI_ERR_NOBUF);
}

TEST_F(SimBoard, RegionsShowInThePictureAfterTheirCanvasIsUpdated) {
  // The still source shows a bright bar at (24, 24) and at (72, 24); an opaque black 64 x 64 OSD
  // region on VPE port 2 at (0, 0) covers the first point only after MI_RGN_UpdateCanvas, and no
  // longer once detached.
  StartChain("scale=4\nsource=still\n");
  EnablePort(2, 640, 360, 1);
  MI_RGN_PaletteTable_t palette{};
  ASSERT_EQ(MI_RGN_Init(&palette), MI_SUCCESS);
  MI_RGN_Attr_t attr{E_MI_RGN_TYPE_OSD, {E_MI_RGN_PIXEL_FORMAT_ARGB4444, {64, 64}}};
  ASSERT_EQ(MI_RGN_Create(7, &attr), MI_SUCCESS);
  MI_RGN_ChnPort_t port{E_MI_MODULE_ID_VPE, 0, 0, 2};
  MI_RGN_ChnPortParam_t param{TRUE, {0, 0}, {100}};
  ASSERT_EQ(MI_RGN_AttachToChn(7, &port, &param), MI_SUCCESS);
  MI_RGN_CanvasInfo_t canvas;
  ASSERT_EQ(MI_RGN_GetCanvasInfo(7, &canvas), MI_SUCCESS);
  // ARGB4444 takes two bytes a pixel, so a 64-pixel line needs at least 128 bytes of stride.
  ASSERT_GE(canvas.u32Stride, 128u);
  for (int y = 0; y < 64; ++y) {
    uint8_t* line = reinterpret_cast<uint8_t*>(canvas.virtAddr) + y * canvas.u32Stride;
    for (int x = 0; x < 64; ++x) {
      // Each pixel is stored low byte first.
      line[2 * x] = 0x00;  // opaque black: 0xF000
      line[2 * x + 1] = 0xF0;
    }
  }
  MI_SYS_ChnPort_t vpe = Port(E_MI_MODULE_ID_VPE, 0, 2);
  // Takes a picture stamped after `after`, reads the luma byte at (x, y), reports the picture's
  // pts and puts the picture back.
  auto luma_at = [&](MI_U64 after, int x, int y, MI_U64* pts) {
    MI_SYS_BufInfo_t info;
    MI_SYS_BUF_HANDLE handle;
    EXPECT_TRUE(TakePicture(vpe, &info, &handle, after));
    int value = static_cast<uint8_t*>(info.stFrameData.pVirAddr[0])[y * info.stFrameData.u32Stride[0] + x];
    *pts = info.u64Pts;
    MI_SYS_ChnOutputPortPutBuf(handle);
    return value;
  };
  // Drawn but not yet updated: the white bar still shows.
  MI_U64 pts = 0;
  EXPECT_GT(luma_at(0, 24, 24, &pts), 200);
  // The next picture may have been blended before a change: the one after it shows the change.
  auto luma_after_change = [&](int x, int y) {
    // One picture is taken and dropped, because it may have been blended before the change; the
    // one after it must show the change, and its pts becomes the new reference.
    MI_U64 skipped = 0;
    luma_at(pts, x, y, &skipped);
    return luma_at(skipped, x, y, &pts);
  };
  // Drawing into the canvas left the picture unchanged; this call publishes it.
  ASSERT_EQ(MI_RGN_UpdateCanvas(7), MI_SUCCESS);
  int covered = luma_after_change(24, 24);
  // An `after` of pts - 1 admits the picture just read if the port still holds it; x = 72 lies
  // right of the 64-pixel region, so that point stays bright.
  int beside = luma_at(pts - 1, 72, 24, &pts);  // the same picture or a later one
  EXPECT_LT(covered, 40);
  EXPECT_GT(beside, 200);
  // Detached, it is gone again.
  ASSERT_EQ(MI_RGN_DetachFromChn(7, &port), MI_SUCCESS);
  EXPECT_GT(luma_after_change(24, 24), 200);
  EXPECT_EQ(MI_RGN_Destroy(7), MI_SUCCESS);
  EXPECT_EQ(MI_RGN_DeInit(), MI_SUCCESS);
}

TEST(SimIve, SadMarksTheBlocksThatChangedByTheThreshold) {
  // The engine takes images by physical address; the test maps the same memory to fill the inputs
  // and read the outputs.
  TestRoot root;
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  ASSERT_EQ(MI_IVE_Create(3), MI_SUCCESS);
  EXPECT_EQ(MI_IVE_Create(3), MI_ERR_EXIST);
  auto image = [](MI_IVE_ImageType_e type, MI_U16 width, MI_U16 height, size_t element) {
    MI_IVE_Image_t made{};
    made.eType = type;
    made.u16Width = width;
    made.u16Height = height;
    made.azu16Stride[0] = width;
    // Each image gets width * height * element bytes: 512 for the 32 x 16 inputs, 16 for the 4 x 2
    // 16-bit SAD output and 8 for the 4 x 2 mask.
    EXPECT_EQ(MI_SYS_MMA_Alloc("mma_heap_name0", static_cast<MI_U32>(width * height * element), &made.aphyPhyAddr[0]),
              MI_SUCCESS);
    return made;  // physical address only, as the engine takes it
  };
  MI_IVE_Image_t a = image(E_MI_IVE_IMAGE_TYPE_U8C1, 32, 16, 1), b = image(E_MI_IVE_IMAGE_TYPE_U8C1, 32, 16, 1);
  MI_IVE_Image_t sad = image(E_MI_IVE_IMAGE_TYPE_U16C1, 4, 2, 2), mask = image(E_MI_IVE_IMAGE_TYPE_U8C1, 4, 2, 1);
  void *pa, *pb, *psad, *pmask;
  ASSERT_EQ(MI_SYS_Mmap(a.aphyPhyAddr[0], 512, &pa, FALSE), MI_SUCCESS);
  ASSERT_EQ(MI_SYS_Mmap(b.aphyPhyAddr[0], 512, &pb, FALSE), MI_SUCCESS);
  ASSERT_EQ(MI_SYS_Mmap(sad.aphyPhyAddr[0], 16, &psad, FALSE), MI_SUCCESS);
  ASSERT_EQ(MI_SYS_Mmap(mask.aphyPhyAddr[0], 8, &pmask, FALSE), MI_SUCCESS);
  // Block (1, 0) differs by 50 per pixel (SAD 3200), block (2, 1) by 40 (2560).
  for (int y = 0; y < 16; ++y) {
    // With 8 x 8 blocks the 32 x 16 picture is a 4 x 2 grid, and a block changed by d per pixel
    // sums to 64 * d: 50 gives 3200, 40 gives 2560.
    for (int x = 0; x < 32; ++x) {
      static_cast<uint8_t*>(pa)[y * 32 + x] = 100;
      int change = (y < 8 && x >= 8 && x < 16) ? 50 : (y >= 8 && x >= 16 && x < 24) ? 40 : 0;
      static_cast<uint8_t*>(pb)[y * 32 + x] = static_cast<uint8_t>(100 + change);
    }
  }
  // Threshold 2880 lies between 2560 and 3200, so only block (1, 0) is marked.
  MI_IVE_SadCtrl_t ctrl{E_MI_IVE_SAD_MODE_MB_8X8, E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH, 2880, 0, 255};
  ASSERT_EQ(MI_IVE_Sad(3, &a, &b, &sad, &mask, &ctrl, TRUE), MI_SUCCESS);
  const uint8_t* marks = static_cast<uint8_t*>(pmask);
  // The mask holds one byte per block, row by row: block (1, 0) is index 1 and block (2, 1) is
  // index 1 * 4 + 2 = 6.
  EXPECT_EQ(std::vector<uint8_t>(marks, marks + 8), (std::vector<uint8_t>{0, 255, 0, 0, 0, 0, 0, 0}));
  const uint8_t* sums = static_cast<uint8_t*>(psad);
  // Sums are 16-bit little-endian, so block index 1 occupies bytes 2 and 3 and block index 6 bytes
  // 12 and 13.
  EXPECT_EQ(sums[2] | (sums[3] << 8), 3200);
  EXPECT_EQ(sums[12] | (sums[13] << 8), 2560);
  // With a lower threshold both blocks count.
  ctrl.u16Thr = 960;
  // 960 lies below both sums, so block 6 is marked too.
  ASSERT_EQ(MI_IVE_Sad(3, &a, &b, &sad, &mask, &ctrl, TRUE), MI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(marks, marks + 8), (std::vector<uint8_t>{0, 255, 0, 0, 0, 0, 255, 0}));
  // Pictures of different sizes are refused.
  MI_IVE_Image_t small = a;
  // The second source becomes 16 wide against the first's 32.
  small.u16Width = 16;
  EXPECT_EQ(MI_IVE_Sad(3, &a, &small, &sad, &mask, &ctrl, TRUE), MI_ERR_ILLEGAL_PARAM);
  EXPECT_EQ(MI_IVE_Destroy(3), MI_SUCCESS);
  // After Destroy, handle 3 no longer exists.
  EXPECT_EQ(MI_IVE_Sad(3, &a, &b, &sad, &mask, &ctrl, TRUE), MI_ERR_UNEXIST);
}

TEST(SimIsp, MeasurementsFollowTheLightAndProfilesMustExist) {
  TestRoot root;
  // light.ini sets the scene that the simulated ISP and sensor report: brightness value,
  // per-channel averages, shutter time and sensor frame rate; each query returns the value
  // written.
  root.WriteFile("/sim/light.ini", "bv=-60000\nr=90\ng=100\nb=110\nshutter_us=33000\nsensor_fps=12\n");
  MI_ISP_AE_EXPO_INFO_TYPE_t exposure;
  ASSERT_EQ(MI_ISP_AE_QueryExposureInfo(0, &exposure), MI_SUCCESS);
  EXPECT_EQ(exposure.s32BV, -60000);
  EXPECT_EQ(exposure.stExpoValueLong.u32US, 33000u);
  // static keeps the 11520-block statistics array off the stack.
  static MI_ISP_AWB_HW_STATISTICS_t stats;
  ASSERT_EQ(MI_ISP_AWB_GetHWStats(0, &stats), MI_SUCCESS);
  // Every block carries the same averages; the first, a middle and the last are checked.
  EXPECT_EQ(stats.nBlkX * stats.nBlkY, 11520);
  EXPECT_EQ(stats.nAvg[11519].uAvgR, 90);
  EXPECT_EQ(stats.nAvg[0].uAvgG, 100);
  EXPECT_EQ(stats.nAvg[5000].uAvgB, 110);
  MI_U32 fps = 0;
  ASSERT_EQ(MI_SNR_GetFps(E_MI_SNR_PAD_ID_0, &fps), MI_SUCCESS);
  EXPECT_EQ(fps, 12u);

  MI_ISP_AE_EXPO_TABLE_TYPE_t table;
  ASSERT_EQ(MI_ISP_AE_GetPlainLongExpoTable(0, &table), MI_SUCCESS);
  // A table read back can be written again unchanged.
  EXPECT_EQ(MI_ISP_AE_SetPlainLongExpoTable(0, &table), MI_SUCCESS);

  // Only a profile file that exists loads; the table call and each load attempt leave a line in
  // isp.log, in call order.
  root.WriteFile("/tmp/ISPFile/sc2335_day.bin", "profile");
  EXPECT_EQ(MI_ISP_API_CmdLoadBinFile(0, "/tmp/ISPFile/sc2335_day.bin", 0), MI_SUCCESS);
  EXPECT_NE(MI_ISP_API_CmdLoadBinFile(0, "/tmp/ISPFile/sc2335_night.bin", 0), MI_SUCCESS);
  EXPECT_EQ(root.Journal("isp.log"),
            (std::vector<std::string>{"long exposure table 3 entries", "load /tmp/ISPFile/sc2335_day.bin ok",
                                      "load /tmp/ISPFile/sc2335_night.bin missing"}));
}

TEST_F(SimBoard, IspHasItsParametersOnceTheScalerSawAPicture) {
  // The IQ parameters count as ready only while the VPE runs: the flag is 0 before the chain
  // starts and drops back to 0 once the channel stops.
  MI_ISP_IQ_PARAM_INIT_INFO_TYPE_t status{};
  ASSERT_EQ(MI_ISP_IQ_GetParaInitStatus(0, &status), MI_SUCCESS);
  EXPECT_EQ(status.bFlag, 0);
  StartChain("scale=8\n");
  // Waited for, since the flag rises only after a picture has passed the scaler.
  EXPECT_TRUE(WaitUntil([&] { return MI_ISP_IQ_GetParaInitStatus(0, &status) == MI_SUCCESS && status.bFlag == 1; }));
  ASSERT_EQ(MI_VPE_StopChannel(0), MI_SUCCESS);
  ASSERT_EQ(MI_ISP_IQ_GetParaInitStatus(0, &status), MI_SUCCESS);
  EXPECT_EQ(status.bFlag, 0);
}

TEST_F(SimBoard, CameraShowsARawFileAndTurnsItsPicture) {
  // One 64 x 36 I420 picture: dark top half, bright bottom half.
  std::string picture(64 * 36 * 3 / 2, '\x80');
  // Only the 64 * 36 luma bytes are set; the chroma that follows keeps the 0x80 fill.
  for (int y = 0; y < 36; ++y) memset(&picture[y * 64], y < 18 ? 40 : 220, 64);
  root_.WriteFile("/customer/test.yuv", picture);
  // yuv_size gives the raw file's picture size; the picture is shown scaled up to the 640 x 360
  // port.
  StartChain("scale=4\nsource=/customer/test.yuv\nyuv_size=64x36\n");
  EnablePort(2, 640, 360, 1);
  MI_SYS_ChnPort_t vpe = Port(E_MI_MODULE_ID_VPE, 0, 2);
  auto top_and_bottom = [&](MI_U64 after, MI_U64* pts) {
    MI_SYS_BufInfo_t info;
    MI_SYS_BUF_HANDLE handle;
    EXPECT_TRUE(TakePicture(vpe, &info, &handle, after));
    const uint8_t* luma = static_cast<uint8_t*>(info.stFrameData.pVirAddr[0]);
    MI_U32 stride = info.stFrameData.u32Stride[0];
    // Scaled ten times, output row 40 falls in the source's top half (row 4) and row 320 in its
    // bottom half (row 32).
    std::pair<int, int> values{luma[40 * stride + 320], luma[320 * stride + 320]};
    *pts = info.u64Pts;
    MI_SYS_ChnOutputPortPutBuf(handle);
    return values;
  };
  MI_U64 pts = 0;
  EXPECT_EQ(top_and_bottom(0, &pts), (std::pair<int, int>{40, 220}));
  // With these flags the picture turns upside down, so the two halves swap.
  ASSERT_EQ(MI_SNR_SetOrien(E_MI_SNR_PAD_ID_0, FALSE, TRUE), MI_SUCCESS);
  // A picture made after the change: pictures stamped before it may still
  // wait in the port, however old the first one was.
  MI_U64 changed = SensorClockUs();
  // The clock read after the change is a floor for the pts: any picture stamped later was made
  // after the change.
  EXPECT_EQ(top_and_bottom(changed, &pts), (std::pair<int, int>{220, 40}));
}

TEST_F(SimBoard, MirroredSensorShowsTheBarsTheOtherWayRound) {
  // With the first flag of MI_SNR_SetOrien set the picture is mirrored left to right, so the point
  // (20, 100) moves from the white bar to the black one; 235 and 16 are video-range white and
  // black luma.
  StartChain("scale=4\nsource=still\n");
  EnablePort(2, 640, 360, 1);
  MI_SYS_ChnPort_t vpe = Port(E_MI_MODULE_ID_VPE, 0, 2);
  auto left = [&](MI_U64 after, MI_U64* pts) {
    MI_SYS_BufInfo_t info;
    MI_SYS_BUF_HANDLE handle;
    EXPECT_TRUE(TakePicture(vpe, &info, &handle, after));
    int value = static_cast<uint8_t*>(info.stFrameData.pVirAddr[0])[100 * info.stFrameData.u32Stride[0] + 20];
    *pts = info.u64Pts;
    MI_SYS_ChnOutputPortPutBuf(handle);
    return value;
  };
  MI_U64 pts = 0;
  EXPECT_EQ(left(0, &pts), 235);  // the white bar
  ASSERT_EQ(MI_SNR_SetOrien(E_MI_SNR_PAD_ID_0, TRUE, FALSE), MI_SUCCESS);
  // As in the upside-down test, only a picture stamped after this reading surely shows the mirror.
  EXPECT_EQ(left(SensorClockUs(), &pts), 16);  // the black bar
}
