// The door station's P2P events and media control: the event table, the
// viewer count that ends the view, the talk take-over and the
// talk-back audio that reaches the loudspeaker.
#include "orvi/cloud/OrviP2p.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../device/AudioTestSupport.h"
#include "../device/BoardFixture.h"
#include "../device/TimerEventRace.h"
#include "Common/Global.h"
#include "Common/TimeTask.h"
#include "Media/Audio.h"
#include "Peripheral/LedControl.h"
#include "orvi_ipc_sdk/stream_storage/stream_playback.h"
#include "orvi_ipc_sdk/transfer/transfer.h"

namespace {

struct P2pBoard : BoardFixture {
  P2pBoard() {
    GlobalStateResetForTest();
    Orvi_P2pResetForTest();
  }
  ~P2pBoard() {
    AudioUnInit();
    Orvi_P2pResetForTest();
    GlobalStateResetForTest();
  }
};

int Event(int event, uint32_t w0 = 0, uint32_t w1 = 0) {
  uint32_t args[4] = {w0, w1, 0, 0};
  return __ORVI_APP_p2p_event_cb(event, args);
}

bool AllLit() {
  for (int led = 0; led < 4; ++led)
    if (LED_GetState(led) != 1) return false;
  return true;
}

TEST(OrviP2p, ClarityAndQueriesFollowTheEventTable) {
  P2pBoard board;
  EXPECT_EQ(Event(4, 1), 0);
  EXPECT_EQ(Event(4, 2), 0);  // not a clarity: ignored
  uint32_t query[4] = {9, 9, 9, 9};
  EXPECT_EQ(__ORVI_APP_p2p_event_cb(5, query), 0);
  EXPECT_EQ(query[0], 1u);
  uint32_t device[4] = {0, 0, 0, 0};
  EXPECT_EQ(__ORVI_APP_p2p_event_cb(18, device), 0);
  EXPECT_EQ(device[1], 7u);
  // The month and day queries are answered from the card's recordings
  // (names are UTC here: no zone offset), in the transfer module's words.
  board.root.WriteFile("/mnt/sdcard/DVR/20261213/100000_100030.mp4", "");
  board.root.WriteFile("/mnt/sdcard/DVR/20261213/090000_090010.mp4", "");
  uint32_t month[4] = {0, 2026, 12, 0};
  EXPECT_EQ(__ORVI_APP_p2p_event_cb(8, month), 0);
  EXPECT_EQ(month[3], 1u << 13);
  TransferDayQuery day{{0, 2026, 12, 13}, nullptr};
  EXPECT_EQ(__ORVI_APP_p2p_event_cb(9, &day), 0);
  ASSERT_NE(day.answer, nullptr);
  const uint32_t nine = 1797152400u;  // 2026-12-13 09:00:00 UTC
  const std::vector<uint32_t> expected = {2, 0, nine, nine + 10, 0, nine + 3600, nine + 3630};
  EXPECT_EQ(std::vector<uint32_t>(day.answer, day.answer + 7), expected);
  free(day.answer);
  TransferDayQuery none{{0, 2026, 12, 14}, nullptr};
  EXPECT_EQ(__ORVI_APP_p2p_event_cb(9, &none), 0);
  ASSERT_NE(none.answer, nullptr);
  EXPECT_EQ(none.answer[0], 0u);
  free(none.answer);
  EXPECT_EQ(Event(55), 0);  // unknown events change nothing
  EXPECT_EQ(Orvi_P2pViewerCount(), 0);
}

// The door's start record for the transfer module: the app's video is taken
// and dropped, talk-back comes as mu-law at 8000 Hz, mono.
TEST(OrviP2p, StartRecordOfTheDoor) {
  TransferInitInfo info;
  Orvi_FillTransferInitInfo(&info, 6);
  EXPECT_EQ(info.recv_video_cb, &__ORVI_APP_p2p_noop_cb);
  EXPECT_EQ(info.recv_audio_cb, &__ORVI_APP_rev_audio_cb);
  EXPECT_EQ(info.event_cb, &__ORVI_APP_p2p_event_cb);
  EXPECT_EQ(info.talk_codec, 105u);
  EXPECT_EQ(info.talk_sample, 8000u);
  EXPECT_EQ(info.talk_databits, 16u);
  EXPECT_EQ(info.talk_channel, 0u);
  EXPECT_EQ(info.live_mode, 0u);
  EXPECT_EQ(info.max_clients, 6u);
}

// Playback mute, unmute and stop also reach the SDK's card playback of the
// same index.
TEST(OrviP2p, PlaybackMuteUnmuteAndStopReachTheCardPlayback) {
  P2pBoard board;
  ASSERT_EQ(0, orvi_ipc_ss_pb_start(3, nullptr, nullptr, nullptr));
  struct Case {
    int event;
    int muted;
  } cases[] = {{13, 1}, {14, 0}, {13, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(Event(c.event, 3), 0);
    EXPECT_EQ(c.muted, orvi_ipc_ss_pb_muted(3)) << c.event;
  }
  EXPECT_EQ(0, orvi_ipc_ss_pb_muted(2));
  EXPECT_EQ(Event(15, 3), 0);
  EXPECT_EQ(-2, orvi_ipc_ss_pb_set_status(3, 1));  // the session is free again
  orvi_ipc_ss_pb_stop(3);
}

TEST(OrviP2p, TheViewEndsWithTheLastViewerNotTheLastSession) {
  P2pBoard board;
  SetMediaStatus(RING);
  Event(0, 0);
  Event(0, 1);
  EXPECT_EQ(Orvi_P2pViewerCount(), 2);
  EXPECT_TRUE(AllLit());
  // One of two viewers leaves: lights and status stay.
  Event(1, 0);
  EXPECT_EQ(GetMediaStatus(), RING);
  EXPECT_TRUE(AllLit());
  // The last one leaves, though its session stays connected.
  Event(1, 1);
  EXPECT_EQ(Orvi_P2pViewerCount(), 0);
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  for (int led = 0; led < 4; ++led) EXPECT_EQ(LED_GetState(led), 0) << led;
  // A stop without a viewer does not go below zero.
  Event(1, 0);
  EXPECT_EQ(Orvi_P2pViewerCount(), 0);
}

TEST(OrviP2p, SpeakerDuringAMonitorTalkDoesNotTakeTheCallOver) {
  P2pBoard board;
  SetMediaStatus(TALKING_MONITOR);
  Event(0, 0);
  Event(16, 1);
  EXPECT_EQ(GetMediaStatus(), TALKING_MONITOR);
  Event(17, 0);
  EXPECT_EQ(GetMediaStatus(), TALKING_MONITOR);
}

// The app's talk starts and ends as one step with the view's auto-close and
// the ring's timeout, whose ends set the door idle: a talk that begins as
// the ring times out is not set idle under it, and its end never sets the
// door back to viewing over the idle state an auto-close just set.
TEST(OrviP2p, TheAppsTalkWaitsForAViewOrRingThatEndsNow) {
  const struct {
    const char* what;
    int status_before;
    int timer;
    int event;
    int status_after;
    TimerAfterCall after;
  } cases[] = {
      {"talk as the ring times out", RING, TIMER_TAKEOFF, 16, TALKING_CLOUD, TimerAfterCall::kStopped},
      {"talk as the view closes", MONITOR, TIMER_AUTO_CLOSE_VIDEO, 16, TALKING_CLOUD, TimerAfterCall::kStopped},
      {"talk's end", TALKING_CLOUD, TIMER_AUTO_CLOSE_VIDEO, 17, MONITOR, TimerAfterCall::kAsItWas},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    P2pBoard board;
    SetMediaStatus(c.status_before);
    std::function<bool()> acted;
    if (c.after == TimerAfterCall::kAsItWas) acted = [&] { return GetMediaStatus() == c.status_after; };
    EXPECT_TRUE(WaitsForTheTimersEvent(c.timer, [&] { Event(c.event, 0); }, c.after, acted));
    EXPECT_EQ(GetMediaStatus(), c.status_after);
    StopTimeTask(c.timer);
    SetMediaStatus(NORMAL);
  }
}

TEST(OrviP2p, TalkBackIsDecodedMuLawInPiecesOnlyWhileTalkingToTheCloud) {
  P2pBoard board;
  ASSERT_EQ(AudioInit(), 0);
  std::vector<uint8_t> mulaw(3000, 0x00);  // loud samples: mu-law 0x00 is -32124
  TransferAudioFrame frame{105, 8000, 16, 0, mulaw.data(), static_cast<uint32_t>(mulaw.size()), 0};
  __ORVI_APP_rev_audio_cb(0, &frame);  // not talking: dropped
  ASSERT_TRUE(SpeakerDrained());
  EXPECT_EQ(ReadSpeaker(board.root).samples.size(), 0u);
  SetMediaStatus(TALKING_CLOUD);
  TransferAudioFrame alaw = frame;
  alaw.codec = 106;
  __ORVI_APP_rev_audio_cb(0, &alaw);  // not the announced format: dropped
  __ORVI_APP_rev_audio_cb(0, &frame);
  ASSERT_TRUE(SpeakerDrained());
  SpeakerWav wav = ReadSpeaker(board.root);
  ASSERT_EQ(wav.samples.size(), 3000u);  // 1024 + 1024 + 952: none dropped whole
  EXPECT_LT(wav.samples[0], -1000);  // the decoded level, after the speaker volume
  SetMediaStatus(NORMAL);
}

}  // namespace
