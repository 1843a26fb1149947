// Live media of a P2P session: the sender thread takes the session's frames
// from the ring buffer, packs each NAL unit (whole or in fragments) and each
// audio frame behind the framing header, and sends them on channels 1 and 2
// without holding the session's lock while the library is full. The
// playback senders pack through the same calls.
#include <cstring>

#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/rtp_pack/adts.h"
#include "orvi_ipc_sdk/rtp_pack/nalu.h"
#include "orvi_ipc_sdk/transfer/transfer_internal.h"

namespace transfer_internal {

namespace {

// One packet (framing header and RTP packet) on channel 1 or 2. Waits while
// the library holds too much for the channel, never holding the lock then.
int __p2p_send_rtp_data(Session& s, int channel, const uint8_t* data, uint32_t len) {
  // Each pass re-reads the session under its lock, so a stop (all four stream bits cleared) ends
  // the wait with 0 rather than an error. The waits counter only throttles the log line below.
  for (uint32_t waits = 0;; ++waits) {
    std::unique_lock<std::mutex> guard(s.lock);
    if ((s.cmd_bits & (kBitLiveVideo | kBitLiveAudio | kBitPbVideo | kBitPbAudio)) == 0) return 0;
    int handle = s.handle;
    // The lock is released before check_buffer and send, so the command thread can change the
    // session's bits while this thread waits or blocks inside the library.
    guard.unlock();
    int backlog = 0, recv_backlog = 0;
    if (Ops().check_buffer(handle, channel, &backlog, &recv_backlog) != 0) return -1;
    // Above the limit the packet is held back and retried after 20 ms, so the debug line appears
    // once per 100 waits, about every 2 s plus check time.
    if (backlog > kBacklogLimit) {
      if (waits % 100 == 99) {
        PR_DEBUG("Check_Buffer not enough buffer_size[%d] len[%d] session[%d] channel[%d]", backlog,
                 static_cast<int>(len), handle, channel);
      }
      // The wait gives up with -1 only once both the sender's run flag and the command state have
      // left 1.
      if (s.video_run.load() != 1 && s.cmd_state.load() != 1) return -1;
      SleepMs(20);
      continue;
    }
    // A short write counts as failure and the packet is not resent: the caller gets the library's
    // negative code if there is one, else -1.
    int sent = Ops().send(handle, channel, data, static_cast<int>(len), -1);
    if (sent != static_cast<int>(len)) {
      PR_ERR("Write data failed [%d][%d]", sent, static_cast<int>(len));
      return sent < 0 ? sent : -1;
    }
    return 0;
  }
}

// Packs one NAL unit (whole or in fragments) behind the frame header and sends
// each packet. -1 when a packet could not be sent.
int SendNal(Session& s, const NaluInfo& nalu, uint32_t header_len, int h265) {
  // The RTP timestamp runs on a 90 kHz clock. video_ts is in microseconds (the millisecond time
  // times 1000), so a video_ts of 2,000,000 gives 2000 * 90 = 180000, wrapped to 32 bits by the
  // cast.
  uint32_t count = transfer_fragment_count(nalu.nalu_len);
  uint32_t timestamp = static_cast<uint32_t>(s.video_ts / 1000 * 90);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t packet_len = 0;
    // Kind and offset come from the same fragment count. Index 0 is FU first at offset 0, the last
    // index is FU last at PAYLOAD*(count-1), and a short unit is one single packet at offset 0.
    int kind = transfer_fragment_kind(nalu.nalu_len, i);
    uint32_t offset = transfer_fragment_offset(nalu.nalu_len, i);
    // Every packet is written right behind the frame header already copied into video_buf. Only
    // the header's last four bytes (the packet length) change between packets.
    uint8_t* packet = s.video_buf + header_len;
    int ret = h265 ? orvi_ipc_pack_h265_rtp_pack(&nalu, offset, kind, packet, &packet_len, s.video_pts, timestamp,
                                                 ORVI_IPC_RTP_PACKET_MAX, s.client)
                   : orvi_ipc_pack_h264_rtp_pack(&nalu, offset, kind, packet, &packet_len, s.video_pts, timestamp,
                                                 ORVI_IPC_RTP_PACKET_MAX, s.client);
    // A pack failure is -2. The sender thread does not set its retry flag for -2, unlike -1 from a
    // failed send.
    if (ret != 0) return -2;
    // A packer that produced no bytes is skipped, and the next fragment is packed.
    if (packet_len == 0) continue;
    transfer_set_packet_len(s.video_buf, header_len, packet_len);
    if (__p2p_send_rtp_data(s, kChannelVideo, s.video_buf, header_len + packet_len) != 0) return -1;
  }
  return 0;
}

// A whole frame (in the session's frame buffer): its header, then each NAL
// unit between its start codes.

}  // namespace

// The I-frame extension describes the ring-buffer video channel given.
int PackVideoAndSend(Session& s, uint32_t len, int h265, int channel) {
  // Frames above the maximum frame size are refused with -2 before any byte is sent.
  uint32_t max = orvi_ipc_max_frame_size();
  if (len > max) {
    PR_ERR("frame len too big[%d]", static_cast<int>(len));
    return -2;
  }
  // The extension carries the width, height and fps of the given ring-buffer channel. Only an
  // I-frame gets it; other frames get the header without an extension.
  TransferExt ext{TRANSFER_EXT_VIDEO_I, 0, 0, 0};
  if (s.iframe) {
    ext.v1 = static_cast<uint16_t>(g.media.video_width[channel]);
    ext.v2 = static_cast<uint16_t>(g.media.video_height[channel]);
    ext.v3 = static_cast<uint16_t>(g.media.video_fps[channel]);
  }
  uint8_t header[TRANSFER_FRAME_HEADER_MAX];
  uint32_t header_len = transfer_build_frame_header(header, s.video_request, s.video_pts, s.iframe ? &ext : nullptr);
  memcpy(s.video_buf, header, header_len);
  uint32_t pos = 0;
  // The scan stops with fewer than 5 bytes left or when no further start code is found.
  while (pos + 5 <= len) {
    uint32_t nal_len = 0;
    int start = orvi_ipc_get_nal_offset(s.frame_buf + pos, len - pos, &nal_len);
    if (start < 0) break;
    const uint8_t* at = s.frame_buf + pos + start;
    uint32_t left = len - pos - static_cast<uint32_t>(start);
    // span is nal_len clipped to the bytes left in the frame, so a unit reported longer than the
    // buffer is cut at the frame's end.
    uint32_t span = nal_len < left ? nal_len : left;
    NaluInfo nalu;
    if (span > 0 && orvi_ipc_get_annexb_nalu(&nalu, at, span) == 0) {
      // The parsed unit's start code plus body is kept within span before packing.
      if (nalu.start_code_len + nalu.nalu_len > span) nalu.nalu_len = span - nalu.start_code_len;
      int ret = SendNal(s, nalu, header_len, h265);
      // The first NAL unit that fails ends the frame with its code, and the remaining units are
      // not sent.
      if (ret != 0) return ret;
    }
    // pos moves past the start offset and the unit. A zero span still advances one byte, so the
    // loop cannot stall at one position.
    pos += static_cast<uint32_t>(start) + (span > 0 ? span : 1);
  }
  return 0;
}

namespace {

// Every audio packet gets the long header. Its extension carries the global wire codec,
// sample-rate index and data-bits index. The return value is the header length the packet is
// written behind.
int BuildAudioHeader(Session& s) {
  TransferExt ext{TRANSFER_EXT_AUDIO, static_cast<uint16_t>(g.audio_wire), static_cast<uint16_t>(g.audio_sample_index),
                  static_cast<uint16_t>(g.audio_bits_index)};
  return static_cast<int>(transfer_build_frame_header(s.audio_buf, s.audio_request, s.audio_pts, &ext));
}

int __p2p_pack_g711_rtp_and_send(Session& s, const uint8_t* data, uint32_t len, uint32_t wire_codec) {
  // Payloads above kAudioPayloadMax are refused with -2, which the sender thread does not treat as
  // retryable.
  if (len > kAudioPayloadMax) {
    PR_ERR("data too big %d", static_cast<int>(len));
    return -2;
  }
  uint32_t header_len = static_cast<uint32_t>(BuildAudioHeader(s));
  uint32_t packet_len = 0;
  // The audio RTP timestamp is audio_ts/1000*8, an 8 kHz clock: 2,000,000 us gives 16000.
  if (orvi_ipc_pack_pcm_rtp(data, len, wire_codec, s.audio_buf + header_len, &packet_len, s.audio_pts,
                            static_cast<uint32_t>(s.audio_ts / 1000 * 8), ORVI_IPC_RTP_PACKET_MAX, s.client) != 0 ||
      packet_len == 0) {
    PR_ERR("orvi_ipc_pack_pcm_rtp failed");
    // A failed or empty pack returns -1, the same code as a failed send.
    return -1;
  }
  transfer_set_packet_len(s.audio_buf, header_len, packet_len);
  return __p2p_send_rtp_data(s, kChannelAudio, s.audio_buf, header_len + packet_len);
}

// One packet per ADTS frame. A header announcing fewer than 7 bytes carries
// no payload: the scan moves on by one byte, as where no header parses.
int __p2p_pack_aac_rtp_and_send(Session& s, const uint8_t* data, uint32_t len) {
  PR_TRACE("aac audio len[%d]", static_cast<int>(len));
  int result = 0;
  uint32_t i = 0;
  while (i < len) {
    AdtsHeader adts;
    if (orvi_ipc_parse_adts_header(data + i, len - i, &adts) != 0 || adts.frame_length < ORVI_ADTS_HEADER_LEN) {
      ++i;
      continue;
    }
    orvi_ipc_show_adts_info(&adts);
    uint32_t frame = adts.frame_length;
    PR_TRACE("parse aac frame length = %d len[%d]", static_cast<int>(frame), static_cast<int>(len));
    // A frame announced past the end of the buffer ends the whole call with -1, even if earlier
    // frames were already sent.
    if (frame > len - i) {
      PR_ERR("calc len error parse index[%d]aac_len[%d]len[%d]", static_cast<int>(i), static_cast<int>(frame),
             static_cast<int>(len));
      return -1;
    }
    uint32_t payload = frame - ORVI_ADTS_HEADER_LEN;
    PR_TRACE("parse aac i[%d] data_len[%d]", static_cast<int>(i), static_cast<int>(payload));
    // An oversized payload is only logged: i still moves past the frame, and result keeps its
    // previous value.
    if (payload >= kAudioPayloadMax) {
      PR_ERR("aac data too big [%d] [%d]", static_cast<int>(kAudioPayloadMax), static_cast<int>(frame));
    } else {
      uint32_t header_len = static_cast<uint32_t>(BuildAudioHeader(s));
      uint32_t packet_len = 0;
      if (orvi_ipc_pack_aac_rtp(data + i + ORVI_ADTS_HEADER_LEN, payload, &packet_len, s.audio_buf + header_len,
                                ORVI_IPC_RTP_PACKET_MAX, s.client) == 0 &&
          packet_len > 0) {
        transfer_set_packet_len(s.audio_buf, header_len, packet_len);
        // result is overwritten on each send, so the call returns the code of the last frame sent.
        result = __p2p_send_rtp_data(s, kChannelAudio, s.audio_buf, header_len + packet_len);
      }
    }
    i += frame;
    PR_TRACE("parse aac i[%d]", static_cast<int>(i));
  }
  return result;
}

}  // namespace

// Null data gives -2 and a wire codec with no packer gives -1. AAC is split at its ADTS headers,
// and the other packable codecs go out as one packet per call.
int PackAudioAndSend(Session& s, uint32_t wire_codec, const uint8_t* data, uint32_t len) {
  if (data == nullptr) {
    PR_ERR("data[%p] client num [%d]", static_cast<const void*>(data), s.client);
    return -2;
  }
  if (!transfer_wire_audio_packable(wire_codec)) return -1;
  return wire_codec == TRANSFER_WIRE_AAC ? __p2p_pack_aac_rtp_and_send(s, data, len)
                                         : __p2p_pack_g711_rtp_and_send(s, data, len, wire_codec);
}

// The session's sender loop runs while video_run is 1 and sends only while in_use is 2. Each pass
// takes at most one live video frame and one live audio frame from the ring buffer.
void __p2p_video_send_proc(Session* sp) {
  Session& s = *sp;
  s.video_alive = 1;
  SeqStep(31);
  int user = orvi_ipc_ring_buffer_p2p_user(s.client);
  int video_retry = 0, audio_retry = 0;
  uint32_t no_video = 0, video_fail = 0, no_audio = 0, audio_fail = 0;
  for (uint64_t loop = 1; s.video_run.load() == 1; ++loop) {
    uint32_t in_use, bits;
    {
      // in_use and cmd_bits are copied under the lock once per pass, and the rest of the pass
      // works from the copies. The send loop re-checks the bits itself while it waits.
      std::lock_guard<std::mutex> guard(s.lock);
      in_use = s.in_use;
      bits = s.cmd_bits;
    }
    if (loop % 1000 == 0) PR_DEBUG("video send proc alive [%d][%d] stat[%d]cmd[%d]", s.client, s.handle, in_use, bits);
    if (in_use != 2) {
      SleepMs(20);
      continue;
    }
    // Live video needs both the frame buffer and the send buffer allocated.
    if ((bits & kBitLiveVideo) && s.video_buf != nullptr && s.frame_buf != nullptr) {
      int channel = VideoChannelOf(s);
      RingBufferNode* node = orvi_ipc_ring_buffer_get_video_frame(channel, user, video_retry);
      if (node == nullptr) {
        if (++no_video % 1000 == 0) PR_DEBUG("no video data count = [%d]", no_video);
        SleepMs(10);
      } else {
        // The frame is packed from the session's own copy.
        uint32_t len = node->size <= s.frame_buf_size ? node->size : 0;
        // A frame larger than frame_buf gives len 0. Nothing is copied, and the frame is handled
        // as -2, which leaves video_retry at 0.
        memcpy(s.frame_buf, node->data, len);
        // sending is 1 only while frame_buf and video_buf are in use. __p2p_wait_concurr_idle
        // watches this flag before those buffers are freed.
        s.sending = 1;
        // Times are kept in microseconds: the node's timestamp if non-zero, else its pts, times
        // 1000.
        s.video_ts = node->timestamp != 0 ? node->timestamp * 1000 : node->pts * 1000;
        s.video_pts = node->pts;
        s.iframe = node->type == ORVI_IPC_FRAME_I;
        int h265 = g.media.video_codec[channel] == ORVI_IPC_CODEC_VIDEO_H265;
        int ret = len > 0 ? PackVideoAndSend(s, len, h265, channel) : -2;
        s.sending = 0;
        // Only -1 (a failed send) sets video_retry for the next fetch; any other result clears it.
        if (ret == -1) {
          video_retry = 1;
          if (++video_fail % 50 == 0) PR_ERR("video send failed count = [%d]", video_fail);
        } else {
          video_retry = 0;
          if (ret == 0 && s.iframe) {
            uint32_t sent = ++s.iframes_sent;
            if (sent % 30 == 0) {
              PR_DEBUG("session[%d] I Frame Send ok len[%d] pts[%llu] count[%u]timestamp[%llu]", s.handle,
                       static_cast<int>(len), static_cast<unsigned long long>(s.video_pts), sent,
                       static_cast<unsigned long long>(s.video_ts));
              SeqStep(32);
            }
          }
        }
      }
    }
    if ((bits & kBitLiveAudio) && s.audio_buf != nullptr) {
      // audio_lock is held across fetch and send, so PrepareAudioBuffer and the teardown, which
      // take it first, cannot clear or free audio_buf mid-packet.
      std::lock_guard<std::mutex> audio_guard(s.audio_lock);
      RingBufferNode* node = orvi_ipc_ring_buffer_get_audio_frame(ORVI_IPC_CHANNEL_AUDIO, user, audio_retry);
      if (node == nullptr) {
        if (++no_audio % 1000 == 0) PR_DEBUG("no audio data count = [%d]", no_audio);
        SleepMs(10);
      } else {
        s.audio_ts = node->timestamp != 0 ? node->timestamp * 1000 : node->pts * 1000;
        s.audio_pts = node->pts;
        // A codec with no packer takes its frames off the ring buffer
        // unsent, as sent: nothing would ever send them.
        int ret = transfer_wire_audio_packable(g.audio_wire) ? PackAudioAndSend(s, g.audio_wire, node->data, node->size)
                                                             : 0;
        if (ret != 0) {
          // As with video, only -1 asks for a retry.
          audio_retry = ret == -1;
          if (++audio_fail % 50 == 0) PR_ERR("audio send failed count = [%d]", audio_fail);
        } else {
          audio_retry = 0;
          uint32_t sent = ++s.audio_sent;
          if (sent % 100 == 0) {
            PR_DEBUG("session[%d] audio Frame Send type[%d] count[%u]", s.handle, static_cast<int>(g.audio_wire), sent);
            SeqStep(33);
          }
        }
      }
    }
    // The pause is 5 ms while any live stream is on and 30 ms otherwise.
    SleepMs((bits & (kBitLiveVideo | kBitLiveAudio)) ? 5 : 30);
  }
  SeqStep(34);
  // Clearing video_alive is what __p2p_session_init waits for before it frees the session's
  // buffers.
  s.video_alive = 0;
}

}  // namespace transfer_internal
