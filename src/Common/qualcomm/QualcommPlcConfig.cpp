// PLC modems of the first family through the outside tools.
#include "QualcommPlcConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Common/DebugLog.h"
#include "Common/FileUtil.h"
#include "Common/MacText.h"
#include "Common/PlcModule.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

namespace {
constexpr const char* kPibFile = "/dev/plc.pib";
constexpr int kDeviceLines = 8;

// For example Tool("plctool") gives "/customer/PLCTools/plctool".
std::string Tool(const char* name) { return std::string(kPlcToolFolder) + "/" + name; }

// The first "xx:xx:xx:xx:xx:xx" of a line, else "".
std::string FindMacText(const std::string& line) {
  // A window of kMacTextLength characters slides over the line one position at a time. The first
  // window for which IsValidMacText does not return -1 is taken.
  for (size_t at = 0; at + kMacTextLength <= line.size(); ++at) {
    std::string candidate = line.substr(at, kMacTextLength);
    if (IsValidMacText(candidate.c_str()) != -1) return candidate;
  }
  return "";
}

struct PlcDevice {
  std::string mac;
  bool usable = false;
};

std::vector<PlcDevice> ParseDeviceList(const std::string& output) {
  std::vector<PlcDevice> devices;
  std::istringstream lines(output);
  std::string line;
  // Each line holding "MAC" starts a device. Only the kDeviceLines (8) lines after it can mark it
  // usable, by naming "CCo" together with "Auto" or "Never". The counter starts outside that
  // window.
  int lines_since_device = kDeviceLines + 1;
  while (std::getline(lines, line)) {
    if (line.find("MAC") != std::string::npos) {
      // The MAC stays "" when the line holds no address text; QualcommCheckPlc then refuses it.
      devices.push_back(PlcDevice{FindMacText(line), false});
      lines_since_device = 0;
      continue;
    }
    if (devices.empty() || ++lines_since_device > kDeviceLines) continue;
    if (line.find("CCo") != std::string::npos &&
        (line.find("Auto") != std::string::npos || line.find("Never") != std::string::npos)) {
      devices.back().usable = true;
    }
  }
  return devices;
}

bool PibIsFilled() {
  struct stat info;
  // A block file that exists but is empty counts as not read.
  return stat(Plat_Path(kPibFile).c_str(), &info) == 0 && info.st_size > 0;
}
}  // namespace

int SetQualcommPlcMac(const char* new_mac, const char* modem_mac) {
  if (IsValidMacText(new_mac) != 0 || IsValidMacText(modem_mac) != 0) {
    LOG_ERROR("PLC MAC refused");
    return -1;
  }
  // modpib runs only after this first plctool run exits with 0 and leaves a non-empty block file.
  // The second plctool run (-P) follows only when modpib succeeds.
  int result = Plat_Exec({Tool("plctool"), "-i", kPlcInterface, "-p", kPibFile, modem_mac}, nullptr);
  if (result == 0 && PibIsFilled()) {
    result = Plat_Exec({Tool("modpib"), "-C", "1", "-M", new_mac, kPibFile}, nullptr);
    if (result == 0) result = Plat_Exec({Tool("plctool"), "-i", kPlcInterface, "-P", kPibFile, modem_mac}, nullptr);
  } else {
    result = -1;
  }
  // The block file is removed on every path, success or failure.
  unlink(Plat_Path(kPibFile).c_str());
  return result == 0 ? 0 : -1;
}

int QualcommCheckPlc() {
  std::string output;
  // The tool's exit status is not checked. Empty output yields no devices, and the function
  // returns 0.
  Plat_Exec({Tool("plctool"), "-i", kPlcInterface, "-I"}, &output);
  std::vector<PlcDevice> devices = ParseDeviceList(output);
  // No device, or more than one, gives 0 and leaves the MAC empty.
  int usable = devices.size() == 1 && devices[0].usable ? 1 : 0;
  std::string modem_mac = devices.size() == 1 ? devices[0].mac : "";
  LOG_INFO("Cnt(%d) ConnectType(%d) PlcMac(%s)", static_cast<int>(devices.size()), usable, modem_mac.c_str());
  if (!usable || IsValidMacText(modem_mac.c_str()) != 0) return 0;

  std::string stored;
  bool have_file = ReadFileLimited(kPlcMacFile, 24, &stored) == 0;
  // Everything from the first line break on is cut, so "aa:bb:cc:dd:ee:ff\n" compares as the bare
  // address.
  stored = stored.substr(0, stored.find_first_of("\r\n"));
  if (have_file && IsValidMacText(stored.c_str()) == 0) {
    if (MacTextEquals(stored.c_str(), modem_mac.c_str())) return 1;
    SetQualcommPlcMac(stored.c_str(), modem_mac.c_str());
    LOG_INFO("different Mac  SetPlcMac(%s) OldMac(%s)", stored.c_str(), modem_mac.c_str());
    return 1;
  }
  char fresh[32];
  // The modem is usable even when no random MAC can be made, so the result is still 1.
  if (MakeRandomMacText(fresh, sizeof(fresh)) != 0) return 1;
  SetQualcommPlcMac(fresh, modem_mac.c_str());
  // The fresh MAC is saved so the next check finds the file and the modem equal.
  WriteFileAtomic(kPlcMacFile, fresh);
  if (have_file) {
    LOG_INFO("PLC Mac error  SetPlcMac(%s) OldMac(%s)", fresh, modem_mac.c_str());
  } else {
    LOG_INFO("No PLC Conf  SetPlcMac(%s) OldMac(%s)", fresh, modem_mac.c_str());
  }
  return 1;
}
