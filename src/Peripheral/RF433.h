// RF433 remote store: the 433 MHz remote output's device address and its two
// rolling codes (channel 0 the lock, code 112; channel 1 the gate, code 113),
// kept under "/DeviceInfo/". This board has no transmitter: the board hooks
// below are empty, so the store is loaded and reset but nothing is sent.
#pragma once

#include <stdint.h>

#include <string>

constexpr const char* kRF433AddressFile = "/DeviceInfo/rf433.txt";
constexpr int kRF433Channels = 2;
// The rolling-code file of a channel (0 or 1).
std::string RF433_RollingFile(int channel);

// Start-up (last step of Per_Init): loads or draws the address and codes.
void RF433_load_info();
// Factory reset: removes "/DeviceInfo/rf433.txt" and the "/DeviceInfo/RF433" folder.
void RF433_Reset();
// Writes the rolling code of a channel (code 112 or 113); 0 or -1.
int RF433_SaveRolling(int code);

uint32_t RF433_GetAddress();
uint16_t RF433_GetRolling(int channel);

// Board hooks without behaviour on this board, called from the places named.
void RF433_HardwareInit();              // Per_Init
void RF433_RemoteOutputSend(int code);  // remote-output thread
void RF433_MediaLightEnd();             // timer 16 at the end of a media blink
void RF433_KeyResetHook();              // timer 27
void RF433_SerialBoardHook(int value);  // timer 18
void RF433_StatusChanged(int status);   // media-status change
void RF433_SettingsChanged();           // customer and web settings changes
void Per_UnlockNotify(int ring);        // a monitor opened the lock
void Per_ResetIndicate();               // the cloud reset the device (event 5)
void RF433_RingNotify(int code);        // call-button press (110)
void RF433_CardRegisterHook(int mode);  // web card commands and the reset button
int RF433_GetCardNumber();              // web card-number query: 0
