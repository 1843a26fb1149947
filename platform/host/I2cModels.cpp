// Register models of the i2c chips: the PCF8563 real-time clock keeps running
// time across program runs in "sim/rtc"; the QZ3107 audio module answers its
// version and gain read-back registers; other chips read back what was last
// written. Every transfer to a chip other than the clock is journalled in
// "sim/i2c.log".
#include "I2cModels.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "Journal.h"
#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace {
uint8_t ToBcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }
int FromBcd(uint8_t v) { return (v & 15) + (v >> 4) * 10; }

long long HostRealtime() { return static_cast<long long>(time(nullptr)); }

// PCF8563: the chip's calendar time is kept as seconds of a naive calendar
// (timegm/gmtime, no zone) together with the host time when it was last set.
class Pcf8563Model : public I2cChipModel {
 public:
  Pcf8563Model() { Load(); }

  int Write(const uint8_t* data, size_t len) override {
    if (len == 0) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    uint8_t reg = data[0];
    for (size_t i = 1; i < len; ++i, ++reg) WriteRegister(reg & 0x0F, data[i]);
    return 0;
  }

  int WriteRead(const uint8_t* wdata, size_t wlen, uint8_t* rdata, size_t rlen) override {
    if (wlen == 0) return -1;
    std::lock_guard<std::mutex> guard(lock_);
    if (!stopped_) Latch();
    uint8_t reg = wdata[0];
    for (size_t i = 0; i < rlen; ++i, ++reg) rdata[i] = regs_[reg & 0x0F];
    return 0;
  }

 private:
  void WriteRegister(uint8_t reg, uint8_t value) {
    if (reg == 0) {
      bool stop = (value & 0x20) != 0;
      if (stop && !stopped_) Latch();
      if (!stop && stopped_) Commit();
      stopped_ = stop;
      regs_[0] = value;
      return;
    }
    regs_[reg] = value;
    if (!stopped_ && reg >= 2 && reg <= 8) Commit();
  }

  // Registers from the running time.
  void Latch() {
    time_t now = static_cast<time_t>(chip_seconds_ + (HostRealtime() - host_seconds_));
    struct tm cal;
    gmtime_r(&now, &cal);
    regs_[2] = ToBcd(cal.tm_sec);
    regs_[3] = ToBcd(cal.tm_min);
    regs_[4] = ToBcd(cal.tm_hour);
    regs_[5] = ToBcd(cal.tm_mday);
    regs_[6] = static_cast<uint8_t>(cal.tm_wday);
    int year = cal.tm_year + 1900;
    regs_[7] = static_cast<uint8_t>(ToBcd(cal.tm_mon + 1) | (year < 2000 ? 0x80 : 0));
    regs_[8] = ToBcd(year % 100);
  }

  // Running time from the registers.
  void Commit() {
    struct tm cal;
    memset(&cal, 0, sizeof(cal));
    cal.tm_sec = FromBcd(regs_[2] & 0x7F);
    cal.tm_min = FromBcd(regs_[3] & 0x7F);
    cal.tm_hour = FromBcd(regs_[4] & 0x3F);
    cal.tm_mday = FromBcd(regs_[5] & 0x3F);
    cal.tm_mon = FromBcd(regs_[7] & 0x1F) - 1;
    cal.tm_year = ((regs_[7] & 0x80) ? 1900 : 2000) + FromBcd(regs_[8]) - 1900;
    chip_seconds_ = static_cast<long long>(timegm(&cal));
    host_seconds_ = HostRealtime();
    Save();
  }

  void Load() {
    std::ifstream in(Plat_SimPath("rtc"));
    if (!(in >> chip_seconds_ >> host_seconds_)) {
      // A fresh board: the chip shows the host's local time.
      time_t now = time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      chip_seconds_ = static_cast<long long>(timegm(&local));
      host_seconds_ = static_cast<long long>(now);
    }
    Latch();
  }

  void Save() {
    std::ofstream out(Plat_SimPath("rtc"), std::ios::trunc);
    out << chip_seconds_ << " " << host_seconds_ << "\n";
  }

  std::mutex lock_;
  uint8_t regs_[16] = {};
  bool stopped_ = false;
  long long chip_seconds_ = 0;
  long long host_seconds_ = 0;
};

// A chip whose registers read back what was written; every write is journalled.
class RecordingChipModel : public I2cChipModel {
 public:
  RecordingChipModel(int bus, int address) : bus_(bus), address_(address) {}

  int Write(const uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> guard(lock_);
    Journal("write", data, len);
    if (len > 0) {
      uint8_t reg = data[0];
      for (size_t i = 1; i < len; ++i) regs_[static_cast<uint8_t>(reg + i - 1)] = data[i];
    }
    return 0;
  }

  int WriteRead(const uint8_t* wdata, size_t wlen, uint8_t* rdata, size_t rlen) override {
    std::lock_guard<std::mutex> guard(lock_);
    Journal("read", wdata, wlen);
    uint8_t reg = wlen > 0 ? wdata[0] : 0;
    for (size_t i = 0; i < rlen; ++i) rdata[i] = ReadRegister(static_cast<uint8_t>(reg + i));
    return 0;
  }

 protected:
  virtual uint8_t ReadRegister(uint8_t reg) {
    auto found = regs_.find(reg);
    return found == regs_.end() ? 0 : found->second;
  }

 private:
  void Journal(const char* what, const uint8_t* data, size_t len) {
    char head[48];
    snprintf(head, sizeof(head), "bus%d 0x%02x %s ", bus_, address_, what);
    HostJournal("i2c.log", head + HostJournalHex(data, len));
  }

  std::mutex lock_;
  int bus_;
  int address_;
  std::map<uint8_t, uint8_t> regs_;
};

// QZ3107 audio module: registers 1 and 2 set the speaker and microphone
// gains, 3 and 4 read them back, 5 holds the firmware version, 6 is the extra
// control. Gains start at 0 after power-up.
class Qz3107Model : public RecordingChipModel {
 public:
  static constexpr uint8_t kVersion = 7;
  Qz3107Model(int bus, int address) : RecordingChipModel(bus, address) {}

 protected:
  uint8_t ReadRegister(uint8_t reg) override {
    switch (reg) {
      case 3:
        return RecordingChipModel::ReadRegister(1);
      case 4:
        return RecordingChipModel::ReadRegister(2);
      case 5:
        return kVersion;
      default:
        return RecordingChipModel::ReadRegister(reg);
    }
  }
};

std::map<int, std::string> FittedChips() {
  std::map<int, std::string> buses;
  std::ifstream in(Plat_SimPath("board.ini"));
  if (!in) {
    buses[0] = "0x51,0x60";
    return buses;
  }
  std::string line;
  bool in_i2c = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      in_i2c = line.rfind("[i2c]", 0) == 0;
      continue;
    }
    if (!in_i2c || line.rfind("bus", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    buses[atoi(line.c_str() + 3)] = line.substr(eq + 1);
  }
  return buses;
}

bool IsFitted(int bus, int address) {
  std::map<int, std::string> buses = FittedChips();
  auto found = buses.find(bus);
  if (found == buses.end()) return false;
  std::stringstream list(found->second);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (strtol(item.c_str(), nullptr, 0) == address) return true;
  }
  return false;
}

std::mutex chips_lock;
std::map<std::pair<std::string, int>, std::unique_ptr<I2cChipModel>> chips;
}  // namespace

I2cChipModel* HostI2cChip(int bus, int address) {
  if (!IsFitted(bus, address)) return nullptr;
  std::lock_guard<std::mutex> guard(chips_lock);
  // Keyed by root as well, so a test that switches roots gets fresh chips.
  auto key = std::make_pair(Plat_Root() + "#" + std::to_string(bus), address);
  auto found = chips.find(key);
  if (found != chips.end()) return found->second.get();
  std::unique_ptr<I2cChipModel> chip;
  if (address == 0x51) {
    chip = std::make_unique<Pcf8563Model>();
  } else if (address == 0x20) {
    chip = std::make_unique<Qz3107Model>(bus, address);
  } else {
    chip = std::make_unique<RecordingChipModel>(bus, address);
  }
  I2cChipModel* raw = chip.get();
  chips[key] = std::move(chip);
  return raw;
}

namespace {
struct I2cFault {
  int bus;
  int address;
  int reg;  // -1: every transfer
};
std::mutex faults_lock;
std::vector<I2cFault> faults;
}  // namespace

void Plat_I2cSetFault(int bus, int address, int reg, bool failing) {
  std::lock_guard<std::mutex> guard(faults_lock);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->bus == bus && it->address == address && it->reg == reg) {
      if (!failing) faults.erase(it);
      return;
    }
  }
  if (failing) faults.push_back(I2cFault{bus, address, reg});
}

bool HostI2cFails(int bus, int address, int reg) {
  std::lock_guard<std::mutex> guard(faults_lock);
  for (const I2cFault& fault : faults) {
    if (fault.bus == bus && fault.address == address && (fault.reg < 0 || fault.reg == reg)) return true;
  }
  return false;
}
