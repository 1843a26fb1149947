// What PLC modems answer. The second family's HomePlug AV management
// confirmations as received on the raw socket: each frame parsed, taken by
// an exchange's reassembly (one peer, fragments in order) and by the
// collection of every device's answer, and the whole confirmation read as
// the request that asked for it reads it (device information, product
// command, file access head and data, software version). The first family
// answers through its tool, whose device list the detection reads (with the
// MAC file and the tool runs that follow on the simulated root).
//
// The first byte chooses: bit 0 the rest is the first family's tool output;
// else bits 1-2 pick the request and the rest is a run of frames, each a
// 2-byte little-endian length and its bytes.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Common/qualcomm/QualcommPlcConfig.h"
#include "Common/unicomsemi/MmeBuffer.h"
#include "Common/unicomsemi/MmeFrame.h"
#include "Common/unicomsemi/MmeSend.h"
#include "Common/unicomsemi/MstarMessages.h"
#include "Common/unicomsemi/MstarRequests.h"
#include "FuzzRoot.h"
#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace {

const uint8_t kModem[6] = {0x00, 0xb0, 0x52, 0x00, 0x00, 0x01};
const uint16_t kRequests[] = {0xA0FC, 0xA4F0, 0xA4FC, 0xA000};

// The whole confirmation as its request reads it.
void ReadConfirmation(uint16_t request, MmeBuffer* confirmation) {
  size_t length = MmeBufferLength(confirmation);
  const uint8_t* bytes = MmeBufferBytes(confirmation);
  std::vector<uint8_t> copy(bytes, bytes + length);
  switch (request) {
    case 0xA0FC:
    case 0xA4F0:
      break;  // fixed-size answers: the requests check the length first
    case 0xA4FC: {
      MstarFileAccessHead head;
      std::string data;
      if (MstarReadFileAccessConfirmation(confirmation, &head, &data) == 0 && data.size() != head.length) abort();
      break;
    }
    default: {
      MstarSoftwareVersion version;
      if (MstarParseSoftwareVersion(copy.data(), copy.size(), &version) == 0 &&
          strnlen(version.version, sizeof(version.version)) > kMstarVersionText) {
        abort();
      }
      break;
    }
  }
}

void Frames(uint16_t request, const uint8_t* data, size_t size) {
  uint16_t expected = static_cast<uint16_t>(request + 1);
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  MmeBufferInit(&confirmation, expected, area, sizeof(area));
  MmeReassembly reassembly = {0, 0};
  bool complete = false;
  MmeResponse* all = nullptr;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = std::min<size_t>(static_cast<size_t>(data[at] | data[at + 1] << 8), size - at - 2);
    std::vector<uint8_t> frame(data + at + 2, data + at + 2 + len);
    at += 2 + len;
    if (frame.size() > kMmeFrameMax) continue;
    MmeFrameInfo info;
    if (MmeParseFrame(frame.data(), frame.size(), &info) != 0 || info.mmtype != expected) continue;
    if (info.payload_length > 0 &&
        (info.payload < frame.data() || info.payload + info.payload_length > frame.data() + frame.size())) {
      abort();
    }
    MmeResponseListTake(&all, expected, info);
    if (complete || (request != 0xA000 && memcmp(info.source, kModem, 6) != 0)) continue;
    int taken = MmeTakeFragment(&reassembly, info, &confirmation);
    if (taken == MME_SEND_OVERFLOW) break;
    if (taken == 1) {
      complete = true;
      ReadConfirmation(request, &confirmation);
    }
  }
  MmeResponseListKeepComplete(&all);
  for (MmeResponse* r = all; r != nullptr; r = r->next) {
    if (!r->complete || MmeBufferLength(&r->buffer) > kMmeBufferCapacity) abort();
  }
  MmeResponseListFree(all);
}

void ToolOutput(const uint8_t* data, size_t size) {
  Plat_ShellClearAnswers();
  Plat_ShellAnswer("*plctool*-I", 0, std::string(reinterpret_cast<const char*>(data), size));
  // The MAC file and the parameter block start absent for every input.
  unlink(Plat_Path("/DeviceInfo/PLCMac.conf").c_str());
  unlink(Plat_Path("/dev/plc.pib").c_str());
  QualcommCheckPlc();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) != 0) {
    ToolOutput(data + 1, size - 1);
  } else {
    Frames(kRequests[(data[0] >> 1) & 3], data + 1, size - 1);
  }
  fuzz::TrimJournals();
  return 0;
}
