// The inside of the P2P transfer module, shared by its files: the session
// table and module record, and the calls one part of the module makes into
// another. Only the transfer module's own files include it; everyone else
// goes through transfer.h.
//
//   transfer.cpp          start, stop, secret mode, library callbacks
//   transfer_listen.cpp   the listen thread: admission of clients
//   transfer_send.cpp     packing and sending of live (and playback) frames
//   transfer_session.cpp  a session's command thread and its end
//   transfer_commands.cpp the commands of channel 0
//   transfer_talk.cpp     talk-back: the speaker and its thread
//   transfer_detect.cpp   the closing of sessions whose streams stopped
//   transfer_pb_ops.cpp   the session table as the playback senders see it
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_ipc_sdk/playback/p2p_playback.h"
#include "orvi_ipc_sdk/rtp_pack/rtp_pack.h"
#include "orvi_ipc_sdk/transfer/transfer.h"
#include "orvi_ipc_sdk/transfer/transfer_wire.h"

namespace transfer_internal {

constexpr int kMaxClients = 30;
constexpr int kChannelCmd = 0, kChannelVideo = 1, kChannelAudio = 2;
constexpr int kSendBufferLen = TRANSFER_FRAME_HEADER_MAX + ORVI_IPC_RTP_PACKET_MAX;
constexpr int kBacklogLimit = 131072;
constexpr uint32_t kTalkLateMs = 5000;
constexpr uint32_t kAudioPayloadMax = 1378;

enum { kBitLiveVideo = 1u << 0, kBitLiveAudio = 1u << 1, kBitPbVideo = 1u << 2, kBitPbAudio = 1u << 3,
       kBitPbPaused = 1u << 4 };

struct Session {
  std::mutex lock;
  int client = 0;
  int handle = -1;
  std::atomic<int> cmd_state{0};  // 1 running, 2 stop
  std::atomic<int> cmd_alive{0};
  uint32_t in_use = 0;
  uint32_t cmd_bits = 0;
  uint8_t* frame_buf = nullptr;  // the frame being packed, copied from the ring buffer
  uint32_t frame_buf_size = 0;
  uint8_t* video_buf = nullptr;
  uint8_t* audio_buf = nullptr;
  uint32_t video_request = 0, audio_request = 0;
  uint64_t video_pts = 0, video_ts = 0;
  int iframe = 0;
  std::atomic<uint32_t> iframes_sent{0};
  std::atomic<int> sending{0};
  uint64_t audio_ts = 0, audio_pts = 0;
  std::atomic<uint32_t> audio_sent{0};
  // Held while the audio send buffer is packed and sent: the ring-buffer
  // sender and the push form share it. Taken before lock, never after.
  std::mutex audio_lock;
  std::atomic<uint32_t> stream{0};
  std::atomic<int> video_run{0}, video_alive{0};
  uint32_t lib_flag = 0;
  TransferCmdHeader pb_header{}, dl_header{};  // last playback and download start
  uint32_t dl_request = 0;
  uint8_t* dl_buf = nullptr;
  uint32_t dl_buf_size = 0;
  uint32_t detect_last = 0, detect_static = 0;
};

struct Module {
  std::atomic<int> inited{0};
  // Set by a quit from before it clears inited until it is done: an init
  // meanwhile is refused, for the quit still walks the table it will free.
  std::atomic<int> stopping{0};
  int max_clients = 0;
  OrviRecvAudioCb recv_audio = nullptr;
  OrviTransferEventCb event_cb = nullptr;
  uint32_t live_mode = 0;
  MediaInfo media{};
  uint32_t video_wire[ORVI_IPC_VIDEO_CHANNEL_MAX] = {};
  uint32_t audio_wire = 129, audio_sample_index = 0, audio_bits_index = 1, audio_channel_mode = 0;
  uint32_t talk_wire = 133, talk_sample_index = 0, talk_bits_index = 1, talk_channel_mode = 0;
  std::mutex speaker_lock;
  int speaker_owner = -1;
  uint32_t speaker_request = 0;
  int speaker_ref_set = 0;
  uint64_t speaker_ref_local = 0;
  uint32_t speaker_ref_ts = 0;
  char user[9] = "admin";
  char password[9] = {};
  char local_key[24] = {};
  std::atomic<int> secret{0};
  std::atomic<int> listen_run{0}, detect_run{0}, speaker_run{0};
  std::atomic<int> listen_alive{0}, detect_alive{0}, speaker_alive{0};
  std::atomic<int> online{0};
  LogSeq* seq = nullptr;
  std::unique_ptr<Session[]> sessions;
  // Held shared by the callers from outside the module's threads (playback
  // senders, pushed audio, counts) while they use the table, exclusively
  // while the table is made or freed.
  std::shared_mutex table_lock;
  uint32_t full_pause_ms = 3000, idle_passes = 120, detect_step_ms = 100;
  std::mutex detect_lock;
  std::atomic<int> detect_manual{0};  // tests drive the passes
};

// The one module record and the links to the library (set by the caller).
extern Module g;
const TransferLinkOps& Ops();

uint64_t NowMs();
void SleepMs(uint32_t ms);
// Entries of the "p2p_mod" log sequence (nothing before it exists).
void SeqStep(uint8_t step);
void SeqInt(uint8_t step, int32_t value);
void SeqError(uint8_t step, int32_t value);
// A text entry (cut at 20 bytes).
void SeqText(uint8_t step, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The device's transfer event callback with {w0, w1, w2, w3}; -1 without one.
int RaiseEvent(int event, uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0);
// Ring-buffer video channel of the session's stream.
int VideoChannelOf(const Session& s);
// The stream a free slot starts with: 2 with main and sub video and live
// mode 0, else 4.
uint32_t DefaultStream();

// transfer_send.cpp. A whole frame in the session's frame buffer, its
// I-frame extension describing that ring-buffer video channel: 0, -1 a
// packet could not be sent (the frame may be tried again), -2 dropped.
int PackVideoAndSend(Session& s, uint32_t len, int h265, int channel);
// Audio of a wire codec into the session's audio buffer and out: one packet
// per ADTS frame of AAC, G.711 and PCM as one packet. 0, -1 a packet could
// not be sent or the codec has no packer, -2 dropped. The caller holds the
// session's audio lock.
int PackAudioAndSend(Session& s, uint32_t wire_codec, const uint8_t* data, uint32_t len);
// The live sender of one session (thread).
void __p2p_video_send_proc(Session* sp);

// transfer_session.cpp.
void __p2p_session_pack_resp(Session& s, const TransferCmdHeader& request, const uint32_t* words, uint32_t count);
// A reply of any length (recordings of a day).
void SendReplyBytes(Session& s, const TransferCmdHeader& request, const uint8_t* payload, uint32_t len);
// true when the sender was seen outside a frame on two checks in a row.
bool __p2p_wait_concurr_idle(Session& s);
// The video frame and send buffers, allocated once per session.
bool EnsureVideoBuffers(Session& s);
// The audio send buffer, allocated once per session and cleared for a new
// stream. The caller holds the session's audio lock, then its lock.
bool PrepareAudioBuffer(Session& s);
// The command thread of one session (thread).
void __p2p_sessions_proc(Session* sp);

// transfer_commands.cpp: one command frame carried out.
void __p2p_session_cmd_parse(Session& s, const TransferCmdHeader& h, const uint8_t* payload);

// transfer_talk.cpp.
int __p2p_session_trans_speaker_stop(Session* s);
void TalkStart(Session& s, const TransferCmdHeader& h, uint32_t word0);
void __p2p_sessions_speaker_task();

// transfer_detect.cpp.
void DetectPass();
void __p2p_session_detech();

// transfer_listen.cpp.
void __p2p_mqtt_listen_sessions();

// transfer_pb_ops.cpp.
extern const PbSessionOps kPbOps;

}  // namespace transfer_internal
