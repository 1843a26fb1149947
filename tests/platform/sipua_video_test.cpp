// Video in calls of our SIP layer: a codec module's format parameters in the
// SDP, the peer's parameters handed to the decoder, and encoded packets from a
// video source carried over RTP to the peer's decoder whole.
#include <string.h>

#include <map>

#include "SipuaDepacketize.h"
#include "SipuaStack.h"

// A source whose frames the test pushes; each frame holds one Annex B buffer
// in data[0] and its length in size.w, as the door station's source does.
struct vidsrc_st {
  // Frame handler and argument from the stack; the test calls them directly to push a frame.
  vidsrc_frame_h* frameh;
  void* arg;
};
struct videnc_state {
  // Packet handler, its argument and the packet size from the latest encoder update; Encode passes
  // all three to the packetizer.
  videnc_packet_h* pkth;
  void* arg;
  size_t pktsize;
};
struct viddec_state {
  // Holds the decoder's latest format parameters. Because this is a std::string, the placement new
  // and explicit destructor below are needed on mem_zalloc memory.
  std::string fmtp;
};

namespace {
// State shared with the module callbacks; the callbacks change it only through
// current_stack->Notify.
SipuaStack* current_stack;
std::vector<vidsrc_st*> sources;
std::vector<std::string> decoder_fmtps;
std::vector<Payload> decoded;

// Takes the freed source out of sources, which lets the test see that the sources went away with
// the calls.
void SourceDestructor(void* data) {
  vidsrc_st* st = static_cast<vidsrc_st*>(data);
  current_stack->Notify([st] {
    for (auto it = sources.begin(); it != sources.end(); ++it) {
      if (*it == st) {
        sources.erase(it);
        break;
      }
    }
  });
}

int SourceAlloc(vidsrc_st** stp, const struct vidsrc* vs, struct vidsrc_prm* prm, const struct vidsz* size,
                const char* fmt, const char* device, vidsrc_frame_h* frameh, vidsrc_error_h* errh, void* arg) {
  (void)vs, (void)prm, (void)size, (void)fmt, (void)device, (void)errh;
  // The memory is zeroed and has SourceDestructor attached, so releasing the source runs it.
  vidsrc_st* st = static_cast<vidsrc_st*>(mem_zalloc(sizeof(*st), SourceDestructor));
  st->frameh = frameh;
  st->arg = arg;
  current_stack->Notify([st] { sources.push_back(st); });
  *stp = st;
  return 0;
}

int EncoderUpdate(videnc_state** vesp, const struct vidcodec* vc, struct videnc_param* prm, const char* fmtp,
                  videnc_packet_h* pkth, void* arg) {
  (void)vc, (void)fmtp;
  // The state is allocated on the first update only; later updates just refresh the handler,
  // argument and packet size.
  if (*vesp == nullptr) *vesp = static_cast<videnc_state*>(mem_zalloc(sizeof(videnc_state), nullptr));
  (*vesp)->pkth = pkth;
  (*vesp)->arg = arg;
  (*vesp)->pktsize = prm->pktsize;
  return 0;
}

int Encode(videnc_state* ves, bool update, const struct vidframe* frame, uint64_t timestamp) {
  (void)update;
  // frame->data[0] holds an Annex B buffer of size.w bytes. The microsecond timestamp is converted
  // to the 90 kHz clock, and the units go straight to the stack's packet handler.
  return h264_packetize(video_calc_rtp_timestamp(timestamp), frame->data[0], frame->size.w, ves->pktsize, ves->pkth,
                        ves->arg);
}

void DecoderDestructor(void* data) { static_cast<viddec_state*>(data)->~viddec_state(); }

int DecoderUpdate(viddec_state** vdsp, const struct vidcodec* vc, const char* fmtp) {
  (void)vc;
  if (*vdsp == nullptr) {
    *vdsp = static_cast<viddec_state*>(mem_zalloc(sizeof(viddec_state), DecoderDestructor));
    // mem_zalloc returns raw memory, so the std::string member is constructed in place here and
    // destroyed by DecoderDestructor.
    new (*vdsp) viddec_state();
  }
  (*vdsp)->fmtp = fmtp != nullptr ? fmtp : "";
  std::string text = (*vdsp)->fmtp;
  // A copy goes to Notify, so the recorded text does not depend on the decoder state staying
  // alive.
  current_stack->Notify([text] { decoder_fmtps.push_back(text); });
  return 0;
}

int Decode(viddec_state* vds, struct vidframe* frame, bool* intra, bool marker, uint16_t seq, struct mbuf* mb) {
  (void)vds, (void)frame, (void)intra, (void)seq;
  // Records the packet's unread bytes with its marker; no RTP timestamp is available here, so it
  // is left 0.
  Payload payload{marker, 0, std::vector<uint8_t>(mbuf_buf(mb), mbuf_buf(mb) + mbuf_get_left(mb))};
  current_stack->Notify([payload] { decoded.push_back(payload); });
  return 0;
}

int FmtpEncode(struct mbuf* mb, const struct sdp_format* fmt, bool offer, void* arg) {
  (void)offer;
  const struct vidcodec* vc = static_cast<const struct vidcodec*>(arg);
  // The fmtp line carries the codec's variant plus a fixed profile-level-id, which is exactly what
  // the other side's decoder should receive.
  return mbuf_printf(mb, "a=fmtp:%s %s;profile-level-id=42e01f\r\n", fmt->id, vc->variant);
}

bool FmtpCompare(const char* lfmtp, const char* rfmtp, void* arg) {
  (void)lfmtp;
  const struct vidcodec* vc = static_cast<const struct vidcodec*>(arg);
  // The peer's format matches only when its fmtp contains the variant string.
  return rfmtp != nullptr && strstr(rfmtp, vc->variant) != nullptr;
}

const struct vidsrc kSource = {"testsrc", SourceAlloc};
// Its variant packetization-mode=1 is both sent in the fmtp and required from the peer.
const struct vidcodec kH264 = {
    "H264", "packetization-mode=1", nullptr, EncoderUpdate, Encode, DecoderUpdate, Decode, FmtpEncode, FmtpCompare,
    nullptr};

void SetupStack() {
  vidsrc_register(&kSource);
  vidcodec_register(&kH264);
  snprintf(sipua_config()->video_source[0], 64, "testsrc");
  // Selects the test source and a 500-byte packet size, so the key frame below must be fragmented.
  sipua_config()->video_pktsize = 500;
}

std::vector<uint8_t> Frame(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> out;
  for (const auto& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}
}  // namespace

TEST(SipuaVideo, EncodedPacketsReachThePeersDecoderWhole) {
  sources.clear();
  decoder_fmtps.clear();
  decoded.clear();
  SipuaStack stack(SetupStack);
  current_stack = &stack;
  ASSERT_EQ(stack.init_err(), 0);
  struct ua* caller = nullptr;
  struct ua* callee = nullptr;
  struct call* out = stack.Do([&] {
    EXPECT_EQ(ua_alloc(&caller, "<sip:alice@127.0.0.1>;regint=0"), 0);
    EXPECT_EQ(ua_alloc(&callee, "<sip:bob@127.0.0.1>;regint=0;answerdelay=1"), 0);
    struct call* call = nullptr;
    EXPECT_EQ(ua_connect(caller, &call, "sip:bob@127.0.0.1"), 0);
    return call;
  });
  ASSERT_GE(stack.WaitEvent(caller, UA_EVENT_CALL_ESTABLISHED), 0);
  ASSERT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_ESTABLISHED), 0);
  EXPECT_STREQ(stack.Do([&] { return call_video_codec(out); }), "H264");
  // Both decoders got the other side's format parameters from its fmtp line.
  ASSERT_TRUE(stack.WaitFor([] { return decoder_fmtps.size() == 2 && sources.size() == 2; }));
  for (const std::string& fmtp : decoder_fmtps) EXPECT_EQ(fmtp, "packetization-mode=1;profile-level-id=42e01f");

  // One key frame pushed into the caller's source (the first one made).
  std::vector<std::vector<uint8_t>> nals = {{0x67, 0x42, 0xe0, 0x1f, 1, 2}, {0x68, 0xce, 0x3c, 0x80}};
  std::vector<uint8_t> slice = {0x65};
  // The slice is 1801 bytes. With 500-byte packets its 1800 body bytes go into FU-A pieces of 498,
  // 498, 498 and 306, hence four fragments and six payloads.
  for (int i = 0; i < 1800; ++i) slice.push_back(static_cast<uint8_t>(i * 13 + 1));
  nals.push_back(slice);
  std::vector<uint8_t> buffer = Frame(nals);
  struct vidframe frame = {};
  frame.data[0] = buffer.data();
  frame.size.w = static_cast<unsigned>(buffer.size());
  vidsrc_st* source = nullptr;
  // The predicate always returns true; the call only serves to read sources.front() through
  // WaitFor, like the other reads of shared state.
  stack.WaitFor([&] {
    source = sources.front();
    return true;
  });
  // Encode turns the 40000-microsecond timestamp into RTP timestamp 3600.
  source->frameh(&frame, 40000, source->arg);

  // SPS, PPS and the slice in 4 fragments of at most 500 bytes.
  ASSERT_TRUE(stack.WaitFor([] { return decoded.size() >= 6; }));
  std::vector<Payload> got;
  // Takes a copy of decoded through WaitFor in the same way.
  stack.WaitFor([&] {
    got = decoded;
    return true;
  });
  EXPECT_EQ(got.size(), 6u);
  EXPECT_TRUE(got.back().marker);
  for (const Payload& p : got) EXPECT_LE(p.bytes.size(), 500u);
  EXPECT_EQ(DepacketizeH264(got), nals);

  stack.Do([&] {
    ua_hangup(caller, out, 0, nullptr);
    return 0;
  });
  EXPECT_GE(stack.WaitEvent(callee, UA_EVENT_CALL_CLOSED), 0);
  // The sources went with the calls.
  EXPECT_TRUE(stack.WaitFor([] { return sources.empty(); }));
  // current_stack is cleared once the stack has stopped, so it holds no pointer to the destroyed
  // stack.
  stack.Stop();
  current_stack = nullptr;
}
