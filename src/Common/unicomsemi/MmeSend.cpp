// The PLC management-message exchange on a raw Ethernet socket.
#include "MmeSend.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Common/DebugLog.h"

namespace {
// Set by NoteOui from each fragment that is taken, and read by the timeout log and
// MmeLastOuiFamily. It is atomic because exchanges may run on several threads.
std::atomic<int> last_oui_family{kMmeFamilyNone};
// One value per request, shared by all of its fragments. It wraps from 255 to 0.
std::atomic<uint8_t> sequence_counter{0};
// A value above zero replaces every per-type timeout.
std::atomic<long> test_timeout_ms{0};
// Added to the monotonic clock so deadlines can be pushed past in tests.
std::atomic<int64_t> test_clock_offset_ms{0};

struct MmeLink {
  int sock = -1;
  int ifindex = 0;
  uint8_t mac[6] = {0};
};

void CloseLink(MmeLink* link) {
  if (link->sock >= 0) close(link->sock);
  link->sock = -1;
}

int OpenLink(const char* ifname, MmeLink* link) {
  // Filtering on ethertype 0x88E1 means only management frames reach this socket.
  link->sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kMmeEtherType));
  if (link->sock < 0) {
    perror("mme socket");
    return MME_SEND_ERROR;
  }
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", ifname);
  if (ioctl(link->sock, SIOCGIFINDEX, &request) < 0) {
    LOG_ERROR("%s: Error getting %s index !\n", __func__, ifname);
    CloseLink(link);
    return MME_SEND_ERROR;
  }
  link->ifindex = request.ifr_ifindex;
  if (ioctl(link->sock, SIOCGIFHWADDR, &request) < 0) {
    LOG_ERROR("%s: Error getting %s MAC !\n", __func__, ifname);
    CloseLink(link);
    return MME_SEND_ERROR;
  }
  // The interface's own MAC becomes the source of every frame sent.
  memcpy(link->mac, request.ifr_hwaddr.sa_data, 6);
  struct sockaddr_ll local;
  memset(&local, 0, sizeof(local));
  local.sll_family = AF_PACKET;
  local.sll_protocol = htons(kMmeEtherType);
  local.sll_ifindex = link->ifindex;
  // Binding to the interface makes send() without an address go out on it, and limits reception to
  // frames from it.
  if (bind(link->sock, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) {
    LOG_ERROR("Error binding raw socket to interface\n");
    CloseLink(link);
    return MME_SEND_ERROR;
  }
  return MME_SEND_OK;
}

int SendRequest(MmeLink* link, const MmeBuffer* request, const uint8_t peer[6], int with_fmi, int oui_select) {
  const uint8_t* payload = MmeBufferBytes(request);
  size_t length = MmeBufferLength(request);
  int count = MmeFragmentCount(request->type, length);
  // Without FMI a request must fit into one frame.
  if (count == 0 || (!with_fmi && count > 1)) {
    LOG_ERROR("MMTYPE %04x request of %zu bytes is too long", request->type, length);
    return MME_SEND_ERROR;
  }
  size_t maximum = MmeMaxPayload(request->type);
  uint8_t sequence = sequence_counter.fetch_add(1);
  uint8_t frame[kMmeFrameMax];
  for (int index = 0; index < count; ++index) {
    // Example: a vendor type with 3000 bytes goes out as parts of 1492, 1492 and 16 bytes at
    // offsets 0, 1492 and 2984.
    size_t offset = static_cast<size_t>(index) * maximum;
    size_t part = length - offset < maximum ? length - offset : maximum;
    int frame_length = MmeBuildFrame(frame, sizeof(frame), peer, link->mac, with_fmi, request->type, count, index,
                                     sequence, oui_select, payload + offset, part);
    if (frame_length < 0) return MME_SEND_ERROR;
    ssize_t sent = send(link->sock, frame, static_cast<size_t>(frame_length), 0);
    // Fragments sent before a short send have already left, so the peer may see a partial request.
    if (sent != frame_length) {
      LOG_ERROR("%s: Could only send %d bytes of packet of length %d", __func__, static_cast<int>(sent), frame_length);
      return MME_SEND_SHORT;
    }
  }
  return MME_SEND_OK;
}


void NoteOui(const MmeFrameInfo& info) {
  // Only vendor frames carry an OUI. An unknown OUI records kMmeFamilyOther.
  if (!info.vendor) return;
  if (memcmp(info.oui, kMmeOui13D7, 3) == 0) {
    last_oui_family = kMmeFamily13D7;
  } else if (memcmp(info.oui, kMmeOuiB052, 3) == 0) {
    last_oui_family = kMmeFamilyB052;
  } else {
    last_oui_family = kMmeFamilyOther;
  }
}

// Waits until the deadline for one frame addressed to this exchange's
// confirmation type; 1 with the frame, 0 at the deadline, -1 on a socket error.
int ReceiveConfirmationFrame(MmeLink* link, uint16_t expected, int64_t deadline, uint8_t* frame, MmeFrameInfo* info) {
  for (;;) {
    // The deadline is absolute, so unrelated frames arriving in a stream cannot stretch the wait.
    int64_t left = deadline - MmeClockMs();
    if (left <= 0) return 0;
    struct pollfd wait = {link->sock, POLLIN, 0};
    int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    struct sockaddr_ll from;
    socklen_t from_length = sizeof(from);
    ssize_t got =
        recvfrom(link->sock, frame, kMmeFrameMax, MSG_TRUNC, reinterpret_cast<struct sockaddr*>(&from), &from_length);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    // Our own requests come back on a packet socket too.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    if (static_cast<size_t>(got) > kMmeFrameMax) {
      LOG_WARN("MME frame of %zd bytes dropped", got);
      continue;
    }
    if (MmeParseFrame(frame, static_cast<size_t>(got), info) != 0) continue;
    // Frames of any other type, including answers to other requests, are skipped.
    if (info->mmtype != expected) continue;
    return 1;
  }
}

void LogTimeout(const uint8_t peer[6], uint16_t mmtype, int with_fmi, long timeout_ms) {
  LOG_WARN("Server response timeout.");
  // Integer division: a 100 ms timeout is logged as 0 seconds and 1100 ms as 1.
  LOG_WARN("%02x:%02x:%02x:%02x:%02x:%02x MMTYPE %04x MMV %d EoC OUI:%d response timeout %ld seconds", peer[0], peer[1],
           peer[2], peer[3], peer[4], peer[5], mmtype, with_fmi ? 1 : 0, last_oui_family.load(), timeout_ms / 1000);
}
}  // namespace

void MmeSetResponseTimeoutForTest(long ms) { test_timeout_ms = ms; }

int64_t MmeClockMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // A monotonic clock, so changes to the wall-clock time do not move deadlines.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + test_clock_offset_ms.load();
}

void MmeSetClockOffsetForTest(int64_t ms) { test_clock_offset_ms = ms; }

long MmeResponseTimeoutMs(uint16_t request_type) {
  if (test_timeout_ms.load() > 0) return test_timeout_ms.load();
  if (request_type == 0xA000) return 100;
  if (request_type == 0xA07C) return 1000;
  return 1100;
}

int MmeLastOuiFamily() { return last_oui_family; }

int mme_send(MmeBuffer* request, int mode, const char* ifname, uint8_t peer[6], MmeBuffer* confirmation, int with_fmi,
             int oui_select) {
  if (request == nullptr || request->magic != kMmeBufferMagic || ifname == nullptr || peer == nullptr) {
    return MME_SEND_ERROR;
  }
  // The two send-only modes skip waiting, and confirmation may then be null.
  bool wait = mode != kMmeSendOnly && mode != kMmeSendOnlyAlt;
  // Cleared before sending, so bytes from an earlier exchange never mix into this one.
  if (wait && (confirmation == nullptr || MmeBufferClear(confirmation) != MME_BUFFER_OK)) return MME_SEND_ERROR;
  MmeLink link;
  int result = OpenLink(ifname, &link);
  if (result != MME_SEND_OK) return result;
  result = SendRequest(&link, request, peer, with_fmi, oui_select);
  if (result != MME_SEND_OK || !wait) {
    CloseLink(&link);
    return result;
  }

  uint16_t expected = static_cast<uint16_t>(request->type + 1);
  confirmation->type = expected;
  // Only for 0xA000 may any device answer. Its address replaces peer on success.
  bool any_source = request->type == 0xA000;
  long timeout = MmeResponseTimeoutMs(request->type);
  int64_t deadline = MmeClockMs() + timeout;
  uint8_t frame[kMmeFrameMax];
  // Both reassembly counters start at zero, so the first fragment taken must have index 0.
  MmeReassembly reassembly = {0, 0};
  for (;;) {
    MmeFrameInfo info;
    int got = ReceiveConfirmationFrame(&link, expected, deadline, frame, &info);
    // A socket error also returns MME_SEND_TIMEOUT, but only an expired deadline is logged.
    if (got <= 0) {
      if (got == 0) LogTimeout(peer, request->type, with_fmi, timeout);
      CloseLink(&link);
      return MME_SEND_TIMEOUT;
    }
    if (!any_source && memcmp(info.source, peer, 6) != 0) continue;
    int taken = MmeTakeFragment(&reassembly, info, confirmation);
    if (taken == MME_SEND_OVERFLOW) {
      LOG_ERROR("MMTYPE %04x confirmation longer than %zu bytes", expected, confirmation->capacity);
      CloseLink(&link);
      return MME_SEND_OVERFLOW;
    }
    if (taken == 1) {
      // peer is overwritten with the sender's address, which changes it only in the 0xA000
      // any-source case.
      memcpy(peer, info.source, 6);
      CloseLink(&link);
      return MME_SEND_OK;
    }
  }
}

int MmeTakeFragment(MmeReassembly* reassembly, const MmeFrameInfo& info, MmeBuffer* confirmation) {
  // Fragments are taken strictly in order; repeats and early ones are ignored. Example: while
  // waiting for index 1, index 2 returns 0 and nothing is stored.
  if (info.fragment_index != reassembly->next_fragment) return 0;
  // Later fragments must announce the same count as the first one.
  if (reassembly->next_fragment > 0 && info.fragment_count != reassembly->fragment_count) return 0;
  NoteOui(info);
  reassembly->fragment_count = info.fragment_count;
  if (MmeBufferPut(confirmation, info.payload, info.payload_length, nullptr) != MME_BUFFER_OK) {
    return MME_SEND_OVERFLOW;
  }
  // A single-fragment confirmation (count 1, index 0) completes here at once.
  if (info.fragment_index + 1 == reassembly->fragment_count) return 1;
  ++reassembly->next_fragment;
  return 0;
}

int mme_send_with_multi_response(MmeBuffer* request, const char* ifname, const uint8_t peer[6], int with_fmi,
                                 int oui_select, MmeResponse** list) {
  if (list == nullptr) return MME_SEND_ERROR;
  *list = nullptr;
  if (request == nullptr || request->magic != kMmeBufferMagic || ifname == nullptr || peer == nullptr) {
    return MME_SEND_ERROR;
  }
  MmeLink link;
  int result = OpenLink(ifname, &link);
  if (result != MME_SEND_OK) return result;
  result = SendRequest(&link, request, peer, with_fmi, oui_select);
  if (result != MME_SEND_OK) {
    CloseLink(&link);
    return result;
  }
  uint16_t expected = static_cast<uint16_t>(request->type + 1);
  int64_t deadline = MmeClockMs() + MmeResponseTimeoutMs(request->type);
  uint8_t frame[kMmeFrameMax];
  MmeResponse* all = nullptr;
  for (;;) {
    MmeFrameInfo info;
    // No frame ends the collection early, so each call waits the full timeout unless the socket
    // fails.
    if (ReceiveConfirmationFrame(&link, expected, deadline, frame, &info) <= 0) break;
    MmeResponseListTake(&all, expected, info);
  }
  CloseLink(&link);
  // Devices whose answer is incomplete are dropped. MME_SEND_TIMEOUT means none completed. A
  // non-empty list must be freed with MmeResponseListFree.
  MmeResponseListKeepComplete(&all);
  *list = all;
  return all != nullptr ? MME_SEND_OK : MME_SEND_TIMEOUT;
}

void MmeResponseListTake(MmeResponse** list, uint16_t type, const MmeFrameInfo& info) {
  MmeResponse* response = *list;
  while (response != nullptr && memcmp(response->mac, info.source, 6) != 0) response = response->next;
  if (response == nullptr) {
    // An entry is created only on fragment 0, so a device whose first fragment was missed gets
    // none.
    if (info.fragment_index != 0) return;
    response = new MmeResponse();
    memcpy(response->mac, info.source, 6);
    MmeBufferInit(&response->buffer, type, response->area, sizeof(response->area));
    // New entries go first, so the list runs from the latest new sender to the earliest.
    response->next = *list;
    *list = response;
  }
  // Once complete, an entry ignores further frames.
  if (response->complete || info.fragment_index != response->next_fragment) return;
  if (response->next_fragment > 0 && info.fragment_count != response->fragment_count) return;
  NoteOui(info);
  response->fragment_count = info.fragment_count;
  if (MmeBufferPut(&response->buffer, info.payload, info.payload_length, nullptr) != MME_BUFFER_OK) {
    LOG_WARN("MMTYPE %04x confirmation longer than %zu bytes dropped", type, response->buffer.capacity);
    response->complete = false;
    // Index values run only from 0 to 15, so 16 can never match. The entry stays incomplete and
    // MmeResponseListKeepComplete removes it.
    response->next_fragment = kMmeFragmentsMax;  // never completes
    return;
  }
  ++response->next_fragment;
  if (response->next_fragment == response->fragment_count) response->complete = true;
}

void MmeResponseListKeepComplete(MmeResponse** list) {
  // Walking pointer-to-pointer lets the head and inner entries be removed by the same step.
  MmeResponse** link_to = list;
  while (*link_to != nullptr) {
    if ((*link_to)->complete) {
      link_to = &(*link_to)->next;
    } else {
      MmeResponse* drop = *link_to;
      *link_to = drop->next;
      delete drop;
    }
  }
}

void MmeResponseListFree(MmeResponse* list) {
  // Frees every entry in the chain; a null list does nothing.
  while (list != nullptr) {
    MmeResponse* next = list->next;
    delete list;
    list = next;
  }
}

size_t MmeResponseListCount(const MmeResponse* list) {
  size_t count = 0;
  for (; list != nullptr; list = list->next) ++count;
  return count;
}
