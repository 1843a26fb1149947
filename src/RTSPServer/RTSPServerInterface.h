// The door station's RTSP service: the one RTSP server of the process on TCP
// port 554, the public sessions "01/main" and "01/sub" and the three
// sessions of each bound call button, the frames pushed into them from the
// media pipeline, the talk-back of the talking monitor, and the client
// counts that the device code reads to know whether video is watched.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace rtsp {
class RtspServer;
}

constexpr uint16_t kRtspPort = 554;

// Starts RTPClientListenThread (once, from the start-up); the thread
// creation's result.
int RTSPServerStart();
// Ends the thread, closes the server's socket and every client and forgets
// the sessions; the next RTSPServerStart starts the service as the first.
void RTSPServerStop();
// Every session made again (a configuration, codec or address change); 0.
int RTSPReloadStreams();
// The Main, Sub and Third sessions of a bound bind entry (0 to 3).
void RTSPAddBindStreams(int index);
void RTSPRemoveBindStreams(int index);
// "01/main" and "01/sub", made again.
void RTSPAddDefaultStreams();
// The public credential set from the user settings.
void RTSPSetAuthInfo();
// "01/main" for a non-zero argument, "01/sub" for zero.
const char* RTSPGetStreamSuffix(int main_stream);

// Client counts: of the per-button sessions, of one bind entry (0 above 3),
// and of every session.
uint32_t RTSPGetBindClientCount();
uint32_t RTSPGetBindSlotClientCount(int index);
uint32_t RTSPGetTotalClientCount();

// One NAL unit (without start code) of the main, sub or third stream, with
// the encoder type it was made with (2 H.264, 3 H.265; the stream pump's
// label); the server copies what it keeps. A session of the other codec
// refuses it: while a codec change rebuilds the encoders and then the
// sessions, units of both codecs are under way.
void RTSPPushMainVideoFrame(int codec, const uint8_t* data, size_t length);
void RTSPPushSubVideoFrame(int codec, const uint8_t* data, size_t length);
void RTSPPushThirdVideoFrame(int codec, const uint8_t* data, size_t length);
// One captured frame of 8 kHz 16-bit mono PCM (length in bytes).
void RTSPPushAudioFrame(const void* pcm, size_t length);

// A session's client count changed: kept in the counter it reports to, and
// printed unless the caller prints it its own way (the service's streams
// print it once a period, with a count of those held back).
void RTSPSessionNotifyCallback(uint32_t* counter, const char* url, uint32_t clients, bool print = true);
// 1 when bind entry `entry` gets microphone audio in this state.
int RTSPAudioGoesToEntry(int media_status, int current_ring, int call_ring, int entry);
// A talk-back frame of the talking monitor (kind 0: 640 bytes of PCM, kind
// 'a': AAC with ADTS) to the loudspeaker.
void RTSPTalkbackToSpeaker(uint8_t kind, const uint8_t* payload, uint32_t size);

// The server once it listens, else empty.
std::shared_ptr<rtsp::RtspServer> RTSPGetServer();
// Tests: where talk-back goes instead of the loudspeaker (null restores it).
using RTSPTalkbackOutput = void (*)(uint8_t kind, const uint8_t* payload, uint32_t size);
void RTSPSetTalkbackOutputForTest(RTSPTalkbackOutput output);
