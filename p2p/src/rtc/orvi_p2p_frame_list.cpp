// Frame lists, the H.264 packetiser and packet lists. The start-code scan
// never reads past the frame; frames dropped by age or by packet shortage
// clear their retransmission-index entries before their packets go back.
#include "rtc/orvi_p2p_frame_list.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/orvi_p2p_log.h"

namespace {

// Pool nodes are sized as the packet record's fields up to area plus packet_size bytes, so every
// packet pool below is created with this size and a packet's capacity counts from area onward.
uint32_t node_size(uint32_t packet_size) {
  return static_cast<uint32_t>(offsetof(orvi_p2p_rtc_packet, area)) + packet_size;
}

// Only the record itself is cleared, not the rest of the node; the 12-byte header length matches
// the room every writer leaves at bytes[0..11] before the payload.
orvi_p2p_rtc_packet* packet_alloc(orvi_p2p_memory_pool* pool, uint32_t packet_size) {
  auto* p = static_cast<orvi_p2p_rtc_packet*>(orvi_p2p_memory_pool_allocate(pool));
  if (p == nullptr) return nullptr;
  memset(p, 0, sizeof(*p));
  p->capacity = packet_size;
  p->header_len = 12;
  p->budget = 3;
  return p;
}

// Position of the next 00 00 01 at or after from, or len.
size_t find_start_code(const uint8_t* data, size_t len, size_t from) {
  // The bound i + 2 < len keeps the three-byte compare inside data, so a len under 3 or a from
  // near the end returns len at once; for 00 00 01 65 with from 0 the result is 0.
  for (size_t i = from; i + 2 < len; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  return len;
}

// Appends at the tail of the frame's doubly linked packet chain and keeps total_packet_number
// equal to the chain's length.
void append_packet(packetized_frame* frame, orvi_p2p_rtc_packet* p) {
  p->next = nullptr;
  p->prev = frame->last;
  if (frame->last != nullptr) frame->last->next = p;
  else frame->first = p;
  frame->last = p;
  frame->total_packet_number++;
}

int packetize_nal(orvi_p2p_rtc_frame_list* list, packetized_frame* frame, uint8_t header, const uint8_t* body,
                  size_t body_len) {
  // Each packet needs the 64-byte area and the 12-byte RTP header besides its payload, plus 2
  // bytes of FU indicator and header per fragment or 4 bytes of STAP-A prefix for a single NAL.
  const uint32_t fixed = 64 + 12;
  if (body_len > ORVI_P2P_H264_MAX_FRAGMENT) {
    // A body longer than one fragment is split into FU-A packets (type 28); with a body of 2 *
    // ORVI_P2P_H264_MAX_FRAGMENT + 1 bytes, count is 3 and the last fragment carries 1 byte.
    size_t count = (body_len + ORVI_P2P_H264_MAX_FRAGMENT - 1) / ORVI_P2P_H264_MAX_FRAGMENT;
    for (size_t i = 0; i < count; ++i) {
      size_t offset = i * ORVI_P2P_H264_MAX_FRAGMENT;
      size_t n = body_len - offset < ORVI_P2P_H264_MAX_FRAGMENT ? body_len - offset : ORVI_P2P_H264_MAX_FRAGMENT;
      // On failure the fragments already appended stay on the frame; the caller's destroy_frame
      // returns them.
      if (list->packet_size < n + fixed + 2) return -1;
      orvi_p2p_rtc_packet* p = packet_alloc(list->packets, list->packet_size);
      if (p == nullptr) {
        P2P_LOGE("packetize nal fua failed: allocate memory\n");
        return -1;
      }
      uint8_t* payload = p->bytes + 12;
      // The FU indicator keeps the NAL header's F and NRI bits, and the FU header keeps its type,
      // adding the start bit on the first fragment and the end bit on the last; the header byte
      // itself is not copied into the payload.
      payload[0] = static_cast<uint8_t>((header & 0xE0) | 28);
      payload[1] = static_cast<uint8_t>((header & 0x1F) | (i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0));
      memcpy(payload + 2, body + offset, n);
      p->payload_len = static_cast<uint32_t>(n + 2);
      p->total_len = p->payload_len + 12;
      append_packet(frame, p);
    }
    return static_cast<int>(count);
  }
  if (list->packet_size < body_len + fixed + 4) return -1;
  orvi_p2p_rtc_packet* p = packet_alloc(list->packets, list->packet_size);
  if (p == nullptr) {
    P2P_LOGE("packetize nal stapa failed: allocate memory\n");
    return -1;
  }
  uint8_t* payload = p->bytes + 12;
  // A short NAL goes out as a STAP-A (type 24) holding one unit: its 16-bit size is body_len + 1
  // because the unit includes the NAL header byte written at payload[3].
  payload[0] = static_cast<uint8_t>((header & 0xE0) | 24);
  payload[1] = static_cast<uint8_t>((body_len + 1) >> 8);
  payload[2] = static_cast<uint8_t>(body_len + 1);
  payload[3] = header;
  if (body_len > 0) memcpy(payload + 4, body, body_len);
  p->payload_len = static_cast<uint32_t>(body_len + 4);
  p->total_len = p->payload_len + 12;
  append_packet(frame, p);
  return 1;
}

// Bytes before the first start code are skipped. The result is the total packet count, at least 1
// on success, or -1 when no start code exists or a start code ends the data without a header byte.
int h264_packetize(orvi_p2p_rtc_frame_list* list, packetized_frame* frame, const uint8_t* data, size_t len) {
  int total = 0;
  size_t pos = 0;
  for (;;) {
    size_t start = find_start_code(data, len, pos);
    if (start >= len) {
      if (total == 0) {
        P2P_LOGE("find next nal unit failed: can find nal start\n");
        P2P_LOGE("h264 packetize failed: find next nal unit failed\n");
        return -1;
      }
      return total;
    }
    size_t header_at = start + 3;
    // Packets of earlier NALs stay on the frame when this fails; the frame's creator frees them.
    if (header_at >= len) {
      P2P_LOGE("find next nal unit failed: can find nal header\n");
      P2P_LOGE("h264 packetize failed: find next nal unit failed\n");
      return -1;
    }
    size_t next = find_start_code(data, len, header_at + 1);
    size_t end = next;
    // The zero byte of a 4-byte start code belongs to the next one.
    if (next < len && next > header_at + 1 && data[next - 1] == 0) end = next - 1;
    const uint8_t* body = data + header_at + 1;
    size_t body_len = end - (header_at + 1);
    P2P_LOGT("h264 packetize nal: %p:%d\n", static_cast<const void*>(body), static_cast<int>(body_len));
    int n = packetize_nal(list, frame, data[header_at], body, body_len);
    if (n < 0) {
      P2P_LOGE("h264 packetize failed: packetize nal failed\n");
      return -1;
    }
    total += n;
    if (next >= len) return total;
    pos = next;
  }
}

// The caller holds the list's mutex; moving current past f keeps the send cursor from pointing at
// a freed frame.
void unlink_frame(orvi_p2p_rtc_frame_list* list, packetized_frame* f) {
  if (f->prev != nullptr) f->prev->next = f->next;
  else list->head = f->next;
  if (f->next != nullptr) f->next->prev = f->prev;
  else list->tail = f->prev;
  if (list->current == f) list->current = f->next;
  f->prev = f->next = nullptr;
}

// Returns the packets and the record; the list's mutex, when a list is
// given, is held.
void destroy_frame(orvi_p2p_rtc_frame_list* list, packetized_frame* f) {
  orvi_p2p_rtc_packet* p = f->first;
  while (p != nullptr) {
    orvi_p2p_rtc_packet* next = p->next;
    if (list != nullptr) {
      // index_size is a power of two, so the mask picks the slot; the slot is cleared only when it
      // still holds this packet, since a later packet with a colliding sequence may have replaced
      // it.
      orvi_p2p_rtc_packet** entry = &list->index[p->rtp_seq & (list->index_size - 1)];
      if (*entry == p) *entry = nullptr;
    }
    // The frame carries its own pools, so this also works with list null for a frame that was
    // never indexed.
    orvi_p2p_memory_pool_free(f->packet_pool, p);
    p = next;
  }
  orvi_p2p_memory_pool_free(f->frame_pool, f);
}

// The index gets the smallest power of two at least max_packets, e.g. 600 gives 1024; outside
// 2..4096 it is 1, the mask becomes 0 and all sequences share one slot.
uint32_t index_size_for(uint32_t max_packets) {
  if (max_packets < 2 || max_packets > 4096) return 1;
  uint32_t size = 2;
  while (size < max_packets) size <<= 1;
  return size;
}

}  // namespace

orvi_p2p_rtc_frame_list* orvi_p2p_rtc_frame_list_create(uint32_t max_frames, uint32_t max_packets,
                                                        uint32_t free_reserve, uint32_t packet_size) {
  // calloc leaves head, tail, current, counter and closed at zero, an empty open list.
  auto* list = static_cast<orvi_p2p_rtc_frame_list*>(calloc(1, sizeof(orvi_p2p_rtc_frame_list)));
  if (list != nullptr) {
    list->index_size = index_size_for(max_packets);
    list->index = static_cast<orvi_p2p_rtc_packet**>(calloc(list->index_size, sizeof(orvi_p2p_rtc_packet*)));
    list->packets = orvi_p2p_memory_pool_create(max_packets, node_size(packet_size));
    list->frames = orvi_p2p_memory_pool_create(max_frames, sizeof(packetized_frame));
  }
  if (list == nullptr || list->index == nullptr || list->packets == nullptr || list->frames == nullptr) {
    P2P_LOGE("frame list: create list failed (malloc)\n");
    if (list != nullptr) {
      free(list->index);
      orvi_p2p_memory_pool_destroy(list->packets);
      orvi_p2p_memory_pool_destroy(list->frames);
      free(list);
    }
    return nullptr;
  }
  // The mutex is initialised only after every allocation succeeded, so the failure path never has
  // one to destroy.
  pthread_mutex_init(&list->mutex, nullptr);
  list->packet_size = packet_size;
  list->free_reserve = free_reserve;
  return list;
}

void orvi_p2p_rtc_frame_list_destroy(orvi_p2p_rtc_frame_list* list) {
  if (list == nullptr) return;
  // Runs without the mutex and then destroys it, so no other thread may still use the list.
  while (list->head != nullptr) {
    packetized_frame* f = list->head;
    unlink_frame(list, f);
    destroy_frame(list, f);
  }
  orvi_p2p_memory_pool_destroy(list->packets);
  orvi_p2p_memory_pool_destroy(list->frames);
  free(list->index);
  pthread_mutex_destroy(&list->mutex);
  free(list);
}

int orvi_p2p_rtc_frame_list_push(orvi_p2p_rtc_frame_list* list, packetized_frame* frame) {
  pthread_mutex_lock(&list->mutex);
  if (list->closed) {
    pthread_mutex_unlock(&list->mutex);
    P2P_LOGW("frame list closed\n");
    return -1;
  }
  frame->prev = list->tail;
  frame->next = nullptr;
  if (list->tail != nullptr) list->tail->next = frame;
  else list->head = frame;
  list->tail = frame;
  // Frames are numbered in push order, and newest_pts follows the last pushed frame, which
  // check_limit compares against.
  frame->number = static_cast<int64_t>(list->counter++);
  list->newest_pts = frame->pts;
  // A sender that had run past the tail resumes at the newly pushed frame.
  if (list->current == nullptr) list->current = frame;
  pthread_mutex_unlock(&list->mutex);
  P2P_LOGT("frame %d: %d ms, %d bytes, %d packets\n", static_cast<int>(frame->number), static_cast<int>(frame->pts),
           static_cast<int>(frame->len), static_cast<int>(frame->total_packet_number));
  return 0;
}

// Returns 0 with *out null on an empty list and -1 only once closed; a popped frame belongs to the
// caller, who frees it with orvi_p2p_rtc_packetized_frame_destroy.
int orvi_p2p_rtc_frame_list_pop(orvi_p2p_rtc_frame_list* list, packetized_frame** out) {
  pthread_mutex_lock(&list->mutex);
  if (list->closed) {
    pthread_mutex_unlock(&list->mutex);
    return -1;
  }
  packetized_frame* f = list->head;
  if (f != nullptr) unlink_frame(list, f);
  pthread_mutex_unlock(&list->mutex);
  *out = f;
  return 0;
}

packetized_frame* orvi_p2p_rtc_frame_list_current(orvi_p2p_rtc_frame_list* list) {
  pthread_mutex_lock(&list->mutex);
  packetized_frame* f = list->current;
  pthread_mutex_unlock(&list->mutex);
  return f;
}

void orvi_p2p_rtc_frame_list_advance(orvi_p2p_rtc_frame_list* list) {
  pthread_mutex_lock(&list->mutex);
  if (list->current != nullptr) list->current = list->current->next;
  pthread_mutex_unlock(&list->mutex);
}

// Drops frames from the head while the oldest is limit_ms or more behind the newest pushed pts, or
// while the packet pool has fewer than free_reserve free nodes. With newest 5000, head 2900 and
// limit 2000, the gap 2100 drops it; a head pts above newest_pts wraps the unsigned gap and is
// dropped too.
void orvi_p2p_rtc_frame_list_check_limit(orvi_p2p_rtc_frame_list* list, uint64_t limit_ms) {
  pthread_mutex_lock(&list->mutex);
  while (list->head != nullptr) {
    packetized_frame* f = list->head;
    bool young = list->newest_pts - f->pts < limit_ms;
    bool room = orvi_p2p_memory_pool_free_count(list->packets) >= list->free_reserve;
    if (young && room) break;
    unlink_frame(list, f);
    destroy_frame(list, f);
  }
  pthread_mutex_unlock(&list->mutex);
}

orvi_p2p_rtc_packet* orvi_p2p_rtc_frame_list_find_packet(orvi_p2p_rtc_frame_list* list, uint64_t seq) {
  pthread_mutex_lock(&list->mutex);
  orvi_p2p_rtc_packet* p = list->index[seq & (list->index_size - 1)];
  // A colliding slot may hold another packet, so the full 64-bit sequence must match or null comes
  // back.
  if (p != nullptr && p->rtp_seq != seq) p = nullptr;
  pthread_mutex_unlock(&list->mutex);
  return p;
}

void orvi_p2p_rtc_frame_list_index_packet(orvi_p2p_rtc_frame_list* list, uint64_t seq, orvi_p2p_rtc_packet* packet) {
  pthread_mutex_lock(&list->mutex);
  packet->rtp_seq = seq;
  // Overwrites the slot, so an older packet sharing it can no longer be found.
  list->index[seq & (list->index_size - 1)] = packet;
  pthread_mutex_unlock(&list->mutex);
}

void orvi_p2p_rtc_frame_list_set_close_flag(orvi_p2p_rtc_frame_list* list) {
  P2P_LOGI("frame list set close flag\n");
  pthread_mutex_lock(&list->mutex);
  list->closed = 1;
  pthread_mutex_unlock(&list->mutex);
}

int orvi_p2p_rtc_frame_list_is_closed(orvi_p2p_rtc_frame_list* list) {
  pthread_mutex_lock(&list->mutex);
  // Returns -1 when closed and 0 otherwise, like the other status results here.
  int closed = list->closed ? -1 : 0;
  pthread_mutex_unlock(&list->mutex);
  return closed;
}

packetized_frame* orvi_p2p_rtc_packetized_frame_create(orvi_p2p_rtc_frame_list* list, const RtcMediaFrame* frame) {
  if (list == nullptr || frame == nullptr || frame->data == nullptr) return nullptr;
  auto* f = static_cast<packetized_frame*>(orvi_p2p_memory_pool_allocate(list->frames));
  if (f == nullptr) {
    P2P_LOGE("packetize frame failed: no frame record\n");
    return nullptr;
  }
  memset(f, 0, sizeof(*f));
  // number stays -1 until a push numbers the frame; the pools are recorded so destroy_frame can
  // free it without a list.
  f->number = -1;
  f->packet_pool = list->packets;
  f->frame_pool = list->frames;
  if (h264_packetize(list, f, frame->data, frame->length) < 0) {
    P2P_LOGE("packetize frame failed: h264 packetize failed\n");
    destroy_frame(nullptr, f);
    return nullptr;
  }
  f->type = frame->frame_type;
  f->len = frame->length;
  f->timestamp = frame->timestamp;
  // pts is stored divided by 1000, the unit check_limit's limit_ms is compared in.
  f->pts = frame->pts / 1000;
  f->current = f->first;
  // A successful packetize yields at least one packet, so last is never null here; its marker
  // flags the frame's end.
  f->last->marker = 1;
  P2P_LOGT("packetized frame: pts %llu, len %d, type %d, total_packet_number %d\n",
           static_cast<unsigned long long>(f->pts), static_cast<int>(f->len), static_cast<int>(f->type),
           static_cast<int>(f->total_packet_number));
  return f;
}

orvi_p2p_rtc_packet* orvi_p2p_rtc_packetized_frame_first_packet(packetized_frame* frame) { return frame->first; }

orvi_p2p_rtc_packet* orvi_p2p_rtc_packetized_frame_next_packet(packetized_frame*, orvi_p2p_rtc_packet* packet) {
  return packet != nullptr ? packet->next : nullptr;
}

void orvi_p2p_rtc_packetized_frame_destroy(orvi_p2p_rtc_frame_list* list, packetized_frame* frame) {
  if (frame == nullptr) return;
  if (list == nullptr) {
    destroy_frame(nullptr, frame);
    return;
  }
  // The mutex is taken so clearing index slots cannot race find_packet or index_packet.
  pthread_mutex_lock(&list->mutex);
  destroy_frame(list, frame);
  pthread_mutex_unlock(&list->mutex);
}

orvi_p2p_rtc_packet_list* orvi_p2p_rtc_packet_list_create(uint32_t count, uint32_t item_size) {
  auto* list = static_cast<orvi_p2p_rtc_packet_list*>(calloc(1, sizeof(orvi_p2p_rtc_packet_list)));
  if (list == nullptr) return nullptr;
  list->pool = orvi_p2p_memory_pool_create(count, node_size(item_size));
  if (list->pool == nullptr) {
    free(list);
    return nullptr;
  }
  list->item_size = item_size;
  pthread_mutex_init(&list->mutex, nullptr);
  return list;
}

int orvi_p2p_rtc_packet_list_push(orvi_p2p_rtc_packet_list* list, const uint8_t* data, uint32_t len, uint64_t ts) {
  pthread_mutex_lock(&list->mutex);
  bool closed = list->closed != 0;
  pthread_mutex_unlock(&list->mutex);
  if (closed) {
    P2P_LOGW("frame list closed\n");
    return -1;
  }
  // The item holds the 64-byte area, an RTP header and the bytes.
  if (len + 64 + 12 > list->item_size) return -1;
  orvi_p2p_rtc_packet* p = packet_alloc(list->pool, list->item_size);
  if (p == nullptr) return -1;
  // The copy happens before the packet is linked, so no lock is needed for it.
  memcpy(p->bytes + 12, data, len);
  p->payload_len = len;
  p->total_len = len + 12;
  p->rtp_ts = ts;
  pthread_mutex_lock(&list->mutex);
  p->prev = list->tail;
  p->next = nullptr;
  if (list->tail != nullptr) list->tail->next = p;
  else list->head = p;
  list->tail = p;
  list->count++;
  pthread_mutex_unlock(&list->mutex);
  return 0;
}

int orvi_p2p_rtc_packet_list_pop(orvi_p2p_rtc_packet_list* list, uint8_t* out, uint32_t cap, uint64_t* ts) {
  pthread_mutex_lock(&list->mutex);
  if (list->closed) {
    pthread_mutex_unlock(&list->mutex);
    return -1;
  }
  orvi_p2p_rtc_packet* p = list->head;
  if (p == nullptr) {
    pthread_mutex_unlock(&list->mutex);
    return 0;
  }
  list->head = p->next;
  if (list->head != nullptr) list->head->prev = nullptr;
  else list->tail = nullptr;
  list->count--;
  pthread_mutex_unlock(&list->mutex);
  // Returns 0 on an empty list, -1 once closed, else the bytes copied; a payload longer than cap
  // is cut to cap and the rest is lost with the packet.
  uint32_t n = p->payload_len < cap ? p->payload_len : cap;
  // The packet was unlinked under the lock, so only this thread touches it now.
  memcpy(out, p->bytes + 12, n);
  if (ts != nullptr) *ts = p->rtp_ts;
  orvi_p2p_memory_pool_free(list->pool, p);
  return static_cast<int>(n);
}

void orvi_p2p_rtc_packet_list_set_close_flag(orvi_p2p_rtc_packet_list* list) {
  pthread_mutex_lock(&list->mutex);
  list->closed = 1;
  pthread_mutex_unlock(&list->mutex);
}

int orvi_p2p_rtc_packet_list_is_closed(orvi_p2p_rtc_packet_list* list) {
  pthread_mutex_lock(&list->mutex);
  int closed = list->closed ? -1 : 0;
  pthread_mutex_unlock(&list->mutex);
  return closed;
}

// Remaining packets go back to the pool before it is destroyed; no lock is taken, as in the frame
// list's destroy.
void orvi_p2p_rtc_packet_list_destroy(orvi_p2p_rtc_packet_list* list) {
  if (list == nullptr) return;
  while (list->head != nullptr) {
    orvi_p2p_rtc_packet* p = list->head;
    list->head = p->next;
    orvi_p2p_memory_pool_free(list->pool, p);
  }
  orvi_p2p_memory_pool_destroy(list->pool);
  pthread_mutex_destroy(&list->mutex);
  free(list);
}
