// The audio stream of a call: the "audio" media line, G.711 over RTP from the
// configured source, decoding for the player and the receive hook, and DTMF
// as RFC 4733 telephone events or in-band tones.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {
// Payload type that our SDP offers for telephone events. kTelevPtNumber is the same value as an
// integer, used to match received packets.
constexpr char kTelevPt[] = "101";
constexpr int kTelevPtNumber = 101;
// Size of tx_buf. PacketSamples must stay within it: for example, 8000 Hz mono at 20 ms gives 160
// samples.
constexpr size_t kMaxPacketSamples = 1600;  // 100 ms at 16 kHz
// Capacity of the ring of decoded samples waiting for the player: one second at 8 kHz.
constexpr size_t kPlayoutSamples = 8000;    // received audio kept for the player
// Limit on the samples decoded from one RTP packet. A longer payload is cut to this length.
constexpr size_t kMaxReceivedSamples = 4096;
// Hook shared by all streams in the process, set by audio_set_recv_hook.
audio_recv_h* recv_hook;
// Process-wide switch that audio_start reads. A stream takes the value current at its last
// audio_start.
bool inband_enabled = true;
}  // namespace

// Audio state of one call. Fields are touched by the main thread, the source's thread and the
// player's thread; the locks below guard the shared parts.
struct audio {
  struct call* call;
  struct sdp_media* sdp;
  struct rtp_sock* rtp;
  struct telev* telev;
  struct dtmf_detector* detector;
  bool started;
  bool rtcp_started;
  // Set by audio_start only when the switch is on and the peer offered no telephone events. It
  // turns on tone detection for received audio.
  bool inband;
  // RTP and RTCP addresses found by NAT traversal. Once set, they take the place of the SDP's
  // remote addresses.
  struct media_nat_path nat;
  // Packet duration in milliseconds from the configuration, also advertised in the SDP ptime
  // attribute.
  uint32_t ptime;
  const struct aucodec* rx_codec;

  // Transmit side: used by the source's thread under tx_lock.
  pthread_mutex_t tx_lock;
  // Codec chosen by audio_start. While it is null, SourceRead drops every frame.
  const struct aucodec* enc;
  int tx_pt;
  int tx_telev_pt;  // -1 when the peer takes no telephone events
  // Peer address to send to. It stays unset (AF_UNSPEC) until audio_start, and nothing is sent
  // while it is unset.
  struct sa raddr;
  // RTP time stamp. It starts at a random value and advances by samples per channel for each
  // packet.
  uint32_t tx_ts;
  // Start stamp of the telephone event being sent. It is repeated on every packet of that event.
  uint32_t tx_ts_tel;
  // Requests the marker bit on the first audio packet only.
  bool tx_first;
  bool format_warned;
  int16_t tx_buf[kMaxPacketSamples];
  // Number of samples in tx_buf waiting to fill a packet.
  size_t tx_fill;
  struct ausrc_st* src;

  // Receive side: decoded samples wait here for the player's thread.
  pthread_mutex_t play_lock;
  int16_t play_buf[kPlayoutSamples];
  // Index of the oldest waiting sample in play_buf. play_count is the number of samples waiting,
  // from 0 to kPlayoutSamples.
  size_t play_head;
  size_t play_count;
  struct auplay_st* play;
};

namespace {
// The source and player are released first so that their threads stop calling SourceRead and
// PlayerWrite before the socket, event state and mutexes go.
void AudioDestructor(void* data) {
  struct audio* a = static_cast<struct audio*>(data);
  // Sources and players run threads that call back into the stream.
  mem_deref(a->src);
  mem_deref(a->play);
  mem_deref(a->rtp);
  mem_deref(a->telev);
  mem_deref(a->detector);
  pthread_mutex_destroy(&a->tx_lock);
  pthread_mutex_destroy(&a->play_lock);
}

size_t PacketSamples(const struct audio* a) {
  // For example, 8000 Hz, 1 channel and 20 ms give 8000 * 1 * 20 / 1000 = 160 samples.
  return static_cast<size_t>(a->enc->srate) * a->enc->ch * a->ptime / 1000;
}

// One packet of tx_buf (or a telephone event in its place); under tx_lock.
void SendPacket(struct audio* a, size_t samples) {
  // kRtpPresz bytes are reserved in front of the payload for the RTP header.
  struct mbuf* mb = mbuf_alloc(kRtpPresz + samples + 16);
  if (mb == nullptr) return;
  mb->pos = mb->end = kRtpPresz;
  // The stamp counts per channel: a stereo packet of 320 samples advances it by 160.
  uint32_t step = static_cast<uint32_t>(samples / a->enc->ch);
  if (a->tx_telev_pt >= 0) {
    bool marker = false;
    // While telev_poll yields an event payload, that payload is sent in this period instead of the
    // audio. The samples in tx_buf for this period are dropped.
    if (telev_poll(a->telev, &marker, mb) == 0 && mb->end > kRtpPresz) {
      // All packets of one event carry the time stamp of its start.
      if (marker) a->tx_ts_tel = a->tx_ts;
      mb->pos = kRtpPresz;
      rtp_send(a->rtp, &a->raddr, false, marker, static_cast<uint8_t>(a->tx_telev_pt), a->tx_ts_tel, mb);
      // The audio stamp still advances, so audio after the event keeps its timing.
      a->tx_ts += step;
      mem_deref(mb);
      return;
    }
    // Nothing to send for events: the buffer is reset so the audio payload starts at the header
    // offset.
    mb->pos = mb->end = kRtpPresz;
  }
  // The encoder writes one byte per sample, which is why the payload ends at kRtpPresz + samples.
  a->enc->encode(mb->buf + kRtpPresz, a->tx_buf, samples);
  mb->end = kRtpPresz + samples;
  rtp_send(a->rtp, &a->raddr, false, a->tx_first, static_cast<uint8_t>(a->tx_pt), a->tx_ts, mb);
  a->tx_first = false;
  a->tx_ts += step;
  mem_deref(mb);
}

// Frames of the audio source, on its thread.
void SourceRead(struct auframe* af, void* arg) {
  struct audio* a = static_cast<struct audio*>(arg);
  if (af == nullptr || af->sampv == nullptr) return;
  // Runs on the source's thread. The lock is needed because audio_start and audio_send_digit
  // change the transmit fields from other threads.
  pthread_mutex_lock(&a->tx_lock);
  // Frames are dropped until audio_start has chosen a codec and a peer address.
  if (a->enc == nullptr || !sa_isset(&a->raddr, SA_ALL)) {
    pthread_mutex_unlock(&a->tx_lock);
    return;
  }
  // Frames are never resampled. A frame in another format is dropped, and the warning is printed
  // once per stream.
  if (af->srate != a->enc->srate || af->ch != a->enc->ch) {
    if (!a->format_warned) {
      core_print("audio: source gives %u Hz %u ch, %s needs %u Hz %u ch: dropped\n", af->srate, af->ch, a->enc->name,
                 a->enc->srate, a->enc->ch);
      a->format_warned = true;
    }
    pthread_mutex_unlock(&a->tx_lock);
    return;
  }
  size_t packet = PacketSamples(a);
  const int16_t* p = af->sampv;
  size_t left = af->sampc;
  // Frames are split across packets. With 160-sample packets and tx_fill at 100, a 160-sample
  // frame sends one packet after 60 samples and leaves 100 waiting.
  while (left > 0) {
    size_t take = packet - a->tx_fill;
    if (take > left) take = left;
    memcpy(a->tx_buf + a->tx_fill, p, take * sizeof(int16_t));
    a->tx_fill += take;
    p += take;
    left -= take;
    if (a->tx_fill == packet) {
      SendPacket(a, packet);
      a->tx_fill = 0;
    }
  }
  pthread_mutex_unlock(&a->tx_lock);
}

void SourceError(int err, const char* text, void* arg) {
  (void)arg;
  core_print("audio: source error: %s (%m)\n", text != nullptr ? text : "", err);
}

// The player asks for samples, on its thread.
void PlayerWrite(struct auframe* af, void* arg) {
  // Copies the waiting samples oldest first. When fewer are queued than requested, the rest of the
  // frame is silence, written after the lock is released since only the player's frame is touched.
  struct audio* a = static_cast<struct audio*>(arg);
  if (af == nullptr || af->sampv == nullptr) return;
  pthread_mutex_lock(&a->play_lock);
  size_t n = 0;
  for (; n < af->sampc && a->play_count > 0; ++n) {
    af->sampv[n] = a->play_buf[a->play_head];
    a->play_head = (a->play_head + 1) % kPlayoutSamples;
    --a->play_count;
  }
  pthread_mutex_unlock(&a->play_lock);
  for (; n < af->sampc; ++n) af->sampv[n] = 0;
}

// Called from RtpReceive when a player exists, on the receive path. It shares play_lock with
// PlayerWrite.
void QueueForPlayer(struct audio* a, const int16_t* samples, size_t count) {
  pthread_mutex_lock(&a->play_lock);
  for (size_t n = 0; n < count; ++n) {
    // When the ring is full, the oldest sample is dropped, so the ring always holds the most
    // recent kPlayoutSamples samples.
    if (a->play_count == kPlayoutSamples) {
      // Nobody plays: the oldest samples go.
      a->play_head = (a->play_head + 1) % kPlayoutSamples;
      --a->play_count;
    }
    // The write position wraps around: with head 7990 and count 20, the sample goes to index 10.
    a->play_buf[(a->play_head + a->play_count) % kPlayoutSamples] = samples[n];
    ++a->play_count;
  }
  pthread_mutex_unlock(&a->play_lock);
}

// Keys may spell a door code: the log shows that a key came, not which.
void ReportKey(struct audio* a, char key, bool end) {
  core_print("received in-band DTMF event: '***' (end=%d)\n", end ? 1 : 0);
  // The call gets the real key, marked as coming from the media.
  call_dtmf(a->call, key, end, CALL_DTMF_MEDIA);
}

void DetectorKey(char key, bool end, void* arg) { ReportKey(static_cast<struct audio*>(arg), key, end); }

// Maps a received payload type to a decoder by comparing it with each codec's static pt string
// read as a number. The first match wins, whatever the SDP negotiated.
const struct aucodec* CodecOfPayloadType(uint8_t pt) {
  for (struct le* le = list_head(aucodec_list()); le != nullptr; le = le->next) {
    const struct aucodec* ac = static_cast<const struct aucodec*>(le->data);
    if (atoi(ac->pt) == pt) return ac;
  }
  return nullptr;
}

void RtpReceive(const struct sa* src, const struct rtp_header* hdr, struct mbuf* mb, void* arg) {
  (void)src;
  struct audio* a = static_cast<struct audio*>(arg);
  // Telephone events are recognised either by our offered type or by the type the peer announced.
  // A packet that telev_recv rejects is dropped, and an event code with no digit (key <= 0) is not
  // reported.
  if (hdr->pt == kTelevPtNumber || static_cast<int>(hdr->pt) == a->tx_telev_pt) {
    int event = 0;
    bool end = false;
    if (telev_recv(a->telev, mb, &event, &end) != 0) return;
    int key = telev_code2digit(event);
    if (key > 0) ReportKey(a, static_cast<char>(key), end);
    return;
  }
  const struct aucodec* ac = CodecOfPayloadType(hdr->pt);
  if (ac == nullptr) return;
  // At one byte per sample, the payload length is the sample count. It is capped to the stack
  // buffer.
  size_t count = mbuf_get_left(mb);
  if (count > kMaxReceivedSamples) count = kMaxReceivedSamples;
  int16_t samples[kMaxReceivedSamples];
  ac->decode(samples, mbuf_buf(mb), count);
  // The hook sees every decoded packet at the codec's rate, even when no player is open.
  if (recv_hook != nullptr) recv_hook(a->call, samples, count, ac->srate);
  if (a->play != nullptr) QueueForPlayer(a, samples, count);
  // Last: a key may make the application hang the call up.
  if (a->inband && a->detector != nullptr) dtmf_detector_feed(a->detector, samples, count);
}

// RTCP packets are accepted and ignored.
void RtcpReceive(const struct sa* src, struct rtcp_msg* msg, void* arg) {
  (void)src;
  (void)msg;
  (void)arg;
}

// The first format the peer takes that we can send, telephone events aside.
const struct sdp_format* ChooseFormat(const struct audio* a, const struct aucodec** codec) {
  // Walks the peer's formats in the peer's order. It skips formats not marked sup and the
  // telephone-event format, and treats a channel count of 0 as mono.
  for (struct le* le = list_head(sdp_media_format_lst(a->sdp, false)); le != nullptr; le = le->next) {
    const struct sdp_format* fmt = static_cast<const struct sdp_format*>(le->data);
    if (!fmt->sup || str_casecmp(fmt->name, telev_rtpfmt) == 0) continue;
    const struct aucodec* ac = aucodec_find(fmt->name, fmt->srate, fmt->ch != 0 ? fmt->ch : 1);
    if (ac != nullptr) {
      *codec = ac;
      return fmt;
    }
  }
  return nullptr;
}

void OpenDevices(struct audio* a) {
  const struct sipua_config* config = sipua_config();
  const struct ausrc* as = ausrc_find(config->audio_source[0]);
  // Both devices are opened with the encoder's rate, channels and ptime, the format SourceRead
  // requires.
  struct ausrc_prm src_prm = {a->enc->srate, a->enc->ch, a->ptime};
  int err =
      as != nullptr ? as->alloch(&a->src, as, &src_prm, config->audio_source[1], SourceRead, SourceError, a) : ENOENT;
  if (err != 0) core_print("audio: no audio source \"%s\" (%m): sending nothing\n", config->audio_source[0], err);
  const struct auplay* ap = auplay_find(config->audio_player[0]);
  struct auplay_prm play_prm = {a->enc->srate, a->enc->ch, a->ptime};
  err = ap != nullptr ? ap->alloch(&a->play, ap, &play_prm, config->audio_player[1], PlayerWrite, a) : ENOENT;
  if (err != 0) core_print("audio: no audio player \"%s\" (%m)\n", config->audio_player[0], err);
}
}  // namespace

// Opens RTP on laddr and adds the audio media line with ptime, one format per registered codec in
// aucodec_list order, then telephone events for keys 0–15. Any failure releases the half-built
// stream.
int audio_alloc(struct audio** ap, struct call* call, struct sdp_session* sdp, const struct sa* laddr) {
  struct audio* a = static_cast<struct audio*>(mem_zalloc(sizeof(*a), AudioDestructor));
  if (a == nullptr) return ENOMEM;
  // The mutexes are set up first because the destructor destroys them, even after an early
  // failure.
  pthread_mutex_init(&a->tx_lock, nullptr);
  pthread_mutex_init(&a->play_lock, nullptr);
  a->call = call;
  a->ptime = sipua_config()->audio_ptime;
  a->tx_telev_pt = -1;
  a->tx_first = true;
  // An unset address keeps SourceRead from sending before audio_start.
  sa_init(&a->raddr, AF_UNSPEC);
  int err = rtp_open(&a->rtp, laddr, RtpReceive, RtcpReceive, a);
  if (err == 0) err = sdp_media_add(&a->sdp, sdp, sdp_media_audio, sa_port(rtp_local(a->rtp)), sdp_proto_rtpavp);
  if (err == 0) err = sdp_media_set_lattr(a->sdp, true, sdp_attr_ptime, "%u", a->ptime);
  for (struct le* le = list_head(aucodec_list()); err == 0 && le != nullptr; le = le->next) {
    const struct aucodec* ac = static_cast<const struct aucodec*>(le->data);
    err = sdp_format_add(nullptr, a->sdp, false, ac->pt, ac->name, ac->srate, ac->ch, nullptr, nullptr,
                         const_cast<struct aucodec*>(ac), false, nullptr);
  }
  if (err == 0) {
    err = sdp_format_add(nullptr, a->sdp, false, kTelevPt, telev_rtpfmt, TELEV_SRATE, 1, nullptr, nullptr, nullptr,
                         false, "0-15");
  }
  if (err == 0) err = telev_alloc(&a->telev, a->ptime);
  // The detector always runs at 8000 Hz, whatever the codec's rate.
  if (err == 0) err = dtmf_detector_alloc(&a->detector, 8000, DetectorKey, a);
  if (err == 0) a->tx_ts = rand_u32();
  if (err != 0) {
    mem_deref(a);
    return err;
  }
  *ap = a;
  return 0;
}

// May run several times, after each answer or re-offer. With a remote port of 0 it does nothing
// and returns 0. The transmit fields change under tx_lock, while RTCP and the devices are started
// only once.
int audio_start(struct audio* a) {
  if (a == nullptr || sdp_media_rport(a->sdp) == 0) return 0;
  const struct aucodec* ac = nullptr;
  const struct sdp_format* fmt = ChooseFormat(a, &ac);
  if (fmt == nullptr) {
    core_print("audio: no common audio codec\n");
    return ENOENT;
  }
  const struct sdp_format* tel = sdp_media_rformat(a->sdp, telev_rtpfmt);
  pthread_mutex_lock(&a->tx_lock);
  // Used only to decide whether to log the encoder choice.
  bool changed = a->enc != ac;
  a->enc = ac;
  a->tx_pt = fmt->pt;
  a->tx_telev_pt = tel != nullptr ? tel->pt : -1;
  sa_cpy(&a->raddr, a->nat.set ? &a->nat.rtp : sdp_media_raddr(a->sdp));
  // Any partial packet in tx_buf is discarded, because the codec or packet size may have changed.
  a->tx_fill = 0;
  pthread_mutex_unlock(&a->tx_lock);
  a->rx_codec = ac;
  a->inband = inband_enabled && tel == nullptr;
  if (!a->rtcp_started) {
    struct sa rtcp;
    sdp_media_raddr_rtcp(a->sdp, &rtcp);
    rtcp_start(a->rtp, "sipua", a->nat.set ? &a->nat.rtcp : &rtcp);
    a->rtcp_started = true;
  }
  if (changed) core_print("audio: Set audio encoder: %s %uHz %uch\n", ac->name, ac->srate, ac->ch);
  // The devices are opened on the first start only, so they keep the format of the first codec
  // chosen.
  if (!a->started) {
    a->started = true;
    OpenDevices(a);
  }
  return 0;
}

// Queues the start and end of the event under tx_lock; SourceRead then sends its packets in place
// of audio. Returns EINVAL for a key telev cannot code and ENOTSUP when the peer takes no
// telephone events.
int audio_send_digit(struct audio* a, char key) {
  int code = telev_digit2code(key);
  if (code < 0) return EINVAL;
  pthread_mutex_lock(&a->tx_lock);
  int err = a->tx_telev_pt >= 0 ? telev_send(a->telev, code, false) : ENOTSUP;
  if (err == 0) err = telev_send(a->telev, code, true);
  pthread_mutex_unlock(&a->tx_lock);
  if (err == 0) core_print("audio: send DTMF digit: '***'\n");
  return err;
}

struct rtp_sock* audio_rtp(const struct audio* a) { return a->rtp; }
struct sdp_media* audio_sdp(const struct audio* a) { return a->sdp; }

void audio_nat_path(const struct sa* rtp, const struct sa* rtcp, void* arg) {
  struct audio* a = static_cast<struct audio*>(arg);
  // Passes the stream's lock, send address, started flag and socket so that a path found after
  // start can be applied to a running stream.
  media_nat_path_apply(&a->nat, rtp, rtcp, a->started, &a->tx_lock, &a->raddr, a->rtp);
}

// Returns "" until a codec has been chosen.
const char* audio_codec_name(const struct audio* a) { return a != nullptr && a->enc != nullptr ? a->enc->name : ""; }

void audio_set_recv_hook(audio_recv_h* hook) { recv_hook = hook; }
// Takes effect at the next audio_start of each stream.
void audio_set_inband_dtmf(bool enable) { inband_enabled = enable; }
