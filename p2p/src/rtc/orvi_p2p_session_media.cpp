// WebRTC-mode media of a session: the lists and queues, the SRTP sessions
// made from the DTLS keys, audio and video out, RTP and RTCP in, NACK
// answers (RFC 4588 form when the peer offers rtx) and the 5 s report.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rtc/orvi_p2p_session.h"
#include "util/orvi_p2p_bytes.h"
#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

namespace {

// RTCP packet types as RFC 3550 and RFC 4585 number them: sender report, receiver report,
// transport-layer feedback such as NACK, and payload-specific feedback such as PLI.
enum { RTCP_SR = 200, RTCP_RR = 201, RTCP_RTPFB = 205, RTCP_PSFB = 206 };
// Every SRTP step first checks that the RTP length plus these 16 bytes fits the target buffer, so
// protect always has room for what it appends.
const uint32_t kSrtpRoom = 16;  // auth tag and then some

uint32_t ssrc_of(const orvi_p2p_rtp_session* ses) { return orvi_p2p_rtp_session_ssrc(ses); }

// The SRTP length of a stored video packet lives in its spare area.
void set_srtp_len(orvi_p2p_rtc_packet* p, uint32_t len) { memcpy(p->area, &len, sizeof(len)); }
// Only meaningful for packets sent outside rtx mode, because only that branch calls set_srtp_len;
// memcpy reads the area regardless of its alignment.
uint32_t srtp_len(const orvi_p2p_rtc_packet* p) {
  uint32_t len;
  memcpy(&len, p->area, sizeof(len));
  return len;
}

// The byte counter grows before the send, so it also counts bytes the path refuses. The result is
// the path's own send result, and callers treat any nonzero value as a refusal.
int send_ice(RtcSession* s, const uint8_t* data, size_t len) {
  RtcPath* ice = s->paths[RTC_PATH_ICE];
  if (ice == nullptr) return -1;
  s->bytes_sent[RTC_PATH_ICE] += len;
  return ice->ops->send(ice, data, len);
}

// First sending of a video packet: header, timestamp, SRTP, out over ICE.
// 0 sent; -1 it could not be built (nothing went out); -2 ICE refused it.
int send_video_packet(RtcSession* s, orvi_p2p_rtc_packet* p, uint32_t ts) {
  // The packet's first 12 bytes take the fixed RTP header; any other length, such as one with
  // CSRCs or an extension, abandons the packet before a sequence number is read back.
  const uint8_t* hdr = nullptr;
  int hdr_len = 0;
  orvi_p2p_rtp_encode_rtp(&s->rtp_video, -1, static_cast<int>(p->marker), static_cast<int>(p->payload_len), 0, &hdr,
                          &hdr_len);
  if (hdr_len != 12) return -1;
  memcpy(p->bytes, hdr, 12);
  // Overwrites the session's timestamp so that every packet of one frame carries the frame's
  // timestamp.
  orvi_p2p_rtp_hdr_set_timestamp(p->bytes, ts);
  // The sequence number read back from the header is the key that later NACK lookups use.
  p->rtp_seq = orvi_p2p_rtp_hdr_get_seq(p->bytes);
  // Resets the per-packet state that rtc_nack_decide reads when a NACK for this packet arrives.
  p->budget = 3;
  p->spacing_ms = 0;
  int len = static_cast<int>(p->total_len);
  int n;
  int sent;
  // In rtx mode the SRTP output goes to a stack copy, so p->bytes stays plain RTP for
  // rtc_rtx_payload. Otherwise the packet is protected in place, and only its SRTP form survives
  // for resends.
  if (s->rtx_mode) {
    // The stored packet keeps its plain payload for RFC 4588 resends.
    uint8_t out[1500];
    if (static_cast<size_t>(len) + kSrtpRoom > sizeof(out)) {
      P2P_LOGE("send frame: srtp result len too big, rtp_len = %d\n", len);
      return -1;
    }
    memcpy(out, p->bytes, static_cast<size_t>(len));
    n = rtc_srtp_protect(&s->srtp, out, len, sizeof(out));
    if (n < 0) {
      P2P_LOGE("send frame: srtp failed, stat = %d\n", n);
      return -1;
    }
    p->last_send_ms = orvi_p2p_time_ms();
    sent = send_ice(s, out, static_cast<size_t>(n));
  } else {
    // The writable room is the capacity minus the spare area. A capacity no larger than the area
    // gives 0, so every packet then fails the size check.
    uint32_t cap = p->capacity > sizeof(p->area) ? p->capacity - static_cast<uint32_t>(sizeof(p->area)) : 0;
    if (static_cast<uint32_t>(len) + kSrtpRoom > cap) {
      P2P_LOGE("send frame: srtp result len too big, rtp_len = %d\n", len);
      return -1;
    }
    n = rtc_srtp_protect(&s->srtp, p->bytes, len, static_cast<int>(cap));
    if (n < 0) {
      P2P_LOGE("send frame: srtp failed, stat = %d\n", n);
      return -1;
    }
    set_srtp_len(p, static_cast<uint32_t>(n));
    p->last_send_ms = orvi_p2p_time_ms();
    sent = send_ice(s, p->bytes, static_cast<size_t>(n));
  }
  // Indexed even when ICE refused it: its sequence number is spent, and the
  // peer's NACK for the gap then finds it.
  orvi_p2p_rtc_frame_list_index_packet(s->video, p->rtp_seq, p);
  // Counters move only on success, and video_sent_bytes counts SRTP bytes, auth tag included.
  if (sent != 0) return -2;
  s->stats.rtp_sent++;
  s->stats.video_sent_bytes += static_cast<uint64_t>(n);
  return 0;
}

// Outside rtx mode the resend reuses the original sequence number and SRTP bytes. In rtx mode a
// new packet is built on the rtx session's own SSRC and sequence, carrying the original sequence
// number and payload, and the original timestamp.
void resend_video_packet(RtcSession* s, orvi_p2p_rtc_packet* p) {
  if (!s->rtx_mode) {
    send_ice(s, p->bytes, srtp_len(p));  // the stored SRTP packet, byte for byte
    return;
  }
  uint8_t out[1500];
  const uint8_t* hdr = nullptr;
  int hdr_len = 0;
  int payload = rtc_rtx_payload(static_cast<uint16_t>(p->rtp_seq), p->bytes + p->header_len, p->payload_len, out + 12,
                                sizeof(out) - 12 - kSrtpRoom);
  // A payload that does not fit the space left after the header and kSrtpRoom drops the resend
  // without a log.
  if (payload < 0) return;
  orvi_p2p_rtp_encode_rtp(&s->rtp_rtx, -1, static_cast<int>(p->marker), payload, 0, &hdr, &hdr_len);
  if (hdr_len != 12) return;
  memcpy(out, hdr, 12);
  orvi_p2p_rtp_hdr_set_timestamp(out, orvi_p2p_rtp_hdr_get_timestamp(p->bytes));
  int n = rtc_srtp_protect(&s->srtp, out, 12 + payload, sizeof(out));
  if (n < 0) {
    P2P_LOGE("send frame: srtp failed, stat = %d\n", n);
    return;
  }
  send_ice(s, out, static_cast<size_t>(n));
}

// The packet may be null when the sequence number has left the frame list, and rtc_nack_decide
// handles that case. It also receives the NACK counters that the 5 s report reads. Decisions other
// than the three below do nothing.
void handle_nack(RtcSession* s, uint16_t seq) {
  orvi_p2p_rtc_packet* p = orvi_p2p_rtc_frame_list_find_packet(s->video, seq);
  int decision = rtc_nack_decide(p, orvi_p2p_time_ms(), &s->nack);
  switch (decision) {
    case RTC_NACK_NOT_FOUND:
      P2P_LOGW("rtc session %d handle nack %d failed: pkt not found\n", s->entry.handle, seq);
      break;
    case RTC_NACK_TIME_LIMITED:
      P2P_LOGW("rtc session %d handle nack %d failed: rtx time limited\n", s->entry.handle, seq);
      break;
    case RTC_NACK_RESEND:
      resend_video_packet(s, p);
      P2P_LOGI("rtc session %d handle nack %d : budget = %u\n", s->entry.handle, seq, p->budget);
      break;
    default:
      break;
  }
}

// Drains the whole audio list on each call. Each pop writes the payload after 12 header bytes,
// capped so that header, payload and kSrtpRoom fit in 600 bytes. A packet whose header or SRTP
// step fails is already popped and is lost.
void audio_out(RtcSession* s) {
  uint8_t buf[600];
  for (;;) {
    uint64_t ts = 0;
    int len = orvi_p2p_rtc_packet_list_pop(s->audio_out, buf + 12, sizeof(buf) - 12 - kSrtpRoom, &ts);
    if (len <= 0) return;
    const uint8_t* hdr = nullptr;
    int hdr_len = 0;
    // The marker bit is set on every audio packet.
    orvi_p2p_rtp_encode_rtp(&s->rtp_audio, -1, 1, len, 0, &hdr, &hdr_len);
    if (hdr_len != 12) continue;
    memcpy(buf, hdr, 12);
    orvi_p2p_rtp_hdr_set_timestamp(buf, static_cast<uint32_t>(ts));
    int n = rtc_srtp_protect(&s->srtp, buf, 12 + len, sizeof(buf));
    if (n < 0) {
      P2P_LOGE("send frame: srtp failed, stat = %d\n", n);
      continue;
    }
    send_ice(s, buf, static_cast<size_t>(n));
    s->stats.audio_sent_bytes += static_cast<uint64_t>(n);
  }
}

// Sends at most five frames per call, so a large backlog cannot hold up the receive steps of
// rtc_media_work.
void video_out(RtcSession* s) {
  orvi_p2p_rtc_frame_list_check_limit(s->video, 2000);
  for (int frames = 0; frames < 5; ++frames) {
    packetized_frame* f = orvi_p2p_rtc_frame_list_current(s->video);
    if (f == nullptr) return;
    // The picture's pts in ms x 90, cut to 32 bits.
    uint32_t ts = static_cast<uint32_t>(f->pts * 90);
    // The frame's cursor is its next packet to send: a failure ends this
    // run's video step (a full socket has time to drain), and the rest of
    // the frame goes on the next run instead of being lost with it.
    while (f->current != nullptr) {
      // For example, a pts of 50,000,000 ms times 90 is 4,500,000,000, which wraps to 205,032,704
      // in 32 bits.
      orvi_p2p_rtc_packet* p = f->current;
      int ret = send_video_packet(s, p, ts);
      // The cursor moves past the packet even when sending failed, so that packet is never retried
      // here. On -2 it is already indexed, so only a NACK brings it back.
      f->current = orvi_p2p_rtc_packetized_frame_next_packet(f, p);
      if (ret != 0) {
        P2P_LOGE("send rtp packet failed, ret = %d\n", ret);
        return;
      }
    }
    // The list moves to the next frame only once every packet of this frame has gone out.
    orvi_p2p_rtc_frame_list_advance(s->video);
  }
}

// Accepts only payload type 0, the PCMU audio set up in rtc_media_create, and only packets from
// the remote SDP's audio SSRC. The check on the plain header byte runs before unprotect, so other
// payload types cost no SRTP work.
void rtp_in(RtcSession* s) {
  uint8_t buf[2048];
  for (;;) {
    uint32_t len = sizeof(buf);
    if (orvi_p2p_msg_queue_try_pop(s->rtp_in, nullptr, buf, &len) <= 0) return;
    if (len < 4) {
      P2P_LOGW("invalid rtp pkt, len = %d/%d\n", static_cast<int>(len), 4);
      continue;
    }
    int pt = buf[1] & 0x7F;
    if (pt != 0) {
      P2P_LOGD("invalid rtp pt = %d\n", pt);
      continue;
    }
    // Decrypts in place and returns the plain length, which is what the decode then uses.
    int n = rtc_srtp_unprotect(&s->srtp, buf, static_cast<int>(len));
    if (n < 0) {
      P2P_LOGW("srtp unprotect failed, ret = %d\n", n);
      continue;
    }
    orvi_p2p_rtp_hdr hdr;
    const uint8_t* ext = nullptr;
    unsigned ext_words = 0;
    const uint8_t* payload = nullptr;
    size_t payload_len = 0;
    int ret = orvi_p2p_rtp_decode_rtp(buf, static_cast<size_t>(n), &hdr, &ext, &ext_words, &payload, &payload_len);
    if (ret != 0) {
      P2P_LOGW("rtp decocde failed, ret = %d\n", ret);
      continue;
    }
    if (hdr.ssrc != s->remote_sdp.audio.codec.ssrc) continue;
    // The audio_in list is built with 320-byte entries, so a rejected push is typically an
    // oversized payload, as the log line assumes.
    if (orvi_p2p_rtc_packet_list_push(s->audio_in, payload, static_cast<uint32_t>(payload_len), hdr.ts) != 0) {
      P2P_LOGW("invalid rtp len ? %d/%d\n", static_cast<int>(payload_len), 320);
      continue;
    }
    s->stats.audio_in_frames++;
    s->stats.audio_in_bytes += payload_len;
    if (s->stats.audio_in_first_ms < 0)
      s->stats.audio_in_first_ms = static_cast<int64_t>(orvi_p2p_time_ms() - s->created_ms);
  }
}

// A sender or receiver report, for the log: the sender's SSRC, the sender
// information of a sender report, then each report block that is whole.
void log_reports(const orvi_p2p_rtcp_hdr& hdr, const uint8_t* payload, size_t len) {
  // The payload opens with the sender SSRC. A sender report adds 20 bytes of sender information,
  // so report blocks start at 24. Each block is 24 bytes, and the loop stops at hdr.count or at
  // the first block that no longer fits.
  P2P_LOGD("sender_ssrc: %x\n", orvi_p2p_get32(payload));
  size_t at = 4;
  if (hdr.pt == RTCP_SR) {
    P2P_LOGD("sender report %u.%u %u %d %d\n", orvi_p2p_get32(payload + 4), orvi_p2p_get32(payload + 8),
             orvi_p2p_get32(payload + 12), static_cast<int>(orvi_p2p_get32(payload + 16)),
             static_cast<int>(orvi_p2p_get32(payload + 20)));
    at = 24;
  }
  for (unsigned i = 0; i < hdr.count && at + 24 <= len; ++i, at += 24) {
    const uint8_t* b = payload + at;
    P2P_LOGD("receiver report: %x %u %u %u %u %u %u\n", orvi_p2p_get32(b), static_cast<unsigned>(b[4]),
             orvi_p2p_get32(b + 4) & 0xFFFFFFu, orvi_p2p_get32(b + 8), orvi_p2p_get32(b + 12), orvi_p2p_get32(b + 16),
             orvi_p2p_get32(b + 20));
  }
}

// One unprotected datagram may hold a compound of RTCP packets; each is stepped over by the total
// length the parser returns. A parse failure abandons the rest of that compound.
void rtcp_in(RtcSession* s) {
  uint8_t buf[2048];
  for (;;) {
    uint32_t len = sizeof(buf);
    if (orvi_p2p_msg_queue_try_pop(s->rtcp_in, nullptr, buf, &len) <= 0) return;
    int n = rtc_srtp_unprotect_rtcp(&s->srtp, buf, static_cast<int>(len));
    if (n < 0) {
      P2P_LOGW("srtp unprotect failed, ret = %d\n", n);
      continue;
    }
    size_t pos = 0;
    while (pos < static_cast<size_t>(n)) {
      orvi_p2p_rtcp_hdr hdr;
      const uint8_t* payload = nullptr;
      size_t payload_len = 0;
      uint8_t padding = 0;
      int total = orvi_p2p_rtcp_parse_hdr(buf + pos, static_cast<size_t>(n) - pos, &hdr, &payload, &payload_len, &padding);
      if (total <= 0) {
        P2P_LOGW("Fail to parse rtcp\n");
        break;
      }
      pos += static_cast<size_t>(total);
      if (hdr.pt == RTCP_SR || hdr.pt == RTCP_RR) {
        if (payload_len < 4 || (hdr.pt == RTCP_SR && payload_len < 24)) {
          P2P_LOGW("No enough space for sender report\n");
        } else {
          log_reports(hdr, payload, payload_len);
        }
      } else if (hdr.pt == RTCP_RTPFB) {
        // For feedback packets the header's count field holds the FMT, and FMT 1 is the generic
        // NACK. The continue moves on to the next packet of the same compound.
        if (hdr.count != 1) {
          P2P_LOGD("Unkown RTCP Transport layer FB message, fmt=%u\n", hdr.count);
          continue;
        }
        uint32_t sender = 0, media = 0;
        uint16_t* lost = nullptr;
        int count = orvi_p2p_rtcp_parse_nack(payload, payload_len, &sender, &media, &lost);
        // Only NACKs for our video SSRC are answered; lost is freed either way.
        if (count > 0 && media == ssrc_of(&s->rtp_video))
          for (int i = 0; i < count; ++i) handle_nack(s, lost[i]);
        free(lost);
      } else if (hdr.pt == RTCP_PSFB) {
        // A picture loss indication is only logged; nothing requests a key frame here.
        if (hdr.count == 1) P2P_LOGI("Receive Picture Loss Indication\n");
        else P2P_LOGD("Unkown RTCP Payload-specific FB message, fmt=%u\n", hdr.count);
      } else {
        P2P_LOGD("Unkown RTCP type %u\n", hdr.pt);
      }
    }
  }
}

// Audio has no drop or delay tracking, so those keys are fixed at 0. rtp_lost_cnt sums the four
// NACK outcomes, so each NACKed sequence number counts as one loss.
cJSON* out_stats(const RtcSession* s, const RtcMediaStats* st, bool video) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "frame_write_cnt", video ? st->video_frames : st->audio_frames);
  cJSON_AddNumberToObject(o, "frame_write_drop_cnt", video ? st->video_dropped : 0);
  cJSON_AddNumberToObject(o, "frame_send_drop_cnt", 0);
  cJSON_AddNumberToObject(o, "frame_send_buf_delay_ms", 0);
  cJSON_AddNumberToObject(o, "frame_send_pacing_delay_ms", 0);
  cJSON_AddNumberToObject(o, "frame_write_bytes", static_cast<double>(video ? st->video_bytes : st->audio_bytes));
  cJSON_AddNumberToObject(o, "frame_send_bytes",
                          static_cast<double>(video ? st->video_sent_bytes : st->audio_sent_bytes));
  cJSON_AddNumberToObject(o, "frame_first_ms", static_cast<double>(video ? st->video_first_ms : st->audio_first_ms));
  if (!video) return o;
  const RtcNackStats* n = &s->nack;
  cJSON_AddNumberToObject(o, "rtp_send_cnt", st->rtp_sent);
  cJSON_AddNumberToObject(o, "rtp_lost_cnt", n->success + n->not_found + n->time_limited + n->budget_limited);
  cJSON_AddNumberToObject(o, "rtp_nack_success_cnt", n->success);
  cJSON_AddNumberToObject(o, "rtp_nack_failed_not_found_cnt", n->not_found);
  cJSON_AddNumberToObject(o, "rtp_nack_failed_time_limited_cnt", n->time_limited);
  cJSON_AddNumberToObject(o, "rtp_nack_failed_budget_limited_cnt", n->budget_limited);
  // The mean round-trip time is rtt_total_ms over rtt_count; with no samples yet it is 0 instead
  // of a division by zero.
  cJSON_AddNumberToObject(o, "rtp_nack_rtt_ms", n->rtt_count > 0 ? static_cast<double>(n->rtt_total_ms / n->rtt_count) : 0);
  cJSON_AddNumberToObject(o, "rtp_nack_rtt_total_ms", static_cast<double>(n->rtt_total_ms));
  return o;
}

// The media counters come from the locked copy, but out_stats reads the NACK counters live from
// the session.
void send_report(RtcSession* s) {
  // The push side counts under the media mutex: a consistent copy.
  pthread_mutex_lock(&s->media_mutex);
  RtcMediaStats st = s->stats;
  pthread_mutex_unlock(&s->media_mutex);
  cJSON* msg = cJSON_CreateObject();
  cJSON_AddStringToObject(msg, "type", "orvi_sdk_webrtc");
  cJSON* info = cJSON_AddObjectToObject(msg, "info");
  cJSON* out = cJSON_AddObjectToObject(info, "out");
  cJSON_AddItemToObject(out, "audio", out_stats(s, &st, false));
  cJSON_AddItemToObject(out, "video", out_stats(s, &st, true));
  cJSON* in = cJSON_AddObjectToObject(info, "in");
  cJSON* audio = cJSON_AddObjectToObject(in, "audio");
  cJSON_AddNumberToObject(audio, "frame_read_cnt", st.audio_read_frames);
  cJSON_AddNumberToObject(audio, "frame_recv_cnt", st.audio_in_frames);
  cJSON_AddNumberToObject(audio, "frame_read_bytes", static_cast<double>(st.audio_read_bytes));
  cJSON_AddNumberToObject(audio, "frame_recv_bytes", static_cast<double>(st.audio_in_bytes));
  cJSON_AddNumberToObject(audio, "frame_first_ms", static_cast<double>(st.audio_in_first_ms));
  // The incoming video section is always an empty object.
  cJSON_AddObjectToObject(in, "video");
  cJSON* misc = cJSON_AddObjectToObject(info, "misc");
  cJSON_AddNumberToObject(misc, "connection_time_ms", static_cast<double>(orvi_p2p_time_ms() - s->created_ms));
  // The text goes out on signalling path 0 and is released with cJSON_free.
  char* text = rtc_session_build_message(s, "report", msg);
  if (text != nullptr) {
    ctx_post_signaling_out(s->ctx, 0, text, strlen(text));
    cJSON_free(text);
  }
}

}  // namespace

// A first_ms of -1 means nothing has happened yet; the first event stores its offset from
// created_ms.
int rtc_media_create(RtcSession* s, uint32_t video_bitrate_kbps) {
  s->stats.video_first_ms = s->stats.audio_first_ms = s->stats.audio_in_first_ms = -1;
  // For example, 1000 kbps gives 1,024,000 / 9600 = 106 per second after truncation. That makes
  // max_packets 318, and the frame list's third argument 159.
  uint32_t per_second = video_bitrate_kbps * 1024 / 9600;
  uint32_t max_packets = 3 * per_second;
  P2P_LOGI("bitrate %dkbps, packet num 1s:%d, max packet num:%d\n", static_cast<int>(video_bitrate_kbps),
           static_cast<int>(per_second), static_cast<int>(max_packets));
  s->audio_in = orvi_p2p_rtc_packet_list_create(100, 320);
  s->audio_out = orvi_p2p_rtc_packet_list_create(50, 500);
  s->video = orvi_p2p_rtc_frame_list_create(100, max_packets, per_second * 3 / 2, 1500);
  s->rtp_in = orvi_p2p_msg_queue_create();
  s->rtcp_in = orvi_p2p_msg_queue_create();
  // A partial failure leaves the lists it did create on the session; rtc_media_destroy can release
  // them because it skips null members.
  if (s->audio_in == nullptr || s->audio_out == nullptr || s->video == nullptr || s->rtp_in == nullptr ||
      s->rtcp_in == nullptr)
    return -1;
  // Only role 0 adds the audio0 and video0 media sections here; the codecs are added for every
  // role.
  if (s->params.role == 0) {
    orvi_p2p_sdp_add_media(&s->local_sdp, "audio0", "audio");
    orvi_p2p_sdp_add_media(&s->local_sdp, "video0", "video");
  }
  // OR-ing in 1 keeps every SSRC odd and therefore never zero.
  uint32_t audio_ssrc = orvi_p2p_random_u32() | 1, video_ssrc = orvi_p2p_random_u32() | 1,
           rtx_ssrc = orvi_p2p_random_u32() | 1;
  orvi_p2p_sdp_add_audio_codec(&s->local_sdp, "PCMU", 0, audio_ssrc, 8000, 1);
  orvi_p2p_sdp_add_video_codec(&s->local_sdp, "H264", 96, video_ssrc, 90000, "42001f");
  orvi_p2p_sdp_add_rtx_codec(&s->local_sdp, 97, 96, rtx_ssrc, 90000);
  orvi_p2p_rtp_session_init(&s->rtp_audio, 0, audio_ssrc);
  orvi_p2p_rtp_session_init(&s->rtp_video, 96, video_ssrc);
  orvi_p2p_rtp_session_init(&s->rtp_rtx, 97, rtx_ssrc);
  return 0;
}

// Nulls each member after freeing it and guards SRTP with srtp_ready, so it can run after a failed
// create or a second time.
void rtc_media_destroy(RtcSession* s) {
  if (s->srtp_ready) rtc_srtp_free(&s->srtp);
  s->srtp_ready = 0;
  if (s->audio_in != nullptr) orvi_p2p_rtc_packet_list_destroy(s->audio_in);
  if (s->audio_out != nullptr) orvi_p2p_rtc_packet_list_destroy(s->audio_out);
  if (s->video != nullptr) orvi_p2p_rtc_frame_list_destroy(s->video);
  if (s->rtp_in != nullptr) orvi_p2p_msg_queue_destroy(s->rtp_in);
  if (s->rtcp_in != nullptr) orvi_p2p_msg_queue_destroy(s->rtcp_in);
  s->audio_in = s->audio_out = nullptr;
  s->video = nullptr;
  s->rtp_in = s->rtcp_in = nullptr;
}

// Requires the DTLS keying material. Until it succeeds, srtp_ready stays 0 and rtc_media_work does
// nothing.
int rtc_media_start(RtcSession* s) {
  // The negotiated payload types; the SSRCs stay ours.
  int video_pt = s->local_sdp.video.codec.pt >= 0 ? s->local_sdp.video.codec.pt : 96;
  // Rtx mode needs both the remote's rtx flag and a valid rtx payload type.
  s->rtx_mode = s->remote_sdp.video.rtx_mode == ORVI_P2P_SDP_RTX_ON && s->remote_sdp.video.rtx_pt >= 0;
  orvi_p2p_rtp_session_init(&s->rtp_video, video_pt, ssrc_of(&s->rtp_video));
  if (s->rtx_mode) orvi_p2p_rtp_session_init(&s->rtp_rtx, s->remote_sdp.video.rtx_pt, ssrc_of(&s->rtp_rtx));
  uint32_t ssrcs[3] = {ssrc_of(&s->rtp_audio), ssrc_of(&s->rtp_video), ssrc_of(&s->rtp_rtx)};
  // All three SSRCs are registered, including the rtx one when rtx mode is off.
  if (rtc_srtp_create(&s->srtp, s->dtls->keying, s->params.role == 0, ssrcs, 3) != 0) {
    P2P_LOGE("rtc session %d srtp create failed\n", s->entry.handle);
    return -1;
  }
  s->srtp_ready = 1;
  return 0;
}

// Sends before it receives, and emits the report at most once every 5000 ms.
void rtc_media_work(RtcSession* s) {
  if (!s->srtp_ready) return;
  audio_out(s);
  video_out(s);
  rtp_in(s);
  rtcp_in(s);
  if (orvi_p2p_time_expired(s->last_report_ms, 5000)) {
    s->last_report_ms = orvi_p2p_time_ms();
    send_report(s);
  }
}

// Splits RTP from RTCP. A queue already at RTC_MEDIA_QUEUE_BYTES, or one that is null after
// destroy, drops the packet without a log.
void rtc_media_on_packet(RtcSession* s, const uint8_t* data, size_t len) {
  orvi_p2p_msg_queue* q = orvi_p2p_rtcp_is_rtcp(data, len) ? s->rtcp_in : s->rtp_in;
  // A slow state machine drops rather than grows.
  if (q == nullptr || orvi_p2p_msg_queue_size(q) >= RTC_MEDIA_QUEUE_BYTES) return;
  orvi_p2p_msg_queue_push(q, 0, data, static_cast<uint32_t>(len));
}

// An empty frame returns 0 without taking the lock. A nonzero frame_type means video and 0 means
// audio; counters change under media_mutex, which send_report also takes.
int rtc_media_push_frame(RtcSession* s, const RtcMediaFrame* frame) {
  if (frame->data == nullptr || frame->length == 0) return 0;
  pthread_mutex_lock(&s->media_mutex);
  int result;
  if (frame->frame_type != 0) {
    if (!rtc_video_gate_accept(&s->gate, frame->frame_type)) {
      s->stats.video_dropped++;
      pthread_mutex_unlock(&s->media_mutex);
      // A frame the gate rejects still reports its full length, so the caller sees success.
      return static_cast<int>(frame->length);
    }
    s->stats.video_frames++;
    s->stats.video_bytes += frame->length;
    if (s->stats.video_first_ms < 0) s->stats.video_first_ms = static_cast<int64_t>(orvi_p2p_time_ms() - s->created_ms);
    packetized_frame* f = orvi_p2p_rtc_packetized_frame_create(s->video, frame);
    if (f == nullptr) {
      P2P_LOGE("packetize frame failed\n");
      // A failed packetization resets the gate before returning 0.
      rtc_video_gate_reset(&s->gate);
      result = 0;
    } else if (orvi_p2p_rtc_frame_list_push(s->video, f) != 0) {
      orvi_p2p_rtc_packetized_frame_destroy(s->video, f);
      result = -EACCES;
    } else {
      result = static_cast<int>(frame->length);
    }
  } else {
    if (!s->audio_started) {
      s->audio_started = 1;
      // The first audio frame seeds the clock with a random value.
      s->audio_clock_us = orvi_p2p_random_u32();
    }
    // The audio_out list holds 500-byte entries, and 12 header bytes are counted in.
    if (frame->length + 12 > 500) {
      result = 0;
    } else if (orvi_p2p_rtc_packet_list_is_closed(s->audio_out)) {
      result = -EACCES;
    } else if (orvi_p2p_rtc_packet_list_push(s->audio_out, frame->data, frame->length,
                                             datachan_audio_rtp_ts(s->audio_clock_us)) != 0) {
      P2P_LOGW("allocate audio frame packet failed\n");
      result = 0;
    } else {
      // 8000 Hz, one byte per sample: 125 us per byte.
      s->audio_clock_us += 125ull * frame->length;
      s->stats.audio_frames++;
      s->stats.audio_bytes += frame->length;
      if (s->stats.audio_first_ms < 0)
        s->stats.audio_first_ms = static_cast<int64_t>(orvi_p2p_time_ms() - s->created_ms);
      result = static_cast<int>(frame->length);
    }
  }
  pthread_mutex_unlock(&s->media_mutex);
  return result;
}

// Returns -EACCES on a negative pop, 0 when nothing is queued, or the number of payload bytes
// copied into frame->data.
int rtc_media_recv_frame(RtcSession* s, RtcMediaFrame* frame) {
  uint64_t ts = 0;
  int n = orvi_p2p_rtc_packet_list_pop(s->audio_in, frame->data, frame->capacity, &ts);
  if (n < 0) return -EACCES;
  if (n == 0) return 0;
  frame->length = static_cast<uint32_t>(n);
  // Divides the 8000 Hz RTP timestamp by 8, giving ms, then keeps the low 29 bits; a timestamp of
  // 16000 gives 2000.
  frame->pts = frame->timestamp = (ts / 8) & 0x1FFFFFFF;
  frame->frame_type = 0;
  pthread_mutex_lock(&s->media_mutex);
  s->stats.audio_read_frames++;
  s->stats.audio_read_bytes += static_cast<uint64_t>(n);
  pthread_mutex_unlock(&s->media_mutex);
  return n;
}
