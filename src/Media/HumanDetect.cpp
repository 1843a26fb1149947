// Human detection: changed area, person detector, overlap with the change.
#include "HumanDetect.h"

#include <algorithm>
#include <cstring>

#include "Common/DebugLog.h"
#include "IvePicture.h"
#include "MotionDetect.h"
#include "NetworkHandle.h"
#include "mi/mi_ive.h"

namespace {
// The motion detector holds handle 3.
constexpr MI_IVE_HANDLE kIveHandle = 4;
// Side of the 8x8 SAD blocks; the mask holds one byte per block.
constexpr int kBlock = 8;
// Crop sides are multiples of this, and GrowAxis never makes one smaller.
constexpr int kCropStep = 32;
constexpr uint16_t kThreshold = 960;
constexpr int kResultSlots = 5;
// HumanBoxOnChange needs this share of a box's blocks to have changed.
constexpr float kChangedShare = 0.15f;
// MMA heap that AllocateImage takes media memory from.
constexpr char kHeap[] = "mma_heap_name0";

// size is 0 while nothing is allocated; FreeImage and HumanDetectProc test it.
struct IveImage {
  MI_IVE_Image_t image{};
  MI_U32 size = 0;
};

// Detector state: used by the alarm thread only.
bool ive_created = false;
IveImage sad_image, mask_image;
// block_columns is also the row stride of the mask that HumanDetectProc passes on.
int block_columns = 0, block_rows = 0;
NetworkConfig network_config{kResultSlots, 0, nullptr};
// Read only by HumanDetectInit, so HumanDetectSetConfigForTest must come before it.
NetworkConfig* test_config = nullptr;
NetworkHandle* network = nullptr;
MI_IVE_SadCtrl_t sad_control = {E_MI_IVE_SAD_MODE_MB_8X8, E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH, kThreshold, 0, 255};

// Bytes per pixel and planes of an image type; false for a type not supported.
bool ImageLayout(MI_IVE_ImageType_e type, int* bytes, int* planes, bool* half_chroma) {
  *half_chroma = false;
  switch (type) {
    case E_MI_IVE_IMAGE_TYPE_U8C1:
    case E_MI_IVE_IMAGE_TYPE_S8C1:
      *bytes = 1, *planes = 1;
      return true;
    // Second plane (interleaved chroma) is half the size of the luma plane.
    case E_MI_IVE_IMAGE_TYPE_YUV420SP:
      *bytes = 1, *planes = 2, *half_chroma = true;
      return true;
    case E_MI_IVE_IMAGE_TYPE_YUV422SP:
    case E_MI_IVE_IMAGE_TYPE_S8C2_PLANAR:
      *bytes = 1, *planes = 2;
      return true;
    case E_MI_IVE_IMAGE_TYPE_S8C2_PACKAGE:
    case E_MI_IVE_IMAGE_TYPE_S16C1:
    case E_MI_IVE_IMAGE_TYPE_U16C1:
      *bytes = 2, *planes = 1;
      return true;
    case E_MI_IVE_IMAGE_TYPE_U8C3_PACKAGE:
      *bytes = 3, *planes = 1;
      return true;
    case E_MI_IVE_IMAGE_TYPE_U8C3_PLANAR:
      *bytes = 1, *planes = 3;
      return true;
    case E_MI_IVE_IMAGE_TYPE_S32C1:
    case E_MI_IVE_IMAGE_TYPE_U32C1:
      *bytes = 4, *planes = 1;
      return true;
    case E_MI_IVE_IMAGE_TYPE_S64C1:
    case E_MI_IVE_IMAGE_TYPE_U64C1:
      *bytes = 8, *planes = 1;
      return true;
    default:
      return false;
  }
}

// An image in media memory, mapped, zeroed.
int AllocateImage(IveImage* out, MI_IVE_ImageType_e type, int width, int height) {
  int bytes, planes;
  bool half_chroma;
  if (!ImageLayout(type, &bytes, &planes, &half_chroma)) {
    LOG_ERROR("Format is not support!!");
    return -1;
  }
  MI_U32 plane = static_cast<MI_U32>(width) * height * bytes;
  // Example: U16C1 160x48 gives plane 15360 and size 15360; YUV420SP 64x32 gives 2048 + 1024 =
  // 3072.
  MI_U32 size = plane + (planes - 1) * (half_chroma ? plane / 2 : plane);
  memset(&out->image, 0, sizeof(out->image));
  MI_PHY phy = 0;
  void* virt = nullptr;
  // A zero width or height gives size 0 and fails here, before any allocation.
  if (size == 0 || MI_SYS_MMA_Alloc(kHeap, size, &phy) != MI_SUCCESS) return -1;
  // A failed mapping returns the physical memory, so the image stays unallocated.
  if (MI_SYS_Mmap(phy, size, &virt, 0) != MI_SUCCESS) {
    MI_SYS_MMA_Free(phy);
    return -1;
  }
  memset(virt, 0, size);
  out->size = size;
  out->image.eType = type;
  out->image.u16Width = static_cast<MI_U16>(width);
  out->image.u16Height = static_cast<MI_U16>(height);
  for (int p = 0; p < planes; ++p) {
    // Plane 1 starts after the luma plane, and plane 2 after another full plane (or half of one).
    MI_U32 offset = p == 0 ? 0 : plane + (p - 1) * (half_chroma ? plane / 2 : plane);
    out->image.aphyPhyAddr[p] = phy + offset;
    out->image.apu8VirAddr[p] = static_cast<MI_U8*>(virt) + offset;
    out->image.azu16Stride[p] = static_cast<MI_U16>(width);
  }
  return 0;
}

void FreeImage(IveImage* image) {
  // An image never allocated is skipped, so deinit may follow a failed allocation.
  if (image->size == 0) return;
  MI_SYS_Munmap(image->image.apu8VirAddr[0], image->size);
  MI_SYS_MMA_Free(image->image.aphyPhyAddr[0]);
  *image = IveImage{};
}

// One axis of the crop: a length of multiples of 32 centred on [low, high]
// from an even pixel, moved inwards at the picture's edges.
void GrowAxis(int low, int high, int size, int* start, int* length) {
  // Largest crop allowed, e.g. size 1000 gives 992.
  int limit = size / kCropStep * kCropStep;
  // Span rounded up to 32: low 72, high 110 gives 39 and then 64.
  int wanted = (high - low + 1 + kCropStep - 1) / kCropStep * kCropStep;
  wanted = std::min(std::max(wanted, kCropStep), limit);
  // Centred on (72+110+1)/2 = 91: 91 - 32 = 59, made even gives 58, then kept within [0, size -
  // wanted].
  int begin = ((low + high + 1) / 2 - wanted / 2) & ~1;
  begin = std::max(0, std::min(begin, size - wanted));
  *start = begin;
  *length = wanted;
}
}  // namespace

int HumanFindCrop(const uint8_t* mask, int columns, int rows, int stride, int width, int height, HumanCrop* crop) {
  // A picture narrower or lower than 32 pixels cannot hold a crop.
  if (mask == nullptr || columns <= 0 || rows <= 0 || width < kCropStep || height < kCropStep) return 0;
  int first_row = rows, last_row = -1, first_column = columns, last_column = -1;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      if (!mask[static_cast<size_t>(r) * stride + c]) continue;
      first_row = std::min(first_row, r);
      last_row = std::max(last_row, r);
      first_column = std::min(first_column, c);
      last_column = std::max(last_column, c);
    }
  }
  // last_row stays -1 when no block is set.
  if (last_row < 0) return 0;
  // One block more on each side, in pixels, scaled to the picture, corners even.
  first_column = std::max(first_column - 1, 0);
  first_row = std::max(first_row - 1, 0);
  last_column = std::min(last_column + 1, columns - 1);
  last_row = std::min(last_row + 1, rows - 1);
  // Mask blocks are mapped to picture pixels. Example with 160 columns and width 1280: changed
  // columns 10 to 12, grown to 9 to 13, give x0 = 72 and x1 = 111, made even as 110, and so a crop
  // from x 58 that is 64 wide.
  int x0 = first_column * kBlock * width / (columns * kBlock);
  int x1 = ((last_column + 1) * kBlock - 1) * width / (columns * kBlock);
  int y0 = first_row * kBlock * height / (rows * kBlock);
  int y1 = ((last_row + 1) * kBlock - 1) * height / (rows * kBlock);
  x0 &= ~1;
  y0 &= ~1;
  x1 = std::min(x1 & ~1, width - 1);
  y1 = std::min(y1 & ~1, height - 1);
  GrowAxis(x0, x1, width, &crop->x, &crop->width);
  GrowAxis(y0, y1, height, &crop->y, &crop->height);
  return 1;
}

int HumanBoxOnChange(const uint8_t* mask, int columns, int rows, int stride, const HumanCrop& crop, int x0, int y0,
                     int x1, int y1) {
  // The box is moved from crop coordinates into the picture and then into block units.
  float left = static_cast<float>(crop.x + x0) / kBlock, right = static_cast<float>(crop.x + x1) / kBlock;
  float top = static_cast<float>(crop.y + y0) / kBlock, bottom = static_cast<float>(crop.y + y1) / kBlock;
  int counted = 0, changed = 0;
  for (int r = 0; r < rows; ++r) {
    float centre_y = r + 0.5f;
    // A block counts when its centre lies inside the box, edges included.
    if (centre_y < top || centre_y > bottom) continue;
    for (int c = 0; c < columns; ++c) {
      float centre_x = c + 0.5f;
      if (centre_x < left || centre_x > right) continue;
      ++counted;
      changed += mask[static_cast<size_t>(r) * stride + c] != 0;
    }
  }
  // A box over no block at all has nothing to show that it moved.
  return counted > 0 && changed >= kChangedShare * counted ? 1 : 0;
}

void HumanDetectSetConfigForTest(NetworkConfig* config) { test_config = config; }

// The IVE handle and the two images of the block-difference (SAD) step: failures are
// logged and detection goes on without them.
static void Module_SAD() {
  MotionZoneWindow window = MotionCurrentWindow();
  // Height is rounded up to 32, e.g. 360 becomes 384 and so 48 block rows.
  int width = window.out_width, height = (window.out_height + 31) & ~31;
  block_columns = width / kBlock;
  block_rows = height / kBlock;
  // On failure ive_created stays false and deinit does not destroy the handle.
  MI_S32 result = MI_IVE_Create(kIveHandle);
  if (result != MI_SUCCESS) {
    LOG_ERROR("Could not create IVE handle %#x", static_cast<unsigned>(result));
  } else {
    ive_created = true;
  }
  // Without images the SAD step is skipped in HumanDetectProc, which then logs a failure and
  // returns 0.
  if (block_columns > 0 && block_rows > 0) {
    if (AllocateImage(&sad_image, E_MI_IVE_IMAGE_TYPE_U16C1, block_columns, block_rows) != 0)
      LOG_ERROR("Can't allocate output buffer 0");
    if (AllocateImage(&mask_image, E_MI_IVE_IMAGE_TYPE_U8C1, block_columns, block_rows) != 0)
      LOG_ERROR("Can't allocate output buffer 1");
  } else {
    LOG_ERROR("[%s %d] Could not allocate MVE image", __func__, __LINE__);
  }
}

int HumanDetectInit() {
  Module_SAD();
  NetworkConfig* config = test_config ? test_config : &network_config;
  if (Init_Network(&network, config) != 0) {
    LOG_ERROR("[HD] Could not create Network handle");
    return -1;
  }
  sad_control.u16Thr = kThreshold;
  return 0;
}

void HumanDetectDeInit() {
  FreeImage(&sad_image);
  FreeImage(&mask_image);
  if (network) ReleaseNetwork(&network);
  // The flag is cleared so that a second deinit does not destroy the handle again.
  if (ive_created) MI_IVE_Destroy(kIveHandle);
  ive_created = false;
}

int HumanDetectProc(const MI_SYS_BufInfo_t* a, const MI_SYS_BufInfo_t* b) {
  // Without a network (its failure was logged at init) nothing is a person and
  // the alarm runs on motion alone; a forward would only fail on every picture.
  if (a == nullptr || b == nullptr || network == nullptr) return 0;
  MI_IVE_SrcImage_t first = IvePictureImage(a), second = IvePictureImage(b);
  MI_S32 result = MI_ERR_NOT_READY;
  // Runs only while both images exist and the picture's block grid fits the allocated one;
  // otherwise result stays MI_ERR_NOT_READY.
  if (sad_image.size && mask_image.size && first.u16Width / kBlock <= block_columns &&
      first.u16Height / kBlock <= block_rows) {
    // Cleared before each run so that no block changed earlier is counted now.
    memset(mask_image.image.apu8VirAddr[0], 0, mask_image.size);
    result = MI_IVE_Sad(kIveHandle, &first, &second, &sad_image.image, &mask_image.image, &sad_control, 0);
  }
  if (result != MI_SUCCESS) {
    LOG_ERROR("MI_IVE_Sad() return ERROR 0x%X", static_cast<unsigned>(result));
    LOG_ERROR("MD_frame_difference is failed!");
    return 0;
  }
  const uint8_t* mask = mask_image.image.apu8VirAddr[0];
  // Grid taken from this picture's size, while the stride stays the allocated block_columns.
  int columns = first.u16Width / kBlock, rows = first.u16Height / kBlock;
  HumanCrop crop;
  if (!HumanFindCrop(mask, columns, rows, block_columns, first.u16Width, first.u16Height, &crop)) return 0;
  const uint8_t* luma = static_cast<const uint8_t*>(a->stFrameData.pVirAddr[0]);
  int stride = static_cast<int>(a->stFrameData.u32Stride[0]);
  // Top-left of the crop in picture a's luma plane, using its own stride.
  const uint8_t* origin = luma + static_cast<size_t>(crop.y) * stride + crop.x;
  if (Forward_Network(network, origin, crop.height, crop.width, 1, stride) != 0) {
    LOG_ERROR("[HD] Forward error!!!");
    return 0;
  }
  int boxes = GetBBox(network, crop.width, crop.height);
  for (int i = 0; i < boxes; ++i) {
    const NetworkResult& box = network->results[i];
    // The first box that lies over changed blocks is enough; boxes outside the change are ignored.
    if (HumanBoxOnChange(mask, columns, rows, block_columns, crop, box.x0, box.y0, box.x1, box.y1)) return 1;
  }
  return 0;
}
