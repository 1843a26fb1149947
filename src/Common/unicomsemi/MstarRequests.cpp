// Requests to the second PLC modem family over management messages.
#include "MstarRequests.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Common/DebugLog.h"
#include "MmeBuffer.h"
#include "MmeSend.h"
#include "platform/Paths.h"

namespace {
constexpr int kWithFmi = 1;

// Builds the request in a stack buffer and the confirmation, typed request + 1, over the caller's
// area, so its bytes stay readable after return. Gives -1 when the payload does not fit the
// request buffer, else mme_send's result, which on success also replaces mac with the responder's
// address.
int Exchange(const char* ifname, uint8_t mac[6], uint16_t type, const uint8_t* payload, size_t length,
             MmeBuffer* confirmation, uint8_t* confirmation_area, int mode) {
  uint8_t request_area[kMmeBufferCapacity];
  MmeBuffer request;
  MmeBufferInit(&request, type, request_area, sizeof(request_area));
  if (MmeBufferPut(&request, payload, length, nullptr) != MME_BUFFER_OK) return -1;
  MmeBufferInit(confirmation, static_cast<uint16_t>(type + 1), confirmation_area, kMmeBufferCapacity);
  return mme_send(&request, mode, ifname, mac, confirmation, kWithFmi, kMmeOuiDefault);
}

// Reads a whole local file of at most kMstarFileMax bytes.
int ReadLocalFile(const char* path, std::string* content) {
  int fd = open(Plat_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  content->clear();
  char chunk[4096];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof(chunk));
    // An interrupted read is retried instead of being taken for end of file.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content->append(chunk, static_cast<size_t>(got));
    // Stops once the content is over the limit, so at most one more 4096-byte chunk is held and
    // the caller sees a size above kMstarFileMax and refuses it.
    if (content->size() > kMstarFileMax) break;
  }
  close(fd);
  return 0;
}

int WriteLocalPart(const char* path, const std::string& data, bool first) {
  std::string mapped = Plat_Path(path);
  Plat_MakeParentDirs(mapped);
  // The first fragment truncates the file, later ones append; an empty first fragment still leaves
  // an empty file.
  FILE* file = fopen(mapped.c_str(), first ? "wb" : "ab");
  if (file == nullptr) return -1;
  bool ok = data.empty() || fwrite(data.data(), 1, data.size(), file) == data.size();
  // A failing fclose counts as failure, since buffered bytes are written out there.
  if (fclose(file) != 0) ok = false;
  return ok ? 0 : -1;
}
}  // namespace

int MstarReadFileAccessConfirmation(MmeBuffer* confirmation, MstarFileAccessHead* head, std::string* data) {
  uint8_t head_bytes[kMstarFileAccessHead];
  size_t got = 0;
  mme_pull(confirmation, head_bytes, sizeof(head_bytes), &got);
  if (got < kMstarFileAccessHead) {
    LOG_ERROR("%s %d mme_pull result_len %d not right\n", __func__, __LINE__, static_cast<int>(got));
    return -1;
  }
  MstarParseFileAccessHead(head_bytes, got, head);
  // Sized from the head's length field before the pull: a head with length 452 needs 452 more
  // bytes, or -1 is returned.
  data->resize(head->length);
  got = 0;
  mme_pull(confirmation, data->data(), head->length, &got);
  if (got != head->length) {
    LOG_ERROR("%s %d mme_pull result_len %d != %d\n", __func__, __LINE__, static_cast<int>(got), head->length);
    return -1;
  }
  return 0;
}

int libmstar_vs_file_access_send_req(const char* ifname, uint8_t mac[6], const MstarFileAccessFields& fields,
                                     MstarFileAccessHead* head, std::string* data) {
  uint8_t payload[kMstarFileAccessPayload];
  if (MstarBuildFileAccess(fields, payload) != 0) return -1;
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  // The confirmation's area lives on this frame, so it is read here before returning.
  int result =
      Exchange(ifname, mac, kMstarFileAccessRequest, payload, sizeof(payload), &confirmation, area, kMmeSendWait);
  if (result != 0) return result;
  return MstarReadFileAccessConfirmation(&confirmation, head, data);
}

int libmstar_vs_file_access_req(const char* ifname, uint8_t mac[6], MstarFileAccessCommand* command) {
  if (ifname == nullptr || mac == nullptr || command == nullptr) return -1;
  std::string upload;
  uint32_t total = 0;
  if (command->operation == kMstarFileSend) {
    if (ReadLocalFile(command->file_name, &upload) != 0) {
      LOG_ERROR("%d, Can't open the file - %s\n", __LINE__, command->file_name);
      return -1;
    }
    if (upload.size() > kMstarFileMax) {
      LOG_ERROR("%s is larger than %zu bytes", command->file_name, kMstarFileMax);
      return -1;
    }
    // Whole 1024-byte fragments rounded up: 2500 bytes give 3 fragments at offsets 0, 1024 and
    // 2048 with 1024, 1024 and 452 data bytes. An empty file gives 0, and the do-while still sends
    // one request with no data. For reads total stays 0 until the modem's first head gives its
    // count.
    total = static_cast<uint32_t>((upload.size() + kMstarFileChunk - 1) / kMstarFileChunk);
  }
  LOG_DEBUG("cmd->file_name:[%s], \ncmd->parameter:[%s]\n", command->file_name, command->parameter);
  LOG_DEBUG("Sending MStar VS_FILE_ACCESS.REQ %s\n", command->parameter);
  command->reply.clear();

  uint32_t index = 0;
  size_t received = 0;
  do {
    MstarFileAccessFields fields;
    memset(&fields, 0, sizeof(fields));
    fields.operation = command->operation;
    fields.flags = command->flags;
    snprintf(fields.name, sizeof(fields.name), "%s", command->parameter);
    fields.total = static_cast<uint16_t>(total);
    fields.index = static_cast<uint16_t>(index);
    fields.offset = index * static_cast<uint32_t>(kMstarFileChunk);
    // Only uploads carry data; read requests go with length 0 and no checksum.
    if (command->operation == kMstarFileSend && fields.offset < upload.size()) {
      size_t left = upload.size() - fields.offset;
      fields.length = static_cast<uint16_t>(left < kMstarFileChunk ? left : kMstarFileChunk);
      fields.data = reinterpret_cast<const uint8_t*>(upload.data()) + fields.offset;
      // With the no-checksum flag the checksum stays 0 from the memset; a failing FragmentChecksum
      // also sends 0.
      if (command->flags != kMstarFlagNoChecksum) {
        int64_t checksum = FragmentChecksum(fields.data, fields.length, 0);
        fields.checksum = checksum < 0 ? 0 : static_cast<uint32_t>(checksum);
      }
    }
    MstarFileAccessHead head;
    std::string data;
    int result = libmstar_vs_file_access_send_req(ifname, mac, fields, &head, &data);
    if (result != 0) {
      LOG_ERROR("%s %d libmstar_vs_file_access_send_req ret %d\n", __func__, __LINE__, result);
      return -1;
    }
    // A modem that answers another fragment than the one asked for would
    // make the exchange go round for ever.
    if (head.index != index || (command->operation == kMstarFileSend && head.total != total)) {
      LOG_ERROR("file access answer for fragment %u of %u, asked %u of %u", head.index, head.total, index, total);
      return -1;
    }
    // Counted for every operation, uploads included, so a modem that keeps returning data fails
    // the exchange at the limit.
    received += data.size();
    if (received > kMstarFileMax) {
      LOG_ERROR("%s from the modem is larger than %zu bytes", command->parameter, kMstarFileMax);
      return -1;
    }
    if (command->operation == kMstarFileReadToFile) {
      if (WriteLocalPart(command->file_name, data, index == 0) != 0) {
        LOG_ERROR("%d, Can't open the file - %s\n", __LINE__, command->file_name);
        return -1;
      }
    } else if (command->operation != kMstarFileSend) {
      command->reply += data;
    }
    // Equals index + 1 after the check above; total follows the modem's count, which is how reads
    // learn their length.
    index = static_cast<uint32_t>(head.index) + 1;
    total = head.total;
  } while (index < total);
  return 0;
}

int MstarGetDeviceInfo(const char* ifname, uint8_t mac[6], MstarDeviceInfo* info) {
  if (info == nullptr) return -1;
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  int result = Exchange(ifname, mac, kMstarDeviceInfoRequest, nullptr, 0, &confirmation, area, kMmeSendWait);
  if (result != 0) return result;
  // 31 bytes are needed: build 7, chip kind 1, role at 8, MAC at 9 to 14, device id 16; only role
  // and MAC are read.
  if (MmeBufferLength(&confirmation) < kMstarDeviceInfoAnswer) {
    LOG_ERROR("device information of %zu bytes", MmeBufferLength(&confirmation));
    return -1;
  }
  const uint8_t* answer = MmeBufferBytes(&confirmation);
  memcpy(info->mac, answer + kMstarDeviceInfoMacOffset, 6);
  info->role = answer[8];
  return 0;
}

int MstarProductCommand(const char* ifname, uint8_t mac[6], uint16_t code, const uint8_t* data, size_t length,
                        int* status) {
  // Set before any check, so every early failure leaves -1 here, not only a refused status.
  if (status != nullptr) *status = -1;
  // Two of the 152 bytes hold the code, leaving 150 for data; the full zero-padded 152 bytes are
  // always sent.
  if (length > kMstarProductCommandPayload - 2 || (data == nullptr && length > 0)) return -1;
  uint8_t payload[kMstarProductCommandPayload];
  memset(payload, 0, sizeof(payload));
  MmePutLe16(payload, code);
  if (length > 0) memcpy(payload + 2, data, length);
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  int result =
      Exchange(ifname, mac, kMstarProductCommandRequest, payload, sizeof(payload), &confirmation, area, kMmeSendWait);
  if (result != 0) return result;
  if (MmeBufferLength(&confirmation) < kMstarProductCommandAnswer) {
    LOG_ERROR("product command answer of %zu bytes", MmeBufferLength(&confirmation));
    return -1;
  }
  int answer = MmeBufferBytes(&confirmation)[0];
  if (status != nullptr) *status = answer;
  // Any non-zero status byte fails the command and is passed back through status.
  return answer == 0 ? 0 : -1;
}

int MstarReset(const char* ifname, uint8_t mac[6], int wait) {
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  // With wait 0 the request is only sent and mme_send's result is returned without a confirmation.
  // With wait, any confirmation of at least one byte counts, and its status is not examined.
  int result =
      Exchange(ifname, mac, kMstarResetRequest, nullptr, 0, &confirmation, area, wait ? kMmeSendWait : kMmeSendOnly);
  if (result != 0 || !wait) return result;
  return MmeBufferLength(&confirmation) >= 1 ? 0 : -1;
}
