// Windows bitmap loader of the on-screen icons. Every header field is read
// with its byte order from a buffer whose length is checked first, and the
// pixel rows are only read from inside the file.
#include "loadbmp.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Common/DebugLog.h"
#include "platform/Paths.h"

namespace {
// The file header comes before the 40-byte info header, so a valid pixel offset is at least their
// sum, 54.
constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
// Caps the whole file read into memory, so a large or unbounded file is refused before anything is
// allocated.
constexpr long kMaxFileSize = 16L * 1024 * 1024;  // far above any icon

// Bits per channel of a target format; ConvertPixel uses them to pack a 24-bit pixel into two
// bytes.
struct ColourBits {
  int alpha, red, green, blue;
};
// By OsdColorFormat; the "none" format has no bits.
constexpr ColourBits kFormats[8] = {{0, 4, 4, 4}, {4, 4, 4, 4}, {0, 5, 5, 5}, {0, 5, 6, 5},
                                    {1, 5, 5, 5}, {0, 0, 0, 0}, {0, 8, 8, 8}, {8, 8, 8, 8}};

// Little-endian reads, byte by byte, so header fields come out the same on any host byte order and
// at any alignment.
uint16_t U16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
uint32_t U32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

// Bytes per target pixel: 2 for formats 0-4, 4 for 6 and 7, 0 for another.
int TargetBytes(int format) {
  // Formats 0 to 4 are one range; format 5 (none) and any out-of-range value get 0, which
  // LoadImageEx refuses.
  if (format >= OSD_COLOR_FMT_RGB444 && format <= OSD_COLOR_FMT_ARGB1555) return 2;
  if (format == OSD_COLOR_FMT_RGB888 || format == OSD_COLOR_FMT_ARGB8888) return 4;
  return 0;
}

// Reads the whole file into content; a 0-byte file gives an empty vector, which the caller's "BM"
// check then refuses.
bool ReadWhole(const char* path, std::vector<uint8_t>* content) {
  FILE* file = fopen(Plat_Path(path).c_str(), "rb");
  if (file == nullptr) {
    LOG_ERROR("Open file faild:%s!", path);
    return false;
  }
  bool ok = fseek(file, 0, SEEK_END) == 0;
  long size = ok ? ftell(file) : -1;
  // The seek back to the start must succeed, or fread would start at the end and get nothing.
  if (size < 0 || size > kMaxFileSize || fseek(file, 0, SEEK_SET) != 0) {
    LOG_ERROR("%s: unusable file size %ld", path, size);
    fclose(file);
    return false;
  }
  content->resize(static_cast<size_t>(size));
  size_t got = size > 0 ? fread(content->data(), 1, content->size(), file) : 0;
  fclose(file);
  if (got != content->size()) {
    LOG_ERROR("fread (%d*%d)error!line:%d", 1, static_cast<int>(size), __LINE__);
    return false;
  }
  return true;
}

// One source pixel (bytes per pixel `source`) into the target format.
void ConvertPixel(const uint8_t* in, int source, int format, uint8_t* out) {
  // Only a 3-byte source is converted; a 2- or 4-byte source is copied unchanged into a target of
  // the same size, which LoadImageEx has required.
  int target = TargetBytes(format);
  if (source != 3) {
    memcpy(out, in, static_cast<size_t>(target));  // same size: checked by the caller
    return;
  }
  // Bitmap pixels are stored blue, green, red; a 4-byte target keeps that order and adds an opaque
  // alpha of 255.
  uint8_t blue = in[0], green = in[1], red = in[2];
  if (target == 4) {
    out[0] = blue;
    out[1] = green;
    out[2] = red;
    out[3] = 255;
    return;
  }
  const ColourBits& bits = kFormats[format];
  // Each channel keeps its top bits and is packed with blue lowest: for RGB565, blue 0xFF, green
  // 0x80 and red 0 give 31 | (32 << 5) = 0x041F. Alpha bits are all set: ARGB1555 adds 0x8000, and
  // formats without alpha add 0.
  unsigned value = (blue >> (8 - bits.blue)) | ((green >> (8 - bits.green)) << bits.blue) |
                   ((red >> (8 - bits.red)) << (bits.blue + bits.green)) |
                   (((1u << bits.alpha) - 1) << (bits.blue + bits.green + bits.red));
  // Stored low byte first, so 0x041F becomes 0x1F, 0x04.
  out[0] = static_cast<uint8_t>(value & 0xFF);
  out[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}
}  // namespace

const char* GetExtName(const char* filename) {
  if (filename == nullptr) {
    LOG_ERROR("filename can't be null!");
    return nullptr;
  }
  // The last point wins, so "icon.tar.bmp" gives "bmp"; the result points into filename, and a
  // name without a point gets a static empty string.
  const char* point = strrchr(filename, '.');
  return point ? point + 1 : "";
}

int LoadBitmapImage(const char* path, OsdBitmap* image, int format) {
  const char* extension = GetExtName(path);
  if (extension == nullptr) return -1;
  if (extension[0] == '\0') {
    LOG_ERROR("LoadImageEx error!");
    return -1;
  }
  // The comparison is case-sensitive, so "ICON.BMP" is refused.
  if (strcmp(extension, "bmp") != 0) {
    LOG_ERROR("not supported image file!");
    return -1;
  }
  if (LoadImageEx(path, image, format) != 0) {
    LOG_ERROR("OSD_LoadBMP error!");
    return -1;
  }
  return 0;
}

int LoadImageEx(const char* path, OsdBitmap* image, int format) {
  if (path == nullptr) {
    LOG_ERROR("OSD_LoadBMP: filename=NULL");
    return -1;
  }
  // The caller's buffer must already exist; nothing here allocates it.
  if (image == nullptr || image->data == nullptr) return -1;
  std::vector<uint8_t> file;
  if (!ReadWhole(path, &file)) return -1;
  if (file.size() < 2 || file[0] != 'B' || file[1] != 'M') {
    LOG_ERROR("not bitmap file");
    return -1;
  }
  if (file.size() < kFileHeaderSize + kInfoHeaderSize) {
    LOG_ERROR("%s: headers cut short (%zu bytes)", path, file.size());
    return -1;
  }
  uint32_t data_offset = U32(&file[10]);
  const uint8_t* info = &file[kFileHeaderSize];
  int32_t width = static_cast<int32_t>(U32(info + 4));
  int32_t height = static_cast<int32_t>(U32(info + 8));
  // 16, 24 and 32 bits give 2, 3 and 4 bytes; 8 or fewer bits give at most 1 and are refused
  // below.
  int bytes_per_pixel = U16(info + 14) / 8;
  uint32_t compression = U32(info + 16);
  if (bytes_per_pixel < 2) {
    LOG_ERROR("bitmap format not supported!");
    return -1;
  }
  if (compression != 0) {
    LOG_ERROR("not support compressed bitmap file!");
    return -1;
  }
  // A negative height marks a top-down bitmap, which this loader does not read.
  if (height < 0) {
    LOG_ERROR("bmpInfo.bmiHeader.biHeight < 0");
    return -1;
  }
  // The bitmap must match the icon exactly in both sizes, which bounds every write below.
  if (width <= 0 || height == 0 || static_cast<uint32_t>(width) != image->width ||
      static_cast<uint32_t>(height) != image->height) {
    LOG_ERROR("%s: bitmap %dx%d, icon %ux%u", path, width, height, image->width, image->height);
    return -1;
  }
  int target = TargetBytes(format);
  // A 16- or 32-bit pixel is copied as it is: only into a pixel of its own size.
  if (target == 0 || (bytes_per_pixel != 3 && bytes_per_pixel != target) || bytes_per_pixel > 4) {
    LOG_ERROR("file(%s), line(%d), no such format!", path, __LINE__);
    return -1;
  }
  // Each stored row is padded to a multiple of 4 bytes: width 10 at 3 bytes is 30, rounded up to
  // 32.
  uint64_t row_bytes = (static_cast<uint64_t>(width) * bytes_per_pixel + 3) & ~3ull;
  uint64_t pixel_bytes = row_bytes * static_cast<uint64_t>(height);
  // The offset is compared with the size before subtracting, so the unsigned difference cannot
  // wrap; all pixel rows must lie inside the file.
  if (data_offset < kFileHeaderSize + kInfoHeaderSize || data_offset > file.size() ||
      file.size() - data_offset < pixel_bytes) {
    LOG_ERROR("fread (%d*%d)error!line:%d", static_cast<int>(row_bytes), height, __LINE__);
    return -1;
  }
  // Target lines have no padding; the sizes are 64-bit, so width times height times bytes cannot
  // overflow before the comparison.
  uint64_t stride = static_cast<uint64_t>(width) * target;
  if (image->size < stride * static_cast<uint64_t>(height)) {
    LOG_ERROR("not enough memory to malloc!");
    return -1;
  }
  // Rows are stored bottom-up.
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* in = &file[data_offset + row_bytes * static_cast<uint64_t>(row)];
    // File row 0 is the bottom line, so it is written to the last line of the buffer.
    uint8_t* out = image->data + stride * static_cast<uint64_t>(height - 1 - row);
    for (int32_t column = 0; column < width; ++column)
      ConvertPixel(in + column * bytes_per_pixel, bytes_per_pixel, format, out + column * target);
  }
  return 0;
}
