// Simulated IVE: block SAD between two one-byte pictures.
#include "mi/mi_ive.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include "SimMemory.h"
#include "SimModules.h"

namespace {
// Guards handles; it is held only for handle bookkeeping, never during a SAD computation.
std::mutex ive_lock;
// Handles that were created and not yet destroyed; MI_IVE_Sad refuses any other handle.
std::set<MI_IVE_HANDLE> handles;

// The bytes of an image's first plane: its mapped address, or its physical one.
MI_U8* Plane(const MI_IVE_Image_t& image, size_t element_size) {
  if (image.apu8VirAddr[0]) return image.apu8VirAddr[0];
  // For a physical address, the whole plane is asked for: stride × height × element size. For
  // example, stride 640, height 480 and 2-byte elements give 614400 bytes. The caller turns a null
  // result into MI_ERR_ILLEGAL_PARAM.
  size_t size = static_cast<size_t>(image.azu16Stride[0]) * image.u16Height * element_size;
  return static_cast<MI_U8*>(SimMemLookup(image.aphyPhyAddr[0], size));
}

// YUV420SP is accepted too, but only its first plane, the luma, is ever read.
bool OneBytePicture(const MI_IVE_Image_t& image) {
  return image.eType == E_MI_IVE_IMAGE_TYPE_U8C1 || image.eType == E_MI_IVE_IMAGE_TYPE_YUV420SP;
}
}  // namespace

void SimIvePowerOn() {
  std::lock_guard<std::mutex> guard(ive_lock);
  // Forgets every handle, so old handles must be created again before use.
  handles.clear();
}

MI_S32 MI_IVE_Create(MI_IVE_HANDLE handle) {
  // Negative handles are rejected. A duplicate create returns MI_ERR_EXIST, because set::insert
  // reports that nothing was inserted.
  if (handle < 0) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(ive_lock);
  if (!handles.insert(handle).second) return MI_ERR_EXIST;
  return MI_SUCCESS;
}

MI_S32 MI_IVE_Destroy(MI_IVE_HANDLE handle) {
  std::lock_guard<std::mutex> guard(ive_lock);
  return handles.erase(handle) ? MI_SUCCESS : MI_ERR_UNEXIST;
}

MI_S32 MI_IVE_Sad(MI_IVE_HANDLE handle, MI_IVE_SrcImage_t* src1, MI_IVE_SrcImage_t* src2, MI_IVE_DstImage_t* sad,
                  MI_IVE_DstImage_t* thr, MI_IVE_SadCtrl_t* ctrl, MI_BOOL instant) {
  (void)instant;
  if (src1 == nullptr || src2 == nullptr || ctrl == nullptr) return MI_ERR_NULL_PTR;
  {
    std::lock_guard<std::mutex> guard(ive_lock);
    // The handle is checked under the lock, which is then released; a Destroy racing with the rest
    // of the call does not stop it.
    if (!handles.count(handle)) return MI_ERR_UNEXIST;
  }
  // Any other mode maps to 0 and is rejected just below.
  int block = ctrl->eMode == E_MI_IVE_SAD_MODE_MB_4X4     ? 4
              : ctrl->eMode == E_MI_IVE_SAD_MODE_MB_8X8   ? 8
              : ctrl->eMode == E_MI_IVE_SAD_MODE_MB_16X16 ? 16
                                                          : 0;
  // Both sources must be one-byte pictures of equal size, with strides of at least their width, so
  // each block row stays within its line.
  if (block == 0 || !OneBytePicture(*src1) || !OneBytePicture(*src2) || src1->u16Width != src2->u16Width ||
      src1->u16Height != src2->u16Height || src1->azu16Stride[0] < src1->u16Width ||
      src2->azu16Stride[0] < src2->u16Width)
    return MI_ERR_ILLEGAL_PARAM;
  // Every output mode except THRESH produces a SAD picture; the two BOTH modes and THRESH produce
  // a threshold picture.
  bool want_sad = ctrl->eOutCtrl != E_MI_IVE_SAD_OUT_CTRL_THRESH;
  bool want_thr = ctrl->eOutCtrl == E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH ||
                  ctrl->eOutCtrl == E_MI_IVE_SAD_OUT_CTRL_8BIT_BOTH || ctrl->eOutCtrl == E_MI_IVE_SAD_OUT_CTRL_THRESH;
  bool wide = ctrl->eOutCtrl == E_MI_IVE_SAD_OUT_CTRL_16BIT_BOTH || ctrl->eOutCtrl == E_MI_IVE_SAD_OUT_CTRL_16BIT_SAD;
  if ((want_sad && sad == nullptr) || (want_thr && thr == nullptr)) return MI_ERR_NULL_PTR;
  // Partial blocks at the right and bottom edges are dropped. For example, width 100 with 8×8
  // blocks gives 12 columns covering 96 pixels.
  int columns = src1->u16Width / block, rows = src1->u16Height / block;
  // Output strides count values, not bytes; for 16-bit output, the byte offset is doubled when
  // writing.
  if (want_sad && (sad->u16Width < columns || sad->u16Height < rows || sad->azu16Stride[0] < columns))
    return MI_ERR_ILLEGAL_PARAM;
  if (want_thr && (thr->u16Width < columns || thr->u16Height < rows || thr->azu16Stride[0] < columns))
    return MI_ERR_ILLEGAL_PARAM;
  const MI_U8* a = Plane(*src1, 1);
  const MI_U8* b = Plane(*src2, 1);
  MI_U8* sad_bytes = want_sad ? Plane(*sad, wide ? 2 : 1) : nullptr;
  MI_U8* thr_bytes = want_thr ? Plane(*thr, 1) : nullptr;
  if (a == nullptr || b == nullptr || (want_sad && sad_bytes == nullptr) || (want_thr && thr_bytes == nullptr))
    return MI_ERR_ILLEGAL_PARAM;
  // The shift divides the total by the block's pixel count (16 = 2^4, 64 = 2^6, 256 = 2^8), giving
  // a mean absolute difference of 0 to 255.
  int shift = block == 4 ? 4 : block == 8 ? 6 : 8;  // 8-bit SAD: the mean difference
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      unsigned total = 0;
      for (int y = 0; y < block; ++y) {
        const MI_U8* line_a = a + static_cast<size_t>(row * block + y) * src1->azu16Stride[0] + column * block;
        const MI_U8* line_b = b + static_cast<size_t>(row * block + y) * src2->azu16Stride[0] + column * block;
        for (int x = 0; x < block; ++x) total += static_cast<unsigned>(abs(line_a[x] - line_b[x]));
      }
      if (want_sad) {
        size_t at = static_cast<size_t>(row) * sad->azu16Stride[0] + column;
        if (wide) {
          // A 16×16 block totals at most 256 × 255 = 65280, so the clamp only bounds the value.
          MI_U16 value = static_cast<MI_U16>(total > 0xFFFF ? 0xFFFF : total);
          // The low byte is stored first.
          sad_bytes[2 * at] = static_cast<MI_U8>(value & 0xFF);
          sad_bytes[2 * at + 1] = static_cast<MI_U8>(value >> 8);
        } else {
          sad_bytes[at] = static_cast<MI_U8>(total >> shift);
        }
      }
      // The threshold is compared with the full total, not the shifted mean. For example, Thr 1000
      // with 8×8 blocks is met at a mean difference of about 15.6.
      if (want_thr)
        thr_bytes[static_cast<size_t>(row) * thr->azu16Stride[0] + column] =
            total >= ctrl->u16Thr ? ctrl->u8MaxVal : ctrl->u8MinVal;
    }
  }
  return MI_SUCCESS;
}
