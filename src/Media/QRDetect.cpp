// QR-code reader thread, scanner and payload decoding.
#include "QRDetect.h"

#include <zbar.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/DeviceEvent.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "Video.h"

using namespace zbar;  // the C interface, in a namespace when built as C++

namespace {
constexpr int kCoolDownSteps = 25;  // 1.5 s of 60 ms steps
constexpr size_t kPayloadMaxDigits = 10;

std::atomic<uint8_t> run_flag{0};
std::atomic<int> cool_down{0};
std::mutex thread_lock;
pthread_t reader_thread;
bool thread_started = false;

// The reader's pace: one scan at most every 120 ms, and 70 ms at least from
// the end of one scan to the next picture (the scan's own 10 ms and the 60 ms
// after the picture goes back). Each step of the loop sleeps once.
constexpr auto kScanPeriod = std::chrono::milliseconds(120);
constexpr auto kAfterScan = std::chrono::milliseconds(70);
constexpr long kStepMs = 60;

void SleepUntil(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
  if (left.count() > 0) SleepMs(static_cast<long>((left.count() + 999) / 1000));  // never short of it
}

void* QRCodeDetectThread(void*) {
  SetThreadName("QRCodeDetectThread");
  SetQRPortDepth();
  SleepMs(500);
  MI_SYS_ChnPort_t port = {E_MI_MODULE_ID_VPE, 0, 0, 2};
  while (run_flag) {
    if (!IsVideoPipelineReady() || !GetCustomerConfig()->qr_available) {
      SleepMs(1000);
      continue;
    }
    MI_SYS_BufInfo_t picture;
    MI_SYS_BUF_HANDLE handle;
    if (MI_SYS_ChnOutputPortGetBuf(&port, &picture, &handle) != MI_SUCCESS) {
      SleepMs(kStepMs);
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    if (cool_down > 0) {
      --cool_down;
    } else if (QRScanAllowed()) {
      char text[kQRTextMax + 1];
      if (QRCodeDetectProc(&picture, text)) QRCodeHandleText(text);
      MI_SYS_ChnOutputPortPutBuf(handle);
      SleepUntil(std::max(std::chrono::steady_clock::now() + kAfterScan, started + kScanPeriod));
      continue;
    }
    // Resting, or a door is being opened: the step's wait, and the wait after the picture.
    MI_SYS_ChnOutputPortPutBuf(handle);
    SleepMs(2 * kStepMs);
  }
  return nullptr;
}
}  // namespace

int QRCodeDetectStart() {
  std::lock_guard<std::mutex> guard(thread_lock);
  if (thread_started) return 0;
  run_flag = 1;
  if (pthread_create(&reader_thread, nullptr, QRCodeDetectThread, nullptr) != 0) {
    run_flag = 0;
    LOG_ERROR("create QRCodeDetectThread failed");
    return -1;
  }
  thread_started = true;
  return 0;
}

void QRCodeDetectStop() {
  std::lock_guard<std::mutex> guard(thread_lock);
  if (!thread_started) return;
  run_flag = 0;
  pthread_join(reader_thread, nullptr);
  thread_started = false;
}

int SetQRPortDepth() {
  MI_SYS_ChnPort_t port = {E_MI_MODULE_ID_VPE, 0, 0, 2};
  MI_S32 result = MI_SYS_SetChnOutputPortDepth(&port, 1, 3);
  if (result != MI_SUCCESS) LOG_ERROR("MI_SYS_SetChnOutputPortDepth Fail %#x", static_cast<unsigned>(result));
  return result;
}

namespace {
// One ZBar scanner and image for the reader's life: making them for every
// picture cost a third of the scan. The scanner keeps no result between scans
// (its cache is off), so each picture is read on its own.
struct Reader {
  std::mutex lock;
  zbar_image_scanner_t* scanner = nullptr;
  zbar_image_t* image = nullptr;
  std::vector<uint8_t> plane;  // a picture whose rows are padded, without the padding
};
Reader& reader = *new Reader();  // never destroyed: the thread may scan while the process exits
}  // namespace

int QRCodeScanLuma(const uint8_t* luma, int width, int height, int stride, char text[kQRTextMax + 1]) {
  text[0] = '\0';
  if (luma == nullptr || width <= 0 || height <= 0 || stride < width) return 0;
  std::lock_guard<std::mutex> guard(reader.lock);
  if (reader.scanner == nullptr) {
    reader.scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(reader.scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    reader.image = zbar_image_create();
    zbar_image_set_format(reader.image, zbar_fourcc('Y', '8', '0', '0'));
  }
  // ZBar takes the plane without padding between the rows.
  size_t size = static_cast<size_t>(width) * height;
  const uint8_t* plane = luma;
  if (stride != width) {
    reader.plane.resize(size);
    for (int y = 0; y < height; ++y)
      memcpy(&reader.plane[static_cast<size_t>(y) * width], luma + static_cast<size_t>(y) * stride, width);
    plane = reader.plane.data();
  }
  zbar_image_set_size(reader.image, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // ZBar only reads the plane; no cleanup handler, the picture stays the caller's.
  zbar_image_set_data(reader.image, plane, size, nullptr);
  int found = 0;
  if (zbar_scan_image(reader.scanner, reader.image) > 0) {
    for (const zbar_symbol_t* symbol = zbar_image_first_symbol(reader.image); symbol;
         symbol = zbar_symbol_next(symbol)) {
      const char* data = zbar_symbol_get_data(symbol);
      unsigned length = zbar_symbol_get_data_length(symbol);
      printf("decoded %s symbol \"%s\"\n", zbar_get_symbol_name(zbar_symbol_get_type(symbol)), data ? data : "");
      size_t kept = length < kQRTextMax ? length : kQRTextMax;
      memcpy(text, data ? data : "", data ? kept : 0);
      text[data ? kept : 0] = '\0';
      found = 1;
      LOG_INFO("QR Code detected");
    }
  }
  // The picture goes back to its owner: the image must not point at it.
  zbar_image_set_data(reader.image, nullptr, 0, nullptr);
  return found;
}

int QRCodeDetectProc(const MI_SYS_BufInfo_t* picture, char text[kQRTextMax + 1]) {
  text[0] = '\0';
  if (picture == nullptr) return 0;
  const MI_SYS_FrameData_t& frame = picture->stFrameData;
  return QRCodeScanLuma(static_cast<const uint8_t*>(frame.pVirAddr[0]), frame.u16Width, frame.u16Height,
                        static_cast<int>(frame.u32Stride[0]), text);
}

int QRCodeHandleText(const char* text) {
  int sent = 0;
  if (GetCustomerConfig()->qr_available && GetBindDeviceCount() > 0) {
    int ring = kAllRings;
    if (GetStaticConfig()->ring_button_count > 1) {
      ring = QRPayloadToRing(text);
      if (ring < 0) ring = kAllRings;
    }
    SendQRCodeToMonitor(ring, text);
    sent = 1;
  }
  LOG_INFO("not 4G model or have registerd!!");
  cool_down = kCoolDownSteps;
  LOG_INFO("%s%s", sent ? "QR to monitor:" : "QR", text);
  return sent;
}

int GetQRCoolDown() { return cool_down; }

int QRScanAllowed() { return IsTimeTaskStopped(TIMER_UNLOCK) && IsTimeTaskStopped(TIMER_GATE) ? 1 : 0; }

void QRBuildTable(uint8_t table[128]) {
  for (int i = 0; i < 128; ++i) table[i] = static_cast<uint8_t>(i);
  for (int k = 0; k < 26; ++k) {
    table['A' + k] = static_cast<uint8_t>('Z' - k);
    table['a' + k] = static_cast<uint8_t>('z' - k);
  }
  for (int k = 0; k < 10; ++k) table['0' + k] = static_cast<uint8_t>('9' - k);
}

size_t QRShiftEncode(const char* text, char* out, const uint8_t table[128], int shift) {
  size_t length = strlen(text);
  for (size_t i = 0; i < length; ++i) {
    int index = ((static_cast<unsigned char>(text[i]) + shift) % 128 + 128) % 128;
    out[i] = static_cast<char>(table[index]);
  }
  out[length] = '\0';
  return length;
}

size_t QRShiftDecode(const char* text, char* out, const uint8_t table[128], int shift) {
  size_t length = strlen(text);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    for (int j = 0; j < 128; ++j) {
      if (table[j] == c) {
        out[i] = static_cast<char>(((j - shift) % 128 + 128) % 128);
        break;
      }
    }
  }
  out[length] = '\0';
  return length;
}

int QRPayloadToRing(const char* text) {
  if (text == nullptr) return -1;
  uint8_t table[128];
  QRBuildTable(table);
  char decoded[kQRTextMax + 1];
  size_t length = strnlen(text, kQRTextMax);
  std::string kept(text, length);
  // Characters outside the table keep what was there: start from the text itself.
  memcpy(decoded, kept.c_str(), length + 1);
  QRShiftDecode(kept.c_str(), decoded, table, kQRShift);
  bool digits = true;
  for (size_t i = 0; i < length; ++i) digits = digits && isdigit(static_cast<unsigned char>(decoded[i]));
  // The room is at positions 2 to 5: a shorter payload names none.
  if (!digits || length > kPayloadMaxDigits || length < 6) {
    printf("error string\n");
    return -1;
  }
  char room[5];
  memcpy(room, decoded + 2, 4);
  room[4] = '\0';
  return FindBindIndexByRoomNo(static_cast<uint32_t>(atoi(room)));
}
