// RF433 remote store: "/DeviceInfo/rf433.txt" (address, decimal) and
// "/DeviceInfo/RF433/rolling_NN.txt" (rolling code per channel, decimal).
#include "RF433.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Common/DebugLog.h"
#include "Common/FileUtil.h"
#include "platform/Paths.h"
#include "platform/Random.h"

namespace {
constexpr const char* kAddressFile = kRF433AddressFile;
constexpr const char* kRollingDir = "/DeviceInfo/RF433";
constexpr int kFirstCode = 112;
constexpr int kChannels = kRF433Channels;

std::atomic<uint32_t> address{0};
std::atomic<uint16_t> rolling[kChannels];

}  // namespace

std::string RF433_RollingFile(int channel) {
  char path[64];
  snprintf(path, sizeof(path), "%s/rolling_%02d.txt", kRollingDir, channel);
  return path;
}

namespace {

// Reads at most 63 bytes; -1 when the file is missing.
int ReadSmallFile(const std::string& device_path, char* text, size_t size) {
  int fd = open(Plat_Path(device_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, text, size - 1);
  close(fd);
  if (got < 0) got = 0;
  text[got] = '\0';
  return static_cast<int>(got);
}

// Written whole through a synced temporary: a write the flash cannot take
// leaves the old file, or none, never an empty one that the next start would
// take for a damaged store.
int WriteSynced(const std::string& device_path, const char* text) {
  return WriteFileAtomic(device_path.c_str(), text, strlen(text));
}

uint32_t RandomNumber() {
  uint32_t value = 0;
  if (Plat_RandomBytes(&value, sizeof(value)) != 0) LOG_ERROR("no random bytes for the RF433 store");
  return value;
}

void LoadAddress() {
  char text[64];
  int length = ReadSmallFile(kAddressFile, text, sizeof(text));
  if (length < 0) {
    // 1000 to 16777215: a 24-bit address that is never a small number.
    uint32_t drawn = RandomNumber() % 16776216u + 1000u;
    char written[16];
    snprintf(written, sizeof(written), "%lu", static_cast<unsigned long>(drawn));
    WriteSynced(kAddressFile, written);
    address = drawn;
    return;
  }
  if (length >= 1 && length <= 8) {
    address = static_cast<uint32_t>(strtoul(text, nullptr, 10));
    return;
  }
  // A damaged file: no address until the next start draws a new one.
  address = 0;
  unlink(Plat_Path(kAddressFile).c_str());
}

void LoadRolling(int channel) {
  std::string file = RF433_RollingFile(channel);
  char text[64];
  int length = ReadSmallFile(file, text, sizeof(text));
  if (length > 0) {
    rolling[channel] = static_cast<uint16_t>(strtoul(text, nullptr, 10));
    return;
  }
  if (length == 0) {
    rolling[channel] = 0;
    unlink(Plat_Path(file).c_str());
    return;
  }
  mkdir(Plat_Path(kRollingDir).c_str(), 0777);
  uint32_t drawn = RandomNumber() % 64536u + 1000u;  // 1000 to 65535
  char written[16];
  snprintf(written, sizeof(written), "%u", drawn);
  WriteSynced(file, written);
  rolling[channel] = static_cast<uint16_t>(drawn);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

void RF433_load_info() {
  LoadAddress();
  for (int channel = 0; channel < kChannels; ++channel) LoadRolling(channel);
  LOG_INFO("Address:%#x Rolling:%#x", address.load(), rolling[0].load());
}

void RF433_Reset() {
  unlink(Plat_Path(kAddressFile).c_str());
  nftw(Plat_Path(kRollingDir).c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

int RF433_SaveRolling(int code) {
  int channel = code - kFirstCode;
  if (channel < 0 || channel >= kChannels) return -1;
  char text[16];
  snprintf(text, sizeof(text), "%d", rolling[channel].load());
  return WriteSynced(RF433_RollingFile(channel), text);
}

uint32_t RF433_GetAddress() { return address; }
uint16_t RF433_GetRolling(int channel) { return (channel >= 0 && channel < kChannels) ? rolling[channel].load() : 0; }

void RF433_HardwareInit() {}
void RF433_RemoteOutputSend(int code) { (void)code; }
void RF433_MediaLightEnd() {}
void RF433_KeyResetHook() {}
void RF433_SerialBoardHook(int value) { (void)value; }
void RF433_StatusChanged(int status) { (void)status; }
void RF433_SettingsChanged() {}
void Per_UnlockNotify(int ring) { (void)ring; }
void Per_ResetIndicate() {}
void RF433_RingNotify(int code) { (void)code; }
void RF433_CardRegisterHook(int mode) { (void)mode; }
int RF433_GetCardNumber() { return 0; }
