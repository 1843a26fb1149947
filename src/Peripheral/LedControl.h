// The twelve logical LEDs: 0-3 front LEDs (one per call button), 4 the IR
// illuminator, 5 the lock/gate indicator, 6 and 7 the media-state indicators,
// 8-11 the button indicators. Each maps to a GPIO or to a bit of the 74HC595
// shift register. On top: the media and lock blink patterns (timers 16 and
// 20), the front-LED blink thread and the remote-output notice thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kLedToggle = 255;

// Board constants: 12 LEDs; the button indicators are LEDs 8-11.
int LED_GetCount();
const uint8_t* LED_GetIndicatorList(int* count);
// "%d|%d|%d|%d|%d": kind of LED 0 and the pins of LEDs 0-3.
void LED_GetLayoutText(char* output, size_t size);

void LED_Control(int led, int value);      // 0 off, 1 on, 255 toggle; 12 and above ignored
int LED_GetState(int led);                 // 0 or 1; -1 for no such LED
void LED_SetAllLights(int value);          // LEDs 0..3
void LED_SetLight(int button, int value);  // the LED of call button 0..3
// Media-state pattern (called on every media-status change and by timer 16).
void LED_SetMediaLight(int status);
// Lock indicator: non-zero blinks LED 5 at 400 ms on timer 20, 0 ends it.
void LED_SetLockLight(int value);
// Front-LED blink modes: 0 stop, 1 2000/2000 ms, 2 500/500 ms, 3 100/100 ms,
// 4 dark for 10 s then mode 1. Stops a running blink first.
void LED_SetBlinkMode(int mode);
void LED_StopBlink(int mode = 0);
int LED_GetBlinkMode();  // mode of the running blink thread, 0 none
// Network status light (timer 10).
void LED_UpdateNetLight();
// Remote-output notice of an opening (112 lock, 113 gate), sent 400 ms later.
void StartRemoteOutputThread(int code);

// Hooks without behaviour on this board.
void LED_SetNameplateLight(int mode);
void LED_SetStatusLight(int light, int state);

// Timer helpers: the media blink period (0 none) and its end hook (timer 16),
// the lock blink period (timer 20), and the network blink period (timer 10).
int LED_GetMediaBlinkValue();
void LED_ResetMediaLights();
int LED_GetLockLedValue();
int LED_GetStatusLightState();
void LED_SetStatusLightState(int state);
// Every LED dark in the record and no media, lock or network blink period, as
// at start-up (the blink thread is ended by LED_SetBlinkMode(0)); for tests.
void LED_ResetForTest();
