// The bitmap loader of the on-screen status images on any file, in every
// pixel format it offers. The file lies in the simulated root, as the icons do.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>

#include "FuzzRoot.h"
#include "Media/loadbmp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0 the pixel format, bytes 1 and 2 the icon's width and height, then the file.
  if (size < 3 || size > 1 << 20) return 0;
  const int format = data[0] % 9;
  const uint32_t width = data[1] % 64 + 1;
  const uint32_t height = data[2] % 64 + 1;
  const std::string path = "/customer/fuzz.bmp";
  FILE* out = fopen(Plat_Path(path).c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data + 3, 1, size - 3, out);
  fclose(out);
  // The icon's buffer, exactly as large as the caller makes it.
  OsdBitmap image = {};
  image.width = width;
  image.height = height;
  image.size = static_cast<size_t>(width) * height * (format >= 6 ? 4 : 2);
  image.data = static_cast<uint8_t*>(malloc(image.size));
  if (LoadBitmapImage(path.c_str(), &image, format) == 0) {
    // Every byte the loader says it filled is there.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < image.size; ++i) sum = static_cast<uint8_t>(sum + image.data[i]);
  }
  free(image.data);
  return 0;
}
