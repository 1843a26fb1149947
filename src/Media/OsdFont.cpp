// The on-screen display's font files, mapped read-only.
#include "OsdFont.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "Common/DebugLog.h"
#include "platform/Paths.h"

namespace {
// Descriptor and mapping of one file, kept open while it is mapped; fd -1 and map null while it is
// not.
struct FontFile {
  const char* path;
  int width, height;
  int fd;
  const uint8_t* map;
  size_t size;
};

std::mutex fonts_lock;
// The ASCII fonts first, then the Chinese ones, each at its ASCII index plus kOsdFontCount.
FontFile fonts[2 * kOsdFontCount] = {
    {"/customer/res/font/ascii_8x16", 8, 16, -1, nullptr, 0},
    {"/customer/res/font/ascii_16x32", 16, 32, -1, nullptr, 0},
    {"/customer/res/font/ascii_24x48", 24, 48, -1, nullptr, 0},
    {"/customer/res/font/ascii_32x64", 32, 64, -1, nullptr, 0},
    {"/customer/res/font/hanzi_16x16", 16, 16, -1, nullptr, 0},
    {"/customer/res/font/hanzi_32x32", 32, 32, -1, nullptr, 0},
    {"/customer/res/font/hanzi_48x48", 48, 48, -1, nullptr, 0},
    {"/customer/res/font/hanzi_64x64", 64, 64, -1, nullptr, 0},
};

// Any failure leaves the entry unmapped and closes the descriptor; on success it stays open until
// OSDFontsUnmap.
void MapOne(FontFile& font) {
  int fd = open(Plat_Path(font.path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_WARN("font %s not available", font.path);
    return;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_size <= 0) {
    LOG_WARN("font %s is empty", font.path);
    close(fd);
    return;
  }
  void* map = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    perror("mmap");
    close(fd);
    return;
  }
  font.fd = fd;
  font.map = static_cast<const uint8_t*>(map);
  font.size = static_cast<size_t>(info.st_size);
}

// The glyph at offset of font, when the file holds all of it.
int GlyphAt(const FontFile& font, size_t offset, OsdGlyph* glyph) {
  size_t bytes = static_cast<size_t>(font.width / 8) * font.height;
  // Offset is tested against size before the subtraction, so it cannot wrap: a 16 x 32 glyph needs
  // 64 bytes, and an 8192-byte file holds glyphs at offsets 0 to 8128.
  if (font.map == nullptr || offset > font.size || font.size - offset < bytes) return -1;
  glyph->bits = font.map + offset;
  glyph->width = font.width;
  glyph->height = font.height;
  return 0;
}
}  // namespace

void OSDFontsMap() {
  std::lock_guard<std::mutex> guard(fonts_lock);
  for (FontFile& font : fonts) {
    // Only unmapped entries are retried, so a later call also maps files that were missing before.
    if (font.map == nullptr) MapOne(font);
  }
}

void OSDFontsUnmap() {
  std::lock_guard<std::mutex> guard(fonts_lock);
  for (FontFile& font : fonts) {
    // Every field is reset, so a later OSDFontsMap maps the file again.
    if (font.map != nullptr) munmap(const_cast<uint8_t*>(font.map), font.size);
    if (font.fd >= 0) close(font.fd);
    font.fd = -1;
    font.map = nullptr;
    font.size = 0;
  }
}

// ASCII indices only; the Chinese entries above index 3 are not reachable here.
int OSDFontWidth(int index) { return index >= 0 && index < kOsdFontCount ? fonts[index].width : 0; }
int OSDFontHeight(int index) { return index >= 0 && index < kOsdFontCount ? fonts[index].height : 0; }

int OSDFontAsciiGlyph(int index, uint8_t code, OsdGlyph* glyph) {
  if (index < 0 || index >= kOsdFontCount || glyph == nullptr) return -1;
  const FontFile& font = fonts[index];
  // One glyph per code in code order: code 65 in the 8 x 16 font starts at byte 65 x 16 x 1 =
  // 1040.
  return GlyphAt(font, static_cast<size_t>(code) * font.height * (font.width / 8), glyph);
}

int OSDFontHanziGlyph(int index, uint8_t first, uint8_t second, OsdGlyph* glyph) {
  if (index < 0 || index >= kOsdFontCount || glyph == nullptr) return -1;
  if (first < 0xA1 || first > 0xFE || second < 0xA1 || second > 0xFE) return -1;
  const FontFile& font = fonts[index + kOsdFontCount];
  size_t cell = static_cast<size_t>(font.width) * font.height / 8;
  // GB2312 rows of 94 characters each: first 0xB0, second 0xA1 in the 16 x 16 font is character 15
  // x 94 + 0 = 1410, at byte 1410 x 32 = 45120.
  return GlyphAt(font, cell * ((first - 0xA1) * 94 + (second - 0xA1)), glyph);
}
