// QZ3107 driver. Every register access first waits 50 ms: the module's
// controller needs the gap between transfers.
#include "QZ3107.h"

#include <unistd.h>

#include <cstdio>

#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "Peripheral/Peripheral.h"
#include "platform/Paths.h"

namespace {
constexpr int kBus = 0;
constexpr uint8_t kAddress = 0x20;
// Gains are written through registers 1 and 2 and read back through 3 and 4.
constexpr uint8_t kRegSpeaker = 1;
constexpr uint8_t kRegMic = 2;
constexpr uint8_t kRegSpeakerRead = 3;
constexpr uint8_t kRegMicRead = 4;
constexpr uint8_t kRegVersion = 5;
constexpr uint8_t kRegExtra = 6;
constexpr int kSpeakerBase = 31;
constexpr int kMicTarget = 71;
constexpr int kResetGpio = 37;

// Added to kSpeakerBase: the speaker target is 31 in the normal mode and 36 in the cloud mode.
int speaker_offset = 0;  // 0 "normal", 5 "cloud"
// Consecutive failed read-backs counted by QZ3107_Monitor, zeroed on a successful read.
int speaker_failures = 0;
int mic_failures = 0;

int ReadRegister(uint8_t reg, uint8_t* value) {
  SleepMs(50);
  return I2C_WriteRead(kBus, kAddress, &reg, 1, value, 1);
}

int WriteRegister(uint8_t reg, uint8_t value) {
  SleepMs(50);
  uint8_t frame[2] = {reg, value};
  return I2C_Write(kBus, kAddress, frame, sizeof(frame));
}

uint8_t SpeakerTarget() { return static_cast<uint8_t>(kSpeakerBase + speaker_offset); }

// Drives GPIO 37 high for 20 ms, then low. No gains are rewritten here; the next check rewrites
// any that read back different.
void ResetChip() {
  GPIO_Export(kResetGpio);
  GPIO_SetDirection(kResetGpio, 1);
  GPIO_SetValue(kResetGpio, 1);
  SleepMs(20);
  GPIO_SetValue(kResetGpio, 0);
  LOG_WARN("3107 reset!!");
}
}  // namespace

int QZ3107_Init() {
  uint8_t version = 0;
  bool answered = false;
  // Up to three version reads, each after the 50 ms gap, so an absent chip costs at least 150 ms
  // before -1.
  for (int attempt = 0; attempt < 3 && !answered; ++attempt) answered = ReadRegister(kRegVersion, &version) == 0;
  std::string version_file = Plat_Path("/tmp/AEC_VER.conf");
  if (!answered) {
    // Removing the file makes AEC_GetVersion return "" when this chip is absent.
    if (access(version_file.c_str(), F_OK) == 0) remove(version_file.c_str());
    return -1;
  }
  LOG_INFO("version:%d", version);
  // The write results are not checked; a failed gain write shows up later as a mismatch in a
  // read-back.
  WriteRegister(kRegSpeaker, SpeakerTarget());
  WriteRegister(kRegMic, kMicTarget);
  LOG_INFO("init speaker:%d", SpeakerTarget());
  LOG_INFO("init mic:%d", kMicTarget);
  Plat_MakeParentDirs(version_file);
  FILE* file = fopen(version_file.c_str(), "w");
  if (file != nullptr) {
    // A version byte is at most 255, so ".255" fits the 4 characters AEC_GetVersion reads.
    fprintf(file, ".%d", version);
    fclose(file);
  }
  return 0;
}

int QZ3107_SetMode(int mode) {
  // Only 0 and 1 change anything; mode 2, which FM1288 treats as normal talk, leaves the offset as
  // it was.
  if (mode < 0 || mode > 1) return 0;
  // The offset is set before the read-back, so each comparison uses the new target.
  speaker_offset = mode == 1 ? 5 : 0;
  uint8_t value = 0;
  // A failed read skips the rewrite; the next QZ3107_Monitor pass checks again.
  if (ReadRegister(kRegSpeakerRead, &value) == 0 && value != SpeakerTarget()) {
    LOG_INFO("re-config speaker %d->%d %s", value, SpeakerTarget(), mode == 1 ? "cloud" : "normal");
    WriteRegister(kRegSpeaker, SpeakerTarget());
  }
  if (ReadRegister(kRegMicRead, &value) == 0 && value != kMicTarget) {
    LOG_INFO("re-config mic %d->%d", value, kMicTarget);
    WriteRegister(kRegMic, kMicTarget);
  }
  return 0;
}

// Each pass makes at least two reads, so it takes at least 100 ms, plus 50 ms for each rewrite.
int QZ3107_Monitor() {
  uint8_t value = 0;
  if (ReadRegister(kRegSpeakerRead, &value) == 0) {
    if (value != SpeakerTarget()) {
      LOG_INFO("[%s] re-config speaker %d->%d", speaker_offset ? "cloud" : "normal", value, SpeakerTarget());
      WriteRegister(kRegSpeaker, SpeakerTarget());
    }
    speaker_failures = 0;
  } else {
    LOG_WARN("SPK NG");
    ++speaker_failures;
  }
  if (ReadRegister(kRegMicRead, &value) == 0) {
    if (value != kMicTarget) {
      LOG_INFO("re-config mic %d->%d", value, kMicTarget);
      WriteRegister(kRegMic, kMicTarget);
    }
    mic_failures = 0;
  } else {
    LOG_WARN("MIC NG");
    ++mic_failures;
  }
  // A reset needs two failed reads of the same gain in a row: a speaker read fails twice in a row
  // and the second call resets the chip, while a successful read in between zeroes that count.
  // Both counts start over after a reset.
  if (speaker_failures >= 2 || mic_failures >= 2) {
    ResetChip();
    speaker_failures = 0;
    mic_failures = 0;
  }
  return 0;
}

void QZ3107_ResetForTest() {
  speaker_offset = 0;
  speaker_failures = 0;
  mic_failures = 0;
}

// The value is cut to 8 bits (300 becomes 44), and the bus result is returned.
int QZ3107_SetExtra(int value) { return WriteRegister(kRegExtra, static_cast<uint8_t>(value)); }
