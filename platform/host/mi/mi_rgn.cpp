// Simulated RGN: regions with a drawing canvas and a shown picture, blended
// into the pictures of the VPE ports they are attached to (by layer, at the
// port's own scale) before those pictures go on to the encoders.
#include "mi/mi_rgn.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "SimGraph.h"
#include "SimMemory.h"
#include "SimModules.h"

namespace {
// Links a region to one VPE or DIVP output port, with the position, layer and show flag used when
// blending into that port.
struct Attachment {
  MI_RGN_ChnPort_t port;
  MI_RGN_ChnPortParam_t param;
};

// Alpha plus Y, U, V, converted once from a pixel of the shown picture.
struct Colour {
  uint8_t alpha;  // 0..255
  uint8_t y, u, v;
};

// The columns of a row of the shown picture that are not fully transparent
// (first, one past the last; empty when first == end).
struct Span {
  // For example, a row that is opaque at columns 3 to 9 has first 3 and end 10; a fully
  // transparent row has 0 and 0.
  int first = 0, end = 0;
};

// The canvas changes only through the program's drawing and SetBitMap. Shown changes only through
// UpdateCanvas and SetBitMap. Colours and spans are rebuilt from shown by Convert each time shown
// changes.
struct Region {
  MI_RGN_Attr_t attr{};
  // Bytes per line of both canvas and shown, rounded up to a multiple of 16.
  MI_U32 stride = 0;
  std::vector<uint8_t> canvas;  // what the program draws into
  std::vector<uint8_t> shown;   // what is blended into the pictures
  // The shown picture in picture colours, made when it changes: every picture
  // of every port it is attached to is blended from these.
  std::vector<Colour> colours;
  std::vector<Span> spans;  // one per row
  // The canvas buffer is registered at this address and is never resized afterwards, so the
  // registered memory stays valid until it is unregistered.
  MI_PHY canvas_phy = 0;
  std::vector<Attachment> attachments;
};

// Guards regions, palette and initialised, and is held for the whole of each blend, so a region
// cannot change or vanish mid-picture.
std::mutex rgn_lock;
bool initialised = false;
// Used by the I2, I4 and I8 formats. Init copies it; DeInit keeps it; power-on clears it.
MI_RGN_PaletteTable_t palette{};
// Never destroyed: picture threads may still blend when the process ends.
std::map<MI_RGN_HANDLE, std::unique_ptr<Region>>& regions = *new std::map<MI_RGN_HANDLE, std::unique_ptr<Region>>();

// Equal when all four ids match; position and layer are not part of a port's identity.
bool SamePort(const MI_RGN_ChnPort_t& a, const MI_RGN_ChnPort_t& b) {
  return a.eModId == b.eModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId &&
         a.s32OutputPortId == b.s32OutputPortId;
}

// Unknown formats give 0, which MI_RGN_Create rejects.
int BitsPerPixel(MI_RGN_PixelFormat_e format) {
  switch (format) {
    case E_MI_RGN_PIXEL_FORMAT_ARGB1555:
    case E_MI_RGN_PIXEL_FORMAT_ARGB4444:
    case E_MI_RGN_PIXEL_FORMAT_RGB565:
      return 16;
    case E_MI_RGN_PIXEL_FORMAT_I2:
      return 2;
    case E_MI_RGN_PIXEL_FORMAT_I4:
      return 4;
    case E_MI_RGN_PIXEL_FORMAT_I8:
      return 8;
    case E_MI_RGN_PIXEL_FORMAT_ARGB8888:
      return 32;
  }
  return 0;
}

// Integer BT.601 studio-range conversion: white (255,255,255) gives Y 235, U 128, V 128, and black
// gives Y 16.
Colour FromRgb(int alpha, int r, int g, int b) {
  Colour colour;
  colour.alpha = static_cast<uint8_t>(alpha);
  colour.y = static_cast<uint8_t>(16 + ((66 * r + 129 * g + 25 * b + 128) >> 8));
  colour.u = static_cast<uint8_t>(128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8));
  colour.v = static_cast<uint8_t>(128 + ((112 * r - 94 * g - 18 * b + 128) >> 8));
  return colour;
}

// Reads shown through the region's stride; 16-bit formats are stored low byte first.
Colour PixelAt(const Region& region, int x, int y) {
  const uint8_t* line = region.shown.data() + static_cast<size_t>(y) * region.stride;
  switch (region.attr.stOsdInitParam.ePixelFmt) {
    case E_MI_RGN_PIXEL_FORMAT_ARGB4444: {
      unsigned p = line[2 * x] | (line[2 * x + 1] << 8);
      // Each 4-bit component is scaled by 17 to fill 0 to 255, so 15 becomes 255 and 8 becomes
      // 136.
      return FromRgb(((p >> 12) & 15) * 17, ((p >> 8) & 15) * 17, ((p >> 4) & 15) * 17, (p & 15) * 17);
    }
    case E_MI_RGN_PIXEL_FORMAT_ARGB1555: {
      unsigned p = line[2 * x] | (line[2 * x + 1] << 8);
      // The single alpha bit makes a pixel fully opaque or fully transparent. Each 5-bit channel
      // is scaled, so 31 becomes 255 and 16 becomes 131.
      return FromRgb(p & 0x8000 ? 255 : 0, ((p >> 10) & 31) * 255 / 31, ((p >> 5) & 31) * 255 / 31,
                     (p & 31) * 255 / 31);
    }
    case E_MI_RGN_PIXEL_FORMAT_RGB565: {
      unsigned p = line[2 * x] | (line[2 * x + 1] << 8);
      // RGB565 has no alpha, so every pixel is opaque; green has 6 bits.
      return FromRgb(255, ((p >> 11) & 31) * 255 / 31, ((p >> 5) & 63) * 255 / 63, (p & 31) * 255 / 31);
    }
    case E_MI_RGN_PIXEL_FORMAT_ARGB8888: {
      const uint8_t* p = line + 4 * x;  // B, G, R, A in memory
      return FromRgb(p[3], p[2], p[1], p[0]);
    }
    case E_MI_RGN_PIXEL_FORMAT_I2:
    case E_MI_RGN_PIXEL_FORMAT_I4:
    case E_MI_RGN_PIXEL_FORMAT_I8: {
      int bits = BitsPerPixel(region.attr.stOsdInitParam.ePixelFmt);
      int per_byte = 8 / bits;
      // The first pixel of a byte lies in its low bits.
      int index = (line[x / per_byte] >> ((x % per_byte) * bits)) & ((1 << bits) - 1);
      const MI_RGN_PaletteElement_t& entry = palette.astElement[index];
      return FromRgb(entry.u8Alpha, entry.u8Red, entry.u8Green, entry.u8Blue);
    }
  }
  // An unknown format yields a fully transparent pixel.
  return Colour{0, 0, 0, 0};
}

// The shown picture's colours and spans, after it changed (rgn_lock held).
void Convert(Region& region) {
  int width = static_cast<int>(region.attr.stOsdInitParam.stSize.u32Width);
  int height = static_cast<int>(region.attr.stOsdInitParam.stSize.u32Height);
  // Colours are stored row-major with exactly width entries per row, without the stride's padding.
  region.colours.resize(static_cast<size_t>(width) * height);
  region.spans.assign(height, Span{});
  for (int y = 0; y < height; ++y) {
    Colour* row = &region.colours[static_cast<size_t>(y) * width];
    Span& span = region.spans[y];
    // Starting first at width marks "none yet". A row with no opaque pixel keeps end 0 and is
    // reset to 0,0 below, so first >= end always means the row is empty.
    span.first = width;
    for (int x = 0; x < width; ++x) {
      row[x] = PixelAt(region, x, y);
      if (row[x].alpha == 0) continue;
      if (span.first == width) span.first = x;
      span.end = x + 1;
    }
    if (span.end == 0) span.first = 0;
  }
}

// A rounded weighted average. For example, over 200, under 100 and alpha 128 give
// (25600+12700+127)/255 = 150. Alpha 255 returns over exactly.
uint8_t Mix(uint8_t over, uint8_t under, int alpha) {
  if (alpha == 255) return over;
  return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

// The frame holds width × height pixels standing for a nominal_width × nominal_height picture, and
// the region's position is in nominal pixels.
void Blend(const Region& region, const MI_RGN_ChnPortParam_t& param, SimFrame* frame) {
  int width = static_cast<int>(region.attr.stOsdInitParam.stSize.u32Width);
  int height = static_cast<int>(region.attr.stOsdInitParam.stSize.u32Height);
  // Frames without a nominal size are skipped, as are regions whose spans do not match their
  // height.
  if (frame->nominal_width <= 0 || frame->nominal_height <= 0 || region.spans.size() != static_cast<size_t>(height))
    return;
  long long left = param.stPoint.u32X, top = param.stPoint.u32Y;
  // Held pixel (hx, hy) shows nominal pixel (hx * nominal / held); walk the
  // held pixels that fall inside the region's opaque spans.
  for (int hy = 0; hy < frame->height; ++hy) {
    // For example, a held height of 540 with a nominal height of 1080 maps hy 10 to nominal row
    // 20, less the region's top.
    long long ny = static_cast<long long>(hy) * frame->nominal_height / frame->height - top;
    if (ny < 0) continue;
    // Nominal rows only grow with hy, so once a row is below the region, no later one can be
    // inside it.
    if (ny >= height) break;
    const Span& span = region.spans[ny];
    if (span.first >= span.end) continue;
    const Colour* colours = &region.colours[static_cast<size_t>(ny) * width];
    uint8_t* luma = frame->Y() + static_cast<size_t>(hy) * frame->width;
    // Chroma is interleaved U,V at half vertical resolution. Only even held rows write it, so each
    // chroma row is blended once.
    uint8_t* chroma = (hy & 1) ? nullptr : frame->UV() + static_cast<size_t>(hy / 2) * frame->width;
    // The held columns whose nominal column lies in the span.
    long long from = ((left + span.first) * frame->width + frame->nominal_width - 1) / frame->nominal_width;
    for (long long hx = std::max(0LL, from); hx < frame->width; ++hx) {
      long long nx = hx * frame->nominal_width / frame->width - left;
      if (nx < span.first) continue;
      if (nx >= span.end) break;
      const Colour& colour = colours[nx];
      if (colour.alpha == 0) continue;
      luma[hx] = Mix(colour.y, luma[hx], colour.alpha);
      // Only even columns write chroma, U at hx and V at hx+1, so each pair is blended once from
      // the even pixel's colour.
      if (chroma && !(hx & 1)) {
        chroma[hx] = Mix(colour.u, chroma[hx], colour.alpha);
        chroma[hx + 1] = Mix(colour.v, chroma[hx + 1], colour.alpha);
      }
    }
  }
}
}  // namespace

// Blends every shown region attached to this exact port into the frame, holding rgn_lock
// throughout.
void SimRgnBlend(int module, int device, int channel, int port, SimFrame* frame) {
  MI_RGN_ChnPort_t target{static_cast<MI_ModuleId_e>(module), device, channel, port};
  std::lock_guard<std::mutex> guard(rgn_lock);
  if (!initialised || regions.empty()) return;
  // Holds the layer with pointers into the regions map; these stay valid because the lock is held
  // until blending ends.
  std::vector<std::pair<MI_U32, std::pair<const Region*, const MI_RGN_ChnPortParam_t*>>> shown;
  for (const auto& entry : regions) {
    for (const Attachment& attachment : entry.second->attachments) {
      if (attachment.param.bShow && SamePort(attachment.port, target))
        shown.push_back({attachment.param.stOsdChnPort.u32Layer, {entry.second.get(), &attachment.param}});
    }
  }
  // Lower layers are drawn first, and higher ones cover them. Equal layers keep map order, which
  // is ascending handle.
  std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& item : shown) Blend(*item.second.first, *item.second.second, frame);
}

void SimRgnPowerOn() {
  std::lock_guard<std::mutex> guard(rgn_lock);
  // Every canvas is unregistered before the regions that own those buffers are freed.
  for (auto& entry : regions) SimMemUnregister(entry.second->canvas_phy);
  regions.clear();
  palette = MI_RGN_PaletteTable_t{};
  initialised = false;
}

MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable_t* table) {
  if (table == nullptr) return MI_ERR_NULL_PTR;
  // SimSysReady must hold before RGN can be initialised.
  if (!SimSysReady()) return MI_ERR_NOT_READY;
  std::lock_guard<std::mutex> guard(rgn_lock);
  // A second Init without DeInit returns MI_ERR_BUSY and keeps the old palette.
  if (initialised) return MI_ERR_BUSY;
  palette = *table;
  initialised = true;
  return MI_SUCCESS;
}

MI_S32 MI_RGN_DeInit(void) {
  std::lock_guard<std::mutex> guard(rgn_lock);
  if (!initialised) return MI_ERR_NOT_READY;
  // Unlike power-on, DeInit leaves the palette as it was.
  for (auto& entry : regions) SimMemUnregister(entry.second->canvas_phy);
  regions.clear();
  initialised = false;
  return MI_SUCCESS;
}

MI_S32 MI_RGN_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr_t* attr) {
  if (attr == nullptr) return MI_ERR_NULL_PTR;
  if (handle >= MI_RGN_MAX_HANDLE || attr->eType != E_MI_RGN_TYPE_OSD) return MI_ERR_ILLEGAL_PARAM;
  int bits = BitsPerPixel(attr->stOsdInitParam.ePixelFmt);
  MI_U32 width = attr->stOsdInitParam.stSize.u32Width, height = attr->stOsdInitParam.stSize.u32Height;
  // Each side must be 1 to 4096 pixels, and the format must be one that BitsPerPixel knows.
  if (bits == 0 || width == 0 || height == 0 || width > 4096 || height > 4096) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(rgn_lock);
  if (!initialised) return MI_ERR_NOT_READY;
  if (regions.count(handle)) return MI_ERR_EXIST;
  auto region = std::make_unique<Region>();
  region->attr = *attr;
  // For example, width 100 in I4 is 400 bits, which is 50 bytes and rounds to 64; in ARGB8888 it
  // is 400 bytes, already aligned.
  region->stride = ((width * bits + 7) / 8 + 15) & ~15u;  // lines start 16-byte aligned
  region->canvas.assign(static_cast<size_t>(region->stride) * height, 0);
  // Shown starts as a copy of the fresh canvas, and Convert runs at once, so colours and spans
  // always exist at the region's size.
  region->shown = region->canvas;
  Convert(*region);
  // Lets the program reach the canvas by physical address; Destroy, DeInit and power-on unregister
  // it.
  region->canvas_phy = SimMemRegister(region->canvas.data(), region->canvas.size());
  regions[handle] = std::move(region);
  return MI_SUCCESS;
}

MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE handle) {
  std::lock_guard<std::mutex> guard(rgn_lock);
  auto found = regions.find(handle);
  if (found == regions.end()) return MI_ERR_UNEXIST;
  SimMemUnregister(found->second->canvas_phy);
  regions.erase(found);
  return MI_SUCCESS;
}

MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port, const MI_RGN_ChnPortParam_t* param) {
  if (port == nullptr || param == nullptr) return MI_ERR_NULL_PTR;
  // Only VPE and DIVP ports are accepted; regions attached elsewhere would never be blended.
  if (port->eModId != E_MI_MODULE_ID_VPE && port->eModId != E_MI_MODULE_ID_DIVP) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(rgn_lock);
  auto found = regions.find(handle);
  if (found == regions.end()) return MI_ERR_UNEXIST;
  for (const Attachment& attachment : found->second->attachments) {
    // A region may be attached once per port. Attaching again returns MI_ERR_EXIST, while
    // MI_RGN_SetDisplayAttr changes an existing attachment.
    if (SamePort(attachment.port, *port)) return MI_ERR_EXIST;
  }
  // The param is copied, and the show flag, layer and position are read from this copy when
  // blending.
  found->second->attachments.push_back(Attachment{*port, *param});
  return MI_SUCCESS;
}

MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port) {
  if (port == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(rgn_lock);
  auto found = regions.find(handle);
  if (found == regions.end()) return MI_ERR_UNEXIST;
  auto& list = found->second->attachments;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (SamePort(it->port, *port)) {
      list.erase(it);
      return MI_SUCCESS;
    }
  }
  return MI_ERR_UNEXIST;
}

MI_S32 MI_RGN_SetDisplayAttr(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port, const MI_RGN_ChnPortParam_t* param) {
  if (port == nullptr || param == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(rgn_lock);
  auto found = regions.find(handle);
  if (found == regions.end()) return MI_ERR_UNEXIST;
  for (Attachment& attachment : found->second->attachments) {
    if (SamePort(attachment.port, *port)) {
      // Replaces the whole param, including the position, layer and show flag.
      attachment.param = *param;
      return MI_SUCCESS;
    }
  }
  return MI_ERR_UNEXIST;
}

MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo_t* info) {
  if (info == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(rgn_lock);
  auto found = regions.find(handle);
  if (found == regions.end()) return MI_ERR_UNEXIST;
  Region& region = *found->second;
  info->phyAddr = region.canvas_phy;
  // The vector's own storage, which stays valid until the region is destroyed because the canvas
  // is never resized.
  info->virtAddr = reinterpret_cast<MI_VIRT>(region.canvas.data());
  info->stSize = region.attr.stOsdInitParam.stSize;
  info->u32Stride = region.stride;
  info->ePixelFmt = region.attr.stOsdInitParam.ePixelFmt;
  return MI_SUCCESS;
}

// Drawing into the canvas shows nothing until this call copies it into shown.
MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE handle) {
  std::lock_guard<std::mutex> guard(rgn_lock);
  auto found = regions.find(handle);
  if (found == regions.end()) return MI_ERR_UNEXIST;
  // Copied in place: the canvas address stays the one the program was given.
  std::copy(found->second->canvas.begin(), found->second->canvas.end(), found->second->shown.begin());
  Convert(*found->second);
  return MI_SUCCESS;
}

MI_S32 MI_RGN_SetBitMap(MI_RGN_HANDLE handle, const MI_RGN_Bitmap_t* bitmap) {
  if (bitmap == nullptr || bitmap->pData == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(rgn_lock);
  auto found = regions.find(handle);
  if (found == regions.end()) return MI_ERR_UNEXIST;
  Region& region = *found->second;
  const MI_RGN_OsdInitParam_t& own = region.attr.stOsdInitParam;
  // The bitmap must match the region's format and fit inside it. A smaller bitmap is placed at the
  // top left, and the rest is cleared.
  if (bitmap->ePixelFormat != own.ePixelFmt || bitmap->stSize.u32Width > own.stSize.u32Width ||
      bitmap->stSize.u32Height > own.stSize.u32Height)
    return MI_ERR_ILLEGAL_PARAM;
  // Packed bytes per bitmap row, without padding. For example, 30 pixels of ARGB1555 give 60
  // bytes; source rows follow each other at this pitch, while shown rows use the region's stride.
  size_t line = (static_cast<size_t>(bitmap->stSize.u32Width) * BitsPerPixel(own.ePixelFmt) + 7) / 8;
  std::fill(region.shown.begin(), region.shown.end(), 0);
  const uint8_t* source = static_cast<const uint8_t*>(bitmap->pData);
  for (MI_U32 row = 0; row < bitmap->stSize.u32Height; ++row)
    memcpy(region.shown.data() + static_cast<size_t>(row) * region.stride, source + row * line, line);
  // The canvas is overwritten too, so earlier drawing is lost, and canvas and shown agree
  // afterwards.
  std::copy(region.shown.begin(), region.shown.end(), region.canvas.begin());
  Convert(region);
  return MI_SUCCESS;
}
