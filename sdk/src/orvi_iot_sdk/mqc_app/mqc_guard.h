// The command link's time and replay checks. They run only while the link
// has no TLS: with a verified TLS link the broker is the only sender and the
// checks stay off. With them on, a command whose "t" lies more than 300 s
// from the device's cloud time is refused, a frame already accepted within
// that window is refused, and a form-B frame must carry a sequence number
// above the last one of its source.
#pragma once

#include <cstdint>

#define MQC_GUARD_WINDOW_S 300u
#define MQC_REPLAY_SRC_MAX 5
#define MQC_GUARD_FRAMES_MAX 64

// Turns the checks on (1) or off (0) and forgets every frame and sequence seen.
void mqc_guard_set(int on);
int mqc_guard_is_on(void);

// Form-B sequence check of a source: 0 when the checks are off, the source id
// is 0, or the number is above the stored one (which it replaces; an unknown
// source takes a free entry or, with all 5 used, the rotating one); else -938
// ("pcmcd check fails. %d %d").
int mqc_seq_replay_check(uint32_t source, uint32_t seq);

// The command's time and the frame it came in (as received): 0 when the
// checks are off or both pass, and the frame is then remembered; -1 for a
// time outside the window or a frame seen within it.
int mqc_guard_check_command(const uint8_t* frame, uint32_t len, uint32_t t, uint32_t now);

// The same check for data-point commands from LAN apps, which no TLS
// protects: on whatever the command link does, with a table of its own.
int mqc_guard_check_lan_command(const uint8_t* frame, uint32_t len, uint32_t t, uint32_t now);
// Tests: every LAN frame forgotten.
void mqc_guard_forget_lan(void);
