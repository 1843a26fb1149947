// LEDs: button, status and indicator LEDs, blink modes, the lock LED and the
// media-status patterns.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kLedToggle = 255;

void LED_Control(int led, int value);        // 0 off, 1 on, 255 toggle
int LED_GetState(int led);                   // 0 or 1; -1 for no such LED
void LED_SetAllLights(int value);            // LEDs 0..3
void LED_SetLight(int button, int value);
void LED_SetMediaLight(int status);          // also drives timer 16 "MediaLed"
void LED_SetLockLight(int value);
void LED_SetBlinkMode(int mode);
void LED_StopBlink();
void LED_UpdateNetLight();
void StartRemoteOutputThread(int code);

// Timer helpers: the blink period of the media pattern (0 none), the lock-LED
// value of timer 20, and the status-light state of timer 10.
int LED_GetMediaBlinkValue();
void LED_ResetMediaLights();
int LED_GetLockLedValue();
int LED_GetStatusLightState();
void LED_SetStatusLightState(int state);
// The LED layout for the web pages: "%d|%d|%d|%d|%d" (kind of LED 0, pins of LEDs 0 to 3).
void LED_GetLayoutText(char* output, size_t size);
