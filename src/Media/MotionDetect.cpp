// Motion detection: the zone crop and the SAD of two pictures.
#include "MotionDetect.h"

#include <atomic>
#include <cstring>

#include "AlarmProc.h"
#include "Common/DebugLog.h"
#include "IvePicture.h"
#include "MiLog.h"
#include "mi/mi_divp.h"
#include "mi/mi_ive.h"
#include "orvi/OrviConfig.h"

namespace {
// The IVE handle used by Create, Sad and Destroy. kZoneChannel is the DIVP channel whose crop and
// output size hold the zone.
constexpr MI_IVE_HANDLE kIveHandle = 3;
constexpr MI_DIVP_CHN kZoneChannel = 0;
constexpr int kPictureWidth = 640;
constexpr int kPictureHeight = 360;
// One SAD block edge, matching the 8×8 mode passed to MI_IVE_Sad. Each block becomes one entry of
// the output images.
constexpr int kBlock = 8;
// A lower threshold lets a smaller block difference count as motion. Level 0 is therefore the
// least sensitive and level 2 the most.
constexpr uint16_t kStartThreshold = 2880;
constexpr uint16_t kHumanFilterThreshold = 960;
constexpr uint16_t kLevelThresholds[3] = {7680, 5680, 2880};
constexpr char kHeap[] = "mma_heap_name0";

// This is atomic because sensitivity calls set it while the alarm thread reads it in
// MotionDetectProc.
std::atomic<uint16_t> threshold{kStartThreshold};

// Only an upper bound is checked: a negative percentage passes through unchanged.
int Clamp(int percent, int over) { return percent > 100 ? over : percent; }

// A block-per-entry image in media memory, mapped.
struct BlockImage {
  MI_PHY phy = 0;
  void* virt = nullptr;
  MI_U32 size = 0;
};

// If mapping fails, the allocation is released and phy reset to 0, so FreeImage on this image does
// nothing further.
bool AllocateImage(BlockImage* image, MI_U32 size) {
  image->size = size;
  if (MI_SYS_MMA_Alloc(kHeap, size, &image->phy) != MI_SUCCESS) return false;
  if (MI_SYS_Mmap(image->phy, size, &image->virt, 0) != MI_SUCCESS) {
    MI_SYS_MMA_Free(image->phy);
    image->phy = 0;
    return false;
  }
  memset(image->virt, 0, size);
  return true;
}

void FreeImage(BlockImage* image) {
  if (image->virt) MI_SYS_Munmap(image->virt, image->size);
  if (image->phy) MI_SYS_MMA_Free(image->phy);
  *image = BlockImage{};
}

}  // namespace

MotionZoneWindow MotionZoneToWindow(int enable, const AlarmZone& zone) {
  MotionZoneWindow window{0, 0, kPictureWidth, kPictureHeight, 480, 288};
  if (!enable) return window;
  int x = Clamp(zone.x, 0), y = Clamp(zone.y, 0), width = Clamp(zone.width, 100), height = Clamp(zone.height, 100);
  // Percentages map onto 160 × 90 steps of 4 pixels. For example, x 50 gives 50·160/100 = 80,
  // times 4 = 320, and width 25 gives 40·4 = 160.
  int crop_x = (x * 160 / 100) * 4, crop_y = (y * 90 / 100) * 4;
  int crop_width = (width * 160 / 100) * 4, crop_height = (height * 90 / 100) * 4;
  // The top 32 lines are left out of the zone.
  if (crop_y < 32) {
    crop_y = 32;
    crop_height = crop_height > 32 ? crop_height - 32 : 0;
  }
  window.crop_x = static_cast<uint16_t>(crop_x);
  window.crop_y = static_cast<uint16_t>(crop_y);
  window.crop_width = static_cast<uint16_t>(crop_width);
  window.crop_height = static_cast<uint16_t>(crop_height);
  // For example, width 25 gives 25·480/100 = 120, and (120 + 31) & ~31 = 128.
  window.out_width = static_cast<uint16_t>((width * 480 / 100 + 31) & ~31);
  window.out_height = static_cast<uint16_t>((height * 288 / 100 + 31) & ~31);
  return window;
}

MotionZoneWindow MotionCurrentWindow() { return MotionZoneToWindow(Orvi_GetAlarmZoneEnable(), Orvi_GetAlarmZone()); }

int MotionDetectSetZone() {
  MotionZoneWindow window = MotionCurrentWindow();
  MI_DIVP_ChnAttr_t attr;
  memset(&attr, 0, sizeof(attr));
  // The channel's current attributes are read first, so only the crop changes. The output size is
  // set only when both calls succeed.
  MI_S32 result = MI_DIVP_GetChnAttr(kZoneChannel, &attr);
  if (result != MI_SUCCESS) {
    LOG_ERROR("MI_DIVP_GetChnAttr Fail %#x", static_cast<unsigned>(result));
    return result;
  }
  attr.stCropRect = MI_SYS_WindowRect_t{window.crop_x, window.crop_y, window.crop_width, window.crop_height};
  result = MI_DIVP_SetChnAttr(kZoneChannel, &attr);
  if (result != MI_SUCCESS) {
    LOG_ERROR("MI_DIVP_SetChnAttr Fail %#x", static_cast<unsigned>(result));
    return result;
  }
  MI_DIVP_OutputPortAttr_t output;
  memset(&output, 0, sizeof(output));
  output.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  output.u32Width = window.out_width;
  output.u32Height = window.out_height;
  result = MI_DIVP_SetOutputPortAttr(kZoneChannel, &output);
  if (result != MI_SUCCESS) LOG_ERROR("MI_DIVP_SetOutputPortAttr Fail %#x", static_cast<unsigned>(result));
  return result;
}

int MotionDetectInit() { return MI_LOGGED("MI_IVE_Create", MI_IVE_Create(kIveHandle)); }

void MotionDetectDeInit() { MI_LOGGED("MI_IVE_Destroy", MI_IVE_Destroy(kIveHandle)); }

int MotionDetectProc(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b) {
  if (a == nullptr || b == nullptr) return 0;
  MI_IVE_SrcImage_t first = IvePictureImage(a), second = IvePictureImage(b);
  // Height is rounded up to a multiple of 32 before dividing. For example, 480 × 270 gives 60
  // columns and 288 / 8 = 36 rows.
  int columns = first.u16Width / kBlock;
  int rows = ((first.u16Height + 31) & ~31) / kBlock;
  if (columns <= 0 || rows <= 0) return 0;
  BlockImage sad, mask;
  // The SAD image takes 2 bytes per block and the mask 1. Both are allocated and freed on every
  // call.
  if (!AllocateImage(&sad, static_cast<MI_U32>(columns * rows * 2))) {
    LOG_ERROR("Can't allocate output buffer 0");
    return 0;
  }
  if (!AllocateImage(&mask, static_cast<MI_U32>(columns * rows))) {
    LOG_ERROR("Can't allocate output buffer 1");
    FreeImage(&sad);
    return 0;
  }
  MI_IVE_DstImage_t sad_image, mask_image;
  memset(&sad_image, 0, sizeof(sad_image));
  sad_image.eType = E_MI_IVE_IMAGE_TYPE_U16C1;
  sad_image.aphyPhyAddr[0] = sad.phy;
  sad_image.apu8VirAddr[0] = static_cast<MI_U8*>(sad.virt);
  sad_image.azu16Stride[0] = static_cast<MI_U16>(columns);
  sad_image.u16Width = static_cast<MI_U16>(columns);
  sad_image.u16Height = static_cast<MI_U16>(rows);
  mask_image = sad_image;
  mask_image.eType = E_MI_IVE_IMAGE_TYPE_U8C1;
  mask_image.aphyPhyAddr[0] = mask.phy;
  mask_image.apu8VirAddr[0] = static_cast<MI_U8*>(mask.virt);
  // The threshold is loaded once per call, so a sensitivity change takes effect from the next pair
  // of pictures.
  MI_IVE_SadCtrl_t control = {E_MI_IVE_SAD_MODE_MB_8X8, E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH, threshold.load(), 0, 255};
  int motion = 0;
  MI_S32 result = MI_IVE_Sad(kIveHandle, &first, &second, &sad_image, &mask_image, &control, 0);
  if (result != MI_SUCCESS) {
    LOG_ERROR("MI_IVE_Sad() return ERROR 0x%X", static_cast<unsigned>(result));
  } else {
    const MI_U8* bytes = static_cast<const MI_U8*>(mask.virt);
    // The scan stops at the first nonzero mask byte. The result stays 0 when MI_IVE_Sad fails.
    for (MI_U32 i = 0; i < mask.size && !motion; ++i) motion = bytes[i] != 0;
  }
  FreeImage(&sad);
  FreeImage(&mask);
  return motion;
}

int SetMotionSensitivity(int level) {
  // The human filter overrides the level, whatever its value.
  if (GetHumanFilterEnable()) {
    threshold = kHumanFilterThreshold;
    return 1;
  }
  // A level outside 0..2 leaves the current threshold as it is.
  if (level >= 0 && level <= 2) threshold = kLevelThresholds[level];
  return 0;
}

uint16_t GetMotionThreshold() { return threshold; }
void MotionDetectResetForTest() { threshold = kStartThreshold; }
