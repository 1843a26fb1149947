// Outgoing video of a WebRTC-mode session as a list of packetised frames
// (RTP payloads of RFC 6184: FU-A for long NAL units, single-NAL STAP-A for
// the others), bounded by age and by free packets, with sent packets indexed
// by RTP sequence number for NACK answers; and plain packet lists for audio.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "orvi_p2p_rtc.h"
#include "pool/orvi_p2p_memory_pool.h"

#define ORVI_P2P_H264_MAX_FRAGMENT 1190

typedef struct orvi_p2p_rtc_packet {
  struct orvi_p2p_rtc_packet* prev;
  struct orvi_p2p_rtc_packet* next;
  uint32_t capacity;  // bytes from area[] on
  uint32_t total_len;  // RTP header + payload
  uint32_t header_len;
  uint32_t payload_len;
  uint32_t marker;
  uint32_t budget;  // retransmissions left
  uint32_t spacing_ms;
  uint64_t last_send_ms;
  uint64_t rtp_ts;
  uint64_t rtp_seq;
  uint8_t area[64];
  uint8_t bytes[];  // 12 bytes of RTP header, then the payload
} orvi_p2p_rtc_packet;

typedef struct packetized_frame {
  struct packetized_frame* prev;
  struct packetized_frame* next;
  orvi_p2p_rtc_packet* current;
  uint32_t type;
  uint32_t len;
  uint64_t timestamp;
  uint64_t pts;  // ms
  orvi_p2p_rtc_packet* first;
  orvi_p2p_rtc_packet* last;
  uint32_t total_packet_number;
  int64_t number;  // -1 until the frame enters a list
  orvi_p2p_memory_pool* packet_pool;  // where its packets and record go back
  orvi_p2p_memory_pool* frame_pool;
} packetized_frame;

typedef struct orvi_p2p_rtc_frame_list {
  packetized_frame* head;
  packetized_frame* tail;
  packetized_frame* current;
  pthread_mutex_t mutex;
  int closed;
  orvi_p2p_memory_pool* packets;
  orvi_p2p_memory_pool* frames;
  uint32_t packet_size;
  uint32_t free_reserve;
  uint64_t newest_pts;
  uint64_t counter;
  orvi_p2p_rtc_packet** index;
  uint32_t index_size;
} orvi_p2p_rtc_frame_list;

orvi_p2p_rtc_frame_list* orvi_p2p_rtc_frame_list_create(uint32_t max_frames, uint32_t max_packets,
                                                        uint32_t free_reserve, uint32_t packet_size);
void orvi_p2p_rtc_frame_list_destroy(orvi_p2p_rtc_frame_list* list);
int orvi_p2p_rtc_frame_list_push(orvi_p2p_rtc_frame_list* list, packetized_frame* frame);
int orvi_p2p_rtc_frame_list_pop(orvi_p2p_rtc_frame_list* list, packetized_frame** out);
packetized_frame* orvi_p2p_rtc_frame_list_current(orvi_p2p_rtc_frame_list* list);
void orvi_p2p_rtc_frame_list_advance(orvi_p2p_rtc_frame_list* list);
// Drops head frames older than limit_ms behind the newest, or while fewer
// than the reserve of packets are free.
void orvi_p2p_rtc_frame_list_check_limit(orvi_p2p_rtc_frame_list* list, uint64_t limit_ms);
orvi_p2p_rtc_packet* orvi_p2p_rtc_frame_list_find_packet(orvi_p2p_rtc_frame_list* list, uint64_t seq);
void orvi_p2p_rtc_frame_list_index_packet(orvi_p2p_rtc_frame_list* list, uint64_t seq, orvi_p2p_rtc_packet* packet);
void orvi_p2p_rtc_frame_list_set_close_flag(orvi_p2p_rtc_frame_list* list);
int orvi_p2p_rtc_frame_list_is_closed(orvi_p2p_rtc_frame_list* list);

// Packetises an Annex-B H.264 frame with the list's pools; nothing on failure.
packetized_frame* orvi_p2p_rtc_packetized_frame_create(orvi_p2p_rtc_frame_list* list, const RtcMediaFrame* frame);
orvi_p2p_rtc_packet* orvi_p2p_rtc_packetized_frame_first_packet(packetized_frame* frame);
orvi_p2p_rtc_packet* orvi_p2p_rtc_packetized_frame_next_packet(packetized_frame* frame, orvi_p2p_rtc_packet* packet);
// Frees the packets (clearing index entries that still refer to them) and
// the frame.
void orvi_p2p_rtc_packetized_frame_destroy(orvi_p2p_rtc_frame_list* list, packetized_frame* frame);

typedef struct orvi_p2p_rtc_packet_list {
  orvi_p2p_rtc_packet* head;
  orvi_p2p_rtc_packet* tail;
  uint32_t count;
  pthread_mutex_t mutex;
  int closed;
  orvi_p2p_memory_pool* pool;
  uint32_t item_size;
} orvi_p2p_rtc_packet_list;

orvi_p2p_rtc_packet_list* orvi_p2p_rtc_packet_list_create(uint32_t count, uint32_t item_size);
// Copies len bytes in: 0, -1 when closed, full or too long.
int orvi_p2p_rtc_packet_list_push(orvi_p2p_rtc_packet_list* list, const uint8_t* data, uint32_t len, uint64_t ts);
// Copies the first item out (cut to cap): its length, 0 when empty, -1 closed.
int orvi_p2p_rtc_packet_list_pop(orvi_p2p_rtc_packet_list* list, uint8_t* out, uint32_t cap, uint64_t* ts);
void orvi_p2p_rtc_packet_list_set_close_flag(orvi_p2p_rtc_packet_list* list);
int orvi_p2p_rtc_packet_list_is_closed(orvi_p2p_rtc_packet_list* list);
void orvi_p2p_rtc_packet_list_destroy(orvi_p2p_rtc_packet_list* list);
