// Key and event beeps: short WAV files ("/customer/res/%s.wav") played
// straight on the SoC audio output, outside the tone player. Also the serial
// keyboard's unbind selection that the reset button reads.
#pragma once

#include <stdint.h>

enum BEEP_TYPE {
  BEEP_STATE = 0,
  BEEP_CARD = 1,
  BEEP_LOCK = 2,
  BEEP_OK = 3,
  BEEP_MSG_ERROR = 4,
  BEEP_KEY = 5,
  BEEP_REPEAT = 6,
};

// Plays one beep in the caller's thread (blocks up to about 1.3 s plus the beep).
void BeepHandler(int type);
// Set while a beep plays: the other audio paths keep off the output meanwhile.
uint8_t IsBeeping();
// Sets the beep volume; returns the wait in ms before playing (0 or 300).
int BeepSetVolume(int amplifier_was_on);

// Serial-keyboard unbind selection (255 none).
void SetSerialUnbindBtn(int button);
uint8_t GetSerialUnbindBtn();
void ClearSerialUnbindBtn();
