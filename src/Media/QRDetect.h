// QR-code reader: while QR reading is enabled, a thread scans the 640 x 360
// picture (VPE channel 0 port 2) with ZBar and sends each code read to the
// monitors bound to the door station (command 116). With several call
// buttons, the code names the apartment: decoded by a letter-and-digit
// mirror table and a shift of 15, its room number picks the button.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mi/mi_sys.h"

constexpr size_t kQRTextMax = 64;  // bytes of a code kept
constexpr int kQRShift = 15;

// Starts QRCodeDetectThread once; 0 or -1.
int QRCodeDetectStart();
// Tests: clears the run flag and waits for the thread to end.
void QRCodeDetectStop();
// Lets the reader hold pictures of the 640 x 360 scaler port (user depth 1, total 3).
int SetQRPortDepth();

// Scans one picture's luminance; 1 with the last code found in text
// (at most 64 bytes, NUL-terminated), else 0.
int QRCodeDetectProc(const MI_SYS_BufInfo_t* picture, char text[kQRTextMax + 1]);
// The luminance plane form of the same (rows `stride` bytes apart).
int QRCodeScanLuma(const uint8_t* luma, int width, int height, int stride, char text[kQRTextMax + 1]);

// A code read while no door is being opened: to the monitors of the button it
// names (or of button 255), then the reader rests 25 steps. 1 when sent.
int QRCodeHandleText(const char* text);
// The rest steps left (60 ms each).
int GetQRCoolDown();
// 1 when the reader may scan a picture: neither the lock timer nor the gate
// timer runs (a door being opened is no time to read the next code).
int QRScanAllowed();

// T[i] = i, except letters and digits mirrored within their ranges.
void QRBuildTable(uint8_t table[128]);
// out[i] = T[(text[i] + shift) mod 128]; returns the length.
size_t QRShiftEncode(const char* text, char* out, const uint8_t table[128], int shift);
// For each character c the first j with T[j] = c gives (j - shift + 128) mod
// 128; a character not in T leaves its output byte as it was. Returns the length.
size_t QRShiftDecode(const char* text, char* out, const uint8_t table[128], int shift);
// Call button 0..3 whose room the code names, or -1.
int QRPayloadToRing(const char* text);
