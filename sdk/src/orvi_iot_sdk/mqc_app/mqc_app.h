// The MQTT application layer's messages that the camera layer sends.
#pragma once

#include <cstdint>

// Protocol 43: a doorbell press with its event type, time and file suffix.
int mqc_door_bell_press_generic(const char* etype, uint32_t time, const char* suffix);
// Protocol 308: the doorbell answer text (at most 127 characters).
int mqc_door_bell_answer(const char* text);
// Any text under a protocol number on the device topic.
int mqc_prot_data_rept(uint32_t protocol, const char* data);
// Starts the MQTT application layer after activation.
int mqc_app_init(int lan_pv32);
