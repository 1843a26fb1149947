// SDP building, parsing and negotiation. Every received value is copied only
// when it fits its field; a longer one fails the parse (the session then
// fails) instead of being cut or overflowing.
#include "rtc/orvi_p2p_sdp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

namespace {

// add_audio_codec starts from a copy of this entry, so a codec added without a name keeps this
// entry's name, clock and channel values.
const orvi_p2p_sdp_audio_codec default_audio_rtpmaps[] = {{"PCMU", 0, 0, 8000, 1}};

// Copies text into a field of size bytes; false when it does not fit.
bool copy_field(char* field, size_t size, const char* text, size_t len) {
  // One byte must stay free for the terminator, so a 33-byte field holds at most 32 characters.
  if (len >= size) return false;
  memcpy(field, text, len);
  field[len] = '\0';
  return true;
}

bool copy_text(char* field, size_t size, const char* text) {
  // A null text is copied as an empty string, which fits any field of at least one byte.
  return copy_field(field, size, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

// Appends formatted text; remembers when the buffer ran out.
struct Writer {
  char* buf;
  size_t size;
  size_t used;
  bool full;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (full) return;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf + used, size - used, fmt, args);
    va_end(args);
    // vsnprintf returns the length it needed. A value at or above the remaining space means the
    // text was cut, so full is set and every later add does nothing. Overflow is then checked once
    // at the end of build.
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      full = true;
      return;
    }
    used += static_cast<size_t>(n);
  }
};

const char* setup_name(uint32_t role) {
  if (role == ORVI_P2P_SDP_SETUP_ACTIVE) return "active";
  if (role == ORVI_P2P_SDP_SETUP_PASSIVE) return "passive";
  // Any role other than active or passive, including the zero left by a cleared struct, is written
  // as actpass.
  return "actpass";
}

void transport_block(Writer* w, const orvi_p2p_sdp* sdp) {
  w->add("c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:%s\r\na=ice-pwd:%s\r\na=ice-options:trickle\r\n",
         sdp->ice_ufrag, sdp->ice_pwd);
}

// " n1 n2 ..." of every codec's number (offer) or of the negotiated one.
template <typename Codec, typename Number>
void number_list(char* out, size_t size, const Codec* codecs, uint32_t count, bool offer, const Codec& chosen,
                 Number number) {
  out[0] = '\0';
  size_t n = 0;
  // In an answer, only the chosen codec's number is listed, whatever the codec count.
  if (!offer) {
    snprintf(out, size, " %d", number(chosen));
    return;
  }
  // Each number gets a leading space, so the result can be appended directly after the protocol on
  // the m= line.
  for (uint32_t i = 0; i < count && n < size; ++i)
    n += static_cast<size_t>(snprintf(out + n, size - n, " %d", number(codecs[i])));
}

// The lines every RTP section carries after its m= line.
void rtp_section_head(Writer* w, const orvi_p2p_sdp* sdp, const char* kind, const char* numbers, const char* mid,
                      uint32_t direction, const char* track_id) {
  w->add("m=%s 9 %s%s\r\n", kind, "UDP/TLS/RTP/SAVPF", numbers);
  transport_block(w, sdp);
  w->add("a=fingerprint:%s\r\na=setup:%s\r\n", sdp->fingerprint, setup_name(sdp->setup));
  w->add("a=mid:%s\r\n", mid);
  w->add("a=%s\r\n", orvi_p2p_sdp_direction_name(direction));
  w->add("a=msid:%s %s\r\n", sdp->stream_id, track_id);
  w->add("a=rtcp-mux\r\n");
}

void h264_lines(Writer* w, const orvi_p2p_sdp_video_codec* c, const char* profile) {
  w->add("a=rtpmap:%d %s/%u\r\n", c->pt, c->name, c->clock);
  w->add("a=rtcp-fb:%d ccm fir\r\n", c->pt);
  w->add("a=rtcp-fb:%d nack\r\n", c->pt);
  w->add("a=rtcp-fb:%d nack pli\r\n", c->pt);
  w->add("a=fmtp:%d level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=%s\r\n", c->pt, profile);
}

void video_section(Writer* w, const orvi_p2p_sdp* sdp, const char* mid, bool offer) {
  char pts[256];
  number_list(pts, sizeof(pts), sdp->video.codecs, sdp->video.codec_count, offer, sdp->video.codec,
              [](const orvi_p2p_sdp_video_codec& c) { return c.pt; });
  // In an answer with a negotiated rtx type, that type follows the codec's own type, for example "
  // 102 103".
  if (!offer && sdp->video.rtx_pt != -1) {
    size_t n = strlen(pts);
    snprintf(pts + n, sizeof(pts) - n, " %d", sdp->video.rtx_pt);
  }
  rtp_section_head(w, sdp, "video", pts, mid, sdp->video.direction, sdp->video.track_id);
  // rtx_mode is switched on only by negotiate, when the remote offered a matching rtx codec; init
  // leaves it off.
  bool rtx_on = sdp->video.rtx_mode == ORVI_P2P_SDP_RTX_ON;
  // An offer lists every non-rtx codec first and then the rtx entries, each with apt naming its
  // primary payload type.
  if (offer) {
    for (uint32_t i = 0; i < sdp->video.codec_count; ++i) {
      const orvi_p2p_sdp_video_codec* c = &sdp->video.codecs[i];
      if (strcmp(c->name, "rtx") != 0) h264_lines(w, c, c->fmtp);
    }
    for (uint32_t i = 0; i < sdp->video.codec_count; ++i) {
      const orvi_p2p_sdp_video_codec* c = &sdp->video.codecs[i];
      if (strcmp(c->name, "rtx") == 0) w->add("a=rtpmap:%d rtx/%u\r\na=fmtp:%d apt=%d\r\n", c->pt, c->clock, c->pt, c->apt);
    }
  } else {
    // In an answer, the chosen codec is written with the fmtp that negotiate kept for this side.
    h264_lines(w, &sdp->video.codec, sdp->video.codec.fmtp);
    if (rtx_on)
      w->add("a=rtpmap:%d rtx/%u\r\na=fmtp:%d apt=%d\r\n", sdp->video.rtx_pt, sdp->video.rtx_clock, sdp->video.rtx_pt,
             sdp->video.codec.pt);
  }
  // With rtx on, an FID group pairs the primary and rtx SSRCs, and each SSRC gets its own cname
  // line.
  if (rtx_on)
    w->add("a=ssrc-group:FID %u %u\r\na=ssrc:%u cname:%s\r\na=ssrc:%u cname:%s\r\n", sdp->video.codec.ssrc,
           sdp->video.rtx_ssrc, sdp->video.codec.ssrc, sdp->cname, sdp->video.rtx_ssrc, sdp->cname);
  else
    w->add("a=ssrc:%u cname:%s\r\n", sdp->video.codec.ssrc, sdp->cname);
}

void audio_section(Writer* w, const orvi_p2p_sdp* sdp, const char* mid, bool offer) {
  char pts[128];
  number_list(pts, sizeof(pts), sdp->audio.codecs, sdp->audio.codec_count, offer, sdp->audio.codec,
              [](const orvi_p2p_sdp_audio_codec& c) { return c.pt; });
  rtp_section_head(w, sdp, "audio", pts, mid, sdp->audio.direction, sdp->audio.track_id);
  if (offer) {
    for (uint32_t i = 0; i < sdp->audio.codec_count; ++i)
      w->add("a=rtpmap:%d %s/%u\r\n", sdp->audio.codecs[i].pt, sdp->audio.codecs[i].name, sdp->audio.codecs[i].clock);
  } else {
    w->add("a=rtpmap:%d %s/%u\r\n", sdp->audio.codec.pt, sdp->audio.codec.name, sdp->audio.codec.clock);
  }
  w->add("a=ssrc:%u cname:%s\r\n", sdp->audio.codec.ssrc, sdp->cname);
}

void data_section(Writer* w, const orvi_p2p_sdp* sdp, const char* mid, bool offer) {
  char numbers[128];
  number_list(numbers, sizeof(numbers), sdp->data.codecs, sdp->data.codec_count, offer, sdp->data.codec,
              [](const orvi_p2p_sdp_data_codec& c) { return c.number; });
  // The data section uses the protocol word "orvi" and the data codec numbers in place of RTP
  // payload types.
  w->add("m=%s 9 %s%s\r\n", "application", "orvi", numbers);
  transport_block(w, sdp);
  w->add("a=aes-key:%s\r\n", sdp->aes_key);
  w->add("a=mid:%s\r\n", mid);
  if (offer) {
    for (uint32_t i = 0; i < sdp->data.codec_count; ++i)
      w->add("a=rtpmap:%d %s %u\r\n", sdp->data.codecs[i].number, sdp->data.codecs[i].name,
             sdp->data.codecs[i].channels);
  } else {
    w->add("a=rtpmap:%d %s %u\r\n", sdp->data.codec.number, sdp->data.codec.name, sdp->data.codec.channels);
  }
  // The data section announces the audio codec's SSRC, since the data codecs carry none of their
  // own.
  w->add("a=ssrc:%u cname:%s\r\n", sdp->audio.codec.ssrc, sdp->cname);
}

}  // namespace

const char* orvi_p2p_sdp_direction_name(uint32_t direction) {
  static const char* const kNames[] = {"none", "sendonly", "recvonly", "sendrecv"};
  // Any direction above 3 is written as "none".
  return direction <= 3 ? kNames[direction] : "none";
}

int orvi_p2p_sdp_init(orvi_p2p_sdp* sdp, const char* stream_id, const char* cname, const char* fingerprint,
                      const char* ice_ufrag, const char* ice_pwd, uint32_t setup) {
  // Zeroing leaves every codec list, media list and candidate list empty.
  memset(sdp, 0, sizeof(*sdp));
  sdp->version = 1;
  // Any value that does not fit fails the whole init, but the fields copied before it stay set.
  if (!copy_text(sdp->stream_id, sizeof(sdp->stream_id), stream_id) ||
      !copy_text(sdp->cname, sizeof(sdp->cname), cname) ||
      !copy_text(sdp->fingerprint, sizeof(sdp->fingerprint), fingerprint) ||
      !copy_text(sdp->ice_ufrag, sizeof(sdp->ice_ufrag), ice_ufrag) ||
      !copy_text(sdp->ice_pwd, sizeof(sdp->ice_pwd), ice_pwd)) {
    P2P_LOGE("sdp init: a value does not fit its field\n");
    return -1;
  }
  sdp->setup = setup;
  orvi_p2p_random_string(sdp->audio.track_id, 33);
  orvi_p2p_random_string(sdp->video.track_id, 33);
  sdp->audio.direction = ORVI_P2P_SDP_DIR_SENDRECV;
  sdp->video.direction = ORVI_P2P_SDP_DIR_SENDONLY;
  sdp->video.rtx_mode = ORVI_P2P_SDP_RTX_OFF;
  // -1 marks "not chosen yet" for payload types and rtx types. video_section, for example, writes
  // rtx only when rtx_pt is not -1.
  sdp->audio.rtx_pt = -1;
  sdp->video.rtx_pt = -1;
  sdp->audio.codec.pt = -1;
  sdp->video.codec.pt = -1;
  sdp->video.codec.apt = -1;
  sdp->data.codec.number = -1;
  return 0;
}

int orvi_p2p_sdp_add_media(orvi_p2p_sdp* sdp, const char* mid, const char* kind) {
  // The media array has a fixed size. A mid or kind that does not fit also fails, and the count
  // then stays unchanged.
  if (sdp->media_count >= ORVI_P2P_SDP_MAX_MEDIA) return -1;
  orvi_p2p_sdp_media* m = &sdp->media[sdp->media_count];
  if (!copy_text(m->mid, sizeof(m->mid), mid) || !copy_text(m->kind, sizeof(m->kind), kind)) return -1;
  sdp->media_count++;
  return 0;
}

void orvi_p2p_sdp_set_media_kind(orvi_p2p_sdp* sdp, const char* mid, const char* kind) {
  for (uint32_t i = 0; i < sdp->media_count; ++i)
    if (strcmp(sdp->media[i].mid, mid) == 0) copy_text(sdp->media[i].kind, sizeof(sdp->media[i].kind), kind);
}

int orvi_p2p_sdp_add_audio_codec(orvi_p2p_sdp* sdp, const char* name, int pt, uint32_t ssrc, uint32_t clock,
                                 uint32_t channels) {
  // Only payload type 0 is accepted; any other pt fails without changing anything.
  if (pt != 0 || sdp->audio.codec_count >= ORVI_P2P_SDP_MAX_AUDIO_CODECS) return -1;
  orvi_p2p_sdp_audio_codec c = default_audio_rtpmaps[0];
  // With a null name, the clock and channels arguments are ignored and the default entry's values
  // stay.
  if (name != nullptr) {
    if (!copy_text(c.name, sizeof(c.name), name)) return -1;
    c.clock = clock;
    c.channels = channels;
  }
  c.pt = pt;
  c.ssrc = ssrc;
  sdp->audio.codecs[sdp->audio.codec_count++] = c;
  // The local audio SSRC is the one of the first codec.
  if (sdp->audio.codec.ssrc == 0) sdp->audio.codec.ssrc = ssrc;
  return 0;
}

int orvi_p2p_sdp_add_video_codec(orvi_p2p_sdp* sdp, const char* name, int pt, uint32_t ssrc, uint32_t clock,
                                 const char* fmtp) {
  if (sdp->video.codec_count >= ORVI_P2P_SDP_MAX_VIDEO_CODECS) return -1;
  orvi_p2p_sdp_video_codec c;
  memset(&c, 0, sizeof(c));
  if (!copy_text(c.name, sizeof(c.name), name) || !copy_text(c.fmtp, sizeof(c.fmtp), fmtp)) return -1;
  c.pt = pt;
  c.apt = -1;
  c.ssrc = ssrc;
  c.clock = clock;
  sdp->video.codecs[sdp->video.codec_count++] = c;
  // The first video codec added provides the local video SSRC.
  if (sdp->video.codec.ssrc == 0) sdp->video.codec.ssrc = ssrc;
  return 0;
}

int orvi_p2p_sdp_add_rtx_codec(orvi_p2p_sdp* sdp, int pt, int apt, uint32_t ssrc, uint32_t clock) {
  if (sdp->video.codec_count >= ORVI_P2P_SDP_MAX_VIDEO_CODECS) return -1;
  orvi_p2p_sdp_video_codec c;
  memset(&c, 0, sizeof(c));
  // rtx entries are recognized only by the name "rtx". They never set codec.ssrc; negotiate takes
  // rtx_ssrc from them.
  strcpy(c.name, "rtx");
  c.pt = pt;
  c.apt = apt;
  c.ssrc = ssrc;
  c.clock = clock;
  sdp->video.codecs[sdp->video.codec_count++] = c;
  return 0;
}

int orvi_p2p_sdp_add_data_codec(orvi_p2p_sdp* sdp, const char* name, int number, uint32_t channels) {
  if (sdp->data.codec_count >= ORVI_P2P_SDP_MAX_DATA_CODECS) return -1;
  orvi_p2p_sdp_data_codec c;
  memset(&c, 0, sizeof(c));
  if (!copy_text(c.name, sizeof(c.name), name)) return -1;
  c.number = number;
  c.channels = channels;
  sdp->data.codecs[sdp->data.codec_count++] = c;
  return 0;
}

int orvi_p2p_sdp_add_candidate(orvi_p2p_sdp* sdp, const char* text) {
  // A candidate that is already listed returns 0 without being re-added or re-timed.
  for (uint32_t i = 0; i < sdp->candidate_count; ++i)
    if (strcmp(sdp->candidates[i].text, text) == 0) return 0;
  if (sdp->candidate_count >= ORVI_P2P_SDP_MAX_CANDIDATES) {
    P2P_LOGW("sdp: candidate list full, dropped\n");
    return -1;
  }
  orvi_p2p_sdp_candidate* c = &sdp->candidates[sdp->candidate_count];
  if (!copy_text(c->text, sizeof(c->text), text)) {
    P2P_LOGW("sdp: candidate of %u characters refused\n", static_cast<unsigned>(strlen(text)));
    return -1;
  }
  c->added_ms = orvi_p2p_time_ms();
  sdp->candidate_count++;
  return 0;
}

int orvi_p2p_sdp_set_aes_key(orvi_p2p_sdp* sdp, const uint8_t* key, size_t len) {
  // Keys over 23 bytes are refused before encoding; otherwise the result is hex_encode's own
  // return value.
  if (len > 23) return -1;
  return orvi_p2p_hex_encode(sdp->aes_key, sizeof(sdp->aes_key), key, len, 0);
}

int orvi_p2p_sdp_get_aes_key(const orvi_p2p_sdp* sdp, uint8_t* key, size_t* len) {
  size_t digits = strlen(sdp->aes_key);
  // Fails on an odd digit count, on more than 23 bytes, or on more bytes than the caller's *len.
  // For example, 32 digits need *len of at least 16, and *len is then set to 16.
  if (digits % 2 != 0 || digits / 2 > 23 || digits / 2 > *len) return -1;
  for (size_t i = 0; i < digits / 2; ++i)
    key[i] = static_cast<uint8_t>(orvi_p2p_hex_value(sdp->aes_key[2 * i]) << 4 |
                                  orvi_p2p_hex_value(sdp->aes_key[2 * i + 1]));
  *len = digits / 2;
  return 0;
}

int orvi_p2p_sdp_set_fingerprint(orvi_p2p_sdp* sdp, const char* fingerprint) {
  return copy_text(sdp->fingerprint, sizeof(sdp->fingerprint), fingerprint) ? 0 : -1;
}

int orvi_p2p_sdp_build(const orvi_p2p_sdp* sdp, const char* type, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return -1;
  // Any type other than "offer" builds an answer.
  bool offer = strcmp(type, "offer") == 0;
  Writer w = {buf, size, 0, false};
  // The BUNDLE line lists every mid in media order, each with a leading space.
  char bundle[ORVI_P2P_SDP_MAX_MEDIA * 66 + 1] = "";
  size_t n = 0;
  for (uint32_t i = 0; i < sdp->media_count; ++i)
    n += static_cast<size_t>(snprintf(bundle + n, sizeof(bundle) - n, " %s", sdp->media[i].mid));
  // The current time serves as the session id in the o= line.
  w.add("v=0\r\no=- %lu 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE%s\r\na=msid-semantic: WMS %s\r\n",
        static_cast<unsigned long>(time(nullptr)), bundle, sdp->stream_id);
  for (uint32_t i = 0; i < sdp->media_count; ++i) {
    const orvi_p2p_sdp_media* m = &sdp->media[i];
    // A media entry whose kind is none of the three names, including an empty kind, produces no
    // section.
    if (strcmp(m->kind, "video") == 0) video_section(&w, sdp, m->mid, offer);
    else if (strcmp(m->kind, "orvi") == 0) data_section(&w, sdp, m->mid, offer);
    else if (strcmp(m->kind, "audio") == 0) audio_section(&w, sdp, m->mid, offer);
  }
  // Overflow is checked once, after all writes. On failure, buf may already hold partial text.
  if (w.full) {
    P2P_LOGE("sdp build: %s does not fit %u bytes\n", type, static_cast<unsigned>(size));
    return -1;
  }
  // The returned length excludes the terminator that vsnprintf wrote.
  return static_cast<int>(w.used);
}

namespace {

// One line's words, bounded: a word that does not fit fails the parse.
struct Words {
  // Up to 40 words of at most 255 characters each. Words beyond the 40th are dropped silently;
  // too_long is set only when one word is longer than 255 characters.
  char word[40][256];
  int count;
  bool too_long;
};

void split_words(const char* line, size_t len, Words* out) {
  out->count = 0;
  out->too_long = false;
  size_t i = 0;
  while (i < len && out->count < 40) {
    while (i < len && line[i] == ' ') ++i;
    size_t start = i;
    while (i < len && line[i] != ' ') ++i;
    if (i == start) break;
    if (!copy_field(out->word[out->count], sizeof(out->word[0]), line + start, i - start)) {
      out->too_long = true;
      return;
    }
    out->count++;
  }
}

bool starts(const char* line, size_t len, const char* prefix) {
  size_t n = strlen(prefix);
  // The length is checked first, so memcmp never reads past len, since line is not terminated
  // there.
  return len >= n && memcmp(line, prefix, n) == 0;
}

bool parse_number(const char* text, long min, long max, long* out) {
  if (text[0] == '\0') return false;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // end must reach the terminator, so "12a" fails. Values outside min..max fail too, and *out is
  // left unchanged on any failure.
  if (*end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool parse_u32(const char* text, uint32_t* out) {
  if (text[0] == '\0') return false;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

orvi_p2p_sdp_video_codec* find_video(orvi_p2p_sdp* sdp, int pt) {
  for (uint32_t i = 0; i < sdp->video.codec_count; ++i)
    if (sdp->video.codecs[i].pt == pt) return &sdp->video.codecs[i];
  return nullptr;
}

orvi_p2p_sdp_audio_codec* find_audio(orvi_p2p_sdp* sdp, int pt) {
  for (uint32_t i = 0; i < sdp->audio.codec_count; ++i)
    if (sdp->audio.codecs[i].pt == pt) return &sdp->audio.codecs[i];
  return nullptr;
}

bool is_hex32(const char* text, size_t len) {
  if (len != 32) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

const char* kind_name(char section) {
  if (section == 'a') return "audio";
  if (section == 'v') return "video";
  // The 'd' section maps to "orvi", the kind that build turns into the data section.
  if (section == 'd') return "orvi";
  return "";
}

// Parses one line of the remote SDP; false refuses the whole SDP.
bool parse_line(orvi_p2p_sdp* sdp, const char* line, size_t len, char* section) {
  Words w;
  if (starts(line, len, "m=")) {
    split_words(line + 2, len - 2, &w);
    // A short m= line is skipped without changing the current section, so the attributes after it
    // still apply to the previous section.
    if (w.too_long || w.count < 3) return !w.too_long;
    if (strcmp(w.word[0], "audio") == 0) {
      *section = 'a';
      for (int i = 3; i < w.count; ++i) {
        long pt;
        // Only PCMU is spoken: other payload types are left out.
        if (!parse_number(w.word[i], 0, 127, &pt) || pt != 0 || find_audio(sdp, 0) != nullptr) continue;
        // The default PCMU entry is added once at most, since find_audio skips a second 0 in the
        // list.
        orvi_p2p_sdp_add_audio_codec(sdp, nullptr, 0, 0, 0, 0);
      }
    } else if (strcmp(w.word[0], "video") == 0) {
      *section = 'v';
      for (int i = 3; i < w.count; ++i) {
        long pt;
        if (!parse_number(w.word[i], 0, 127, &pt)) continue;
        // Video codecs start with an empty name and fmtp; a later rtpmap line fills the name and
        // clock.
        if (orvi_p2p_sdp_add_video_codec(sdp, "", static_cast<int>(pt), 0, 0, "") != 0)
          P2P_LOGW("sdp: video codec list full, pt %ld left out\n", pt);
      }
    } else if (strcmp(w.word[0], "application") == 0) {
      *section = 'd';
      for (int i = 3; i < w.count; ++i) {
        long number;
        if (!parse_number(w.word[i], 0, 65535, &number)) continue;
        orvi_p2p_sdp_add_data_codec(sdp, "", static_cast<int>(number), 0);
      }
    } else {
      *section = 0;
    }
    return true;
  }
  if (starts(line, len, "a=msid-semantic:")) {
    split_words(line + 16, len - 16, &w);
    if (w.too_long) return false;
    // The WMS id replaces stream_id, and later a=msid lines must match it before a track id is
    // taken.
    if (w.count >= 2 && strcmp(w.word[0], "WMS") == 0)
      return copy_text(sdp->stream_id, sizeof(sdp->stream_id), w.word[1]);
    return true;
  }
  if (starts(line, len, "a=msid:")) {
    split_words(line + 7, len - 7, &w);
    if (w.too_long) return false;
    if (w.count >= 2 && strcmp(w.word[0], sdp->stream_id) == 0) {
      if (*section == 'a') return copy_text(sdp->audio.track_id, sizeof(sdp->audio.track_id), w.word[1]);
      if (*section == 'v') return copy_text(sdp->video.track_id, sizeof(sdp->video.track_id), w.word[1]);
    }
    return true;
  }
  if (starts(line, len, "a=group:BUNDLE")) {
    split_words(line + 14, len - 14, &w);
    if (w.too_long) return false;
    // Every BUNDLE mid is added with an empty kind, which a later a=mid line fills in. A full
    // media list refuses the SDP.
    for (int i = 0; i < w.count; ++i)
      if (orvi_p2p_sdp_add_media(sdp, w.word[i], "") != 0) return false;
    return true;
  }
  if (starts(line, len, "a=rtpmap:")) {
    split_words(line + 9, len - 9, &w);
    if (w.too_long) return false;
    if (w.count < 2) return true;
    long pt;
    if (!parse_number(w.word[0], 0, 127, &pt)) return true;
    char* name = w.word[1];
    // "H264/90000" gives the name H264 and rate 90000; "opus/48000/2" also gives 2 channels. An
    // unreadable rate becomes 0 and an unreadable channel count becomes 1.
    char* slash = strchr(name, '/');
    uint32_t rate = 0, channels = 1;
    if (slash != nullptr) {
      *slash = '\0';
      char* second = strchr(slash + 1, '/');
      if (second != nullptr) {
        *second = '\0';
        if (!parse_u32(second + 1, &channels)) channels = 1;
      }
      if (!parse_u32(slash + 1, &rate)) rate = 0;
    }
    // rtpmap only updates codecs already created from the m= line. A payload type not listed there
    // is ignored, and for audio only type 0 can exist.
    if (*section == 'a') {
      orvi_p2p_sdp_audio_codec* c = find_audio(sdp, static_cast<int>(pt));
      if (c != nullptr) {
        if (!copy_text(c->name, sizeof(c->name), name)) return false;
        c->clock = rate;
        c->channels = channels;
        P2P_LOGD("update audio codec: pt = %d, codec = %s, %u, %u\n", c->pt, c->name, c->clock, c->channels);
      }
    } else if (*section == 'v') {
      orvi_p2p_sdp_video_codec* c = find_video(sdp, static_cast<int>(pt));
      if (c != nullptr) {
        if (!copy_text(c->name, sizeof(c->name), name)) return false;
        c->clock = rate;
        P2P_LOGD("update video codec: pt = %d, codec = %s, %u\n", c->pt, c->name, c->clock);
      }
    } else if (*section != 'd') {
      P2P_LOGW("got invalid rtpmap, m = %c\n", *section != 0 ? *section : '-');
    }
    return true;
  }
  if (starts(line, len, "a=fmtp:")) {
    split_words(line + 7, len - 7, &w);
    if (w.too_long) return false;
    long pt, apt;
    // Only an "apt=" second word counts: "a=fmtp:97 apt=96" sets codec 97's apt to 96. Other fmtp
    // lines leave the parsed codecs' fmtp empty.
    if (w.count >= 2 && starts(w.word[1], strlen(w.word[1]), "apt=") && parse_number(w.word[0], 0, 127, &pt) &&
        parse_number(w.word[1] + 4, 0, 127, &apt)) {
      orvi_p2p_sdp_video_codec* c = find_video(sdp, static_cast<int>(pt));
      if (c != nullptr) c->apt = static_cast<int>(apt);
    }
    return true;
  }
  if (starts(line, len, "a=ssrc-group:FID")) {
    split_words(line + 16, len - 16, &w);
    if (w.too_long) return false;
    uint32_t a, b;
    // The first SSRC becomes the primary and the second the rtx one, replacing any values set
    // earlier in the same section.
    if (w.count >= 2 && parse_u32(w.word[0], &a) && parse_u32(w.word[1], &b)) {
      if (*section == 'a') {
        sdp->audio.codec.ssrc = a;
        sdp->audio.rtx_ssrc = b;
      } else if (*section == 'v') {
        sdp->video.codec.ssrc = a;
        sdp->video.rtx_ssrc = b;
      }
    }
    return true;
  }
  if (starts(line, len, "a=ssrc:")) {
    split_words(line + 7, len - 7, &w);
    if (w.too_long) return false;
    uint32_t n;
    if (w.count < 1 || !parse_u32(w.word[0], &n)) return true;
    // Without an FID group, the first SSRC seen is the primary and the first different one becomes
    // rtx. Every cname overwrites sdp->cname, so the last one wins.
    if (*section == 'a') {
      if (sdp->audio.codec.ssrc == 0) sdp->audio.codec.ssrc = n;
      else if (sdp->audio.codec.ssrc != n && sdp->audio.rtx_ssrc == 0) sdp->audio.rtx_ssrc = n;
    } else if (*section == 'v') {
      if (sdp->video.codec.ssrc == 0) sdp->video.codec.ssrc = n;
      else if (sdp->video.codec.ssrc != n && sdp->video.rtx_ssrc == 0) sdp->video.rtx_ssrc = n;
    }
    if (w.count >= 2 && starts(w.word[1], strlen(w.word[1]), "cname:"))
      return copy_text(sdp->cname, sizeof(sdp->cname), w.word[1] + 6);
    return true;
  }
  if (starts(line, len, "a=mid:")) {
    split_words(line + 6, len - 6, &w);
    if (w.too_long) return false;
    if (w.count < 1) return true;
    bool listed = false;
    // A mid already listed through BUNDLE is not added twice. Its kind comes from the current
    // section, and an unknown section gives an empty kind.
    for (uint32_t i = 0; i < sdp->media_count; ++i) listed = listed || strcmp(sdp->media[i].mid, w.word[0]) == 0;
    if (!listed && orvi_p2p_sdp_add_media(sdp, w.word[0], "") != 0) return false;
    orvi_p2p_sdp_set_media_kind(sdp, w.word[0], kind_name(*section));
    return true;
  }
  // ufrag, pwd and fingerprint take the whole rest of the line, spaces included; a value that does
  // not fit refuses the SDP.
  if (starts(line, len, "a=ice-ufrag:")) return copy_field(sdp->ice_ufrag, sizeof(sdp->ice_ufrag), line + 12, len - 12);
  if (starts(line, len, "a=ice-pwd:")) return copy_field(sdp->ice_pwd, sizeof(sdp->ice_pwd), line + 10, len - 10);
  if (starts(line, len, "a=fingerprint:"))
    return copy_field(sdp->fingerprint, sizeof(sdp->fingerprint), line + 14, len - 14);
  if (starts(line, len, "a=aes-key:")) {
    // The data channels' key: exactly 16 bytes as 32 hex digits.
    if (!is_hex32(line + 10, len - 10)) {
      P2P_LOGE("sdp: a=aes-key: is not 32 hex digits (%u characters)\n", static_cast<unsigned>(len - 10));
      return false;
    }
    return copy_field(sdp->aes_key, sizeof(sdp->aes_key), line + 10, len - 10);
  }
  if (starts(line, len, "a=candidate:")) {
    char text[512];
    // A candidate that does not fit is skipped without refusing the SDP. The stored text keeps the
    // "a=candidate:" prefix, and a full list is ignored here.
    if (len >= sizeof(text)) {
      P2P_LOGW("sdp: candidate of %u characters refused\n", static_cast<unsigned>(len));
      return true;
    }
    memcpy(text, line, len);
    text[len] = '\0';
    orvi_p2p_sdp_add_candidate(sdp, text);
    return true;
  }
  return true;
}

}  // namespace

int orvi_p2p_sdp_parse(orvi_p2p_sdp* remote, const char* text) {
  if (remote == nullptr || text == nullptr) return -1;
  // Values are added to whatever remote already holds; nothing is cleared first. section carries
  // the current m= kind from line to line.
  char section = 0;
  const char* p = text;
  while (*p != '\0') {
    const char* end = p;
    while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
    if (end > p && !parse_line(remote, p, static_cast<size_t>(end - p), &section)) {
      // At most 40 characters of the refused line are logged.
      P2P_LOGE("sdp parse: refused line %.*s\n", static_cast<int>(end - p > 40 ? 40 : end - p), p);
      return -1;
    }
    p = end;
    while (*p == '\r' || *p == '\n') ++p;
  }
  return 0;
}

int orvi_p2p_sdp_negotiate(orvi_p2p_sdp* local, orvi_p2p_sdp* remote, const char* received_type) {
  // On a received offer, local takes the remote's key and media list. After an answer, local keeps
  // its own media, and a full media list fails with the entries added so far kept.
  if (strcmp(received_type, "offer") == 0) {
    memcpy(local->aes_key, remote->aes_key, sizeof(local->aes_key));
    for (uint32_t i = 0; i < remote->media_count; ++i)
      if (orvi_p2p_sdp_add_media(local, remote->media[i].mid, remote->media[i].kind) != 0) return -1;
  }
  // Audio: the first local codec that the remote lists too.
  bool audio_done = false;
  // Local list order sets the preference. A match needs the same name (first 32 characters), clock
  // and channel count.
  for (uint32_t i = 0; i < local->audio.codec_count && !audio_done; ++i) {
    const orvi_p2p_sdp_audio_codec* l = &local->audio.codecs[i];
    for (uint32_t k = 0; k < remote->audio.codec_count; ++k) {
      const orvi_p2p_sdp_audio_codec* r = &remote->audio.codecs[k];
      if (strncmp(l->name, r->name, 32) == 0 && l->clock == r->clock && l->channels == r->channels) {
        // Both sides get the remote entry's payload type and name, but each keeps its own SSRC.
        uint32_t local_ssrc = local->audio.codec.ssrc;
        uint32_t remote_ssrc = remote->audio.codec.ssrc;
        local->audio.codec = *r;
        local->audio.codec.ssrc = local_ssrc;
        remote->audio.codec = *r;
        remote->audio.codec.ssrc = remote_ssrc;
        audio_done = true;
        break;
      }
    }
  }
  // Video: the first local codec whose name and clock the remote lists.
  bool video_done = false;
  for (uint32_t i = 0; i < local->video.codec_count && !video_done; ++i) {
    const orvi_p2p_sdp_video_codec* l = &local->video.codecs[i];
    // rtx entries are never chosen as the primary video codec.
    if (strcmp(l->name, "rtx") == 0) continue;
    for (uint32_t k = 0; k < remote->video.codec_count; ++k) {
      const orvi_p2p_sdp_video_codec* r = &remote->video.codecs[k];
      if (strncmp(l->name, r->name, 32) == 0 && l->clock == r->clock) {
        uint32_t local_ssrc = local->video.codec.ssrc;
        uint32_t remote_ssrc = remote->video.codec.ssrc;
        char local_fmtp[65];
        // Each side keeps its own fmtp: local from the matched local codec, remote from whatever
        // its codec.fmtp held before.
        memcpy(local_fmtp, l->fmtp, sizeof(local_fmtp));
        char remote_fmtp[65];
        memcpy(remote_fmtp, remote->video.codec.fmtp, sizeof(remote_fmtp));
        local->video.codec = *r;
        local->video.codec.ssrc = local_ssrc;
        memcpy(local->video.codec.fmtp, local_fmtp, sizeof(local_fmtp));
        remote->video.codec = *r;
        remote->video.codec.ssrc = remote_ssrc;
        memcpy(remote->video.codec.fmtp, remote_fmtp, sizeof(remote_fmtp));
        // rtx is reset before the search, so it stays -1 when the remote lists no matching rtx.
        local->video.rtx_pt = -1;
        remote->video.rtx_pt = -1;
        video_done = true;
        break;
      }
    }
  }
  if (video_done) {
    for (uint32_t k = 0; k < remote->video.codec_count; ++k) {
      const orvi_p2p_sdp_video_codec* r = &remote->video.codecs[k];
      // rtx is switched on only for a remote rtx whose apt equals the chosen payload type;
      // otherwise rtx_mode keeps its earlier value.
      if (strcmp(r->name, "rtx") == 0 && r->apt == remote->video.codec.pt) {
        remote->video.rtx_mode = ORVI_P2P_SDP_RTX_ON;
        remote->video.rtx_pt = r->pt;
        remote->video.rtx_clock = r->clock;
        break;
      }
    }
    // Local mirrors the remote's rtx type and mode, but takes the rtx SSRC and clock from its
    // first own rtx entry.
    local->video.rtx_pt = remote->video.rtx_pt;
    local->video.rtx_mode = remote->video.rtx_mode;
    for (uint32_t i = 0; i < local->video.codec_count; ++i) {
      const orvi_p2p_sdp_video_codec* l = &local->video.codecs[i];
      if (strcmp(l->name, "rtx") == 0) {
        local->video.rtx_ssrc = l->ssrc;
        local->video.rtx_clock = l->clock;
        break;
      }
    }
  }
  // Both sides get the same fixed data codec, whatever either side listed.
  orvi_p2p_sdp_data_codec data = {"AES/KCP", 6001, 3};
  local->data.codec = data;
  remote->data.codec = data;
  return 0;
}
