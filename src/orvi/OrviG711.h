// G.711 codec of the camera cloud services: the RTSP audio path encodes the
// microphone's PCM to A-law in every build; with the cloud on, talk-back from
// the app is decoded and WebRTC audio encoded to mu-law.
#pragma once

#include <stdint.h>

// Law 0 encodes A-law, any other value mu-law: one 8-bit code per 16-bit
// sample (input_length / 2 codes). Stores the count in *output_length and
// returns 0; -1 without writing when the input or output is null.
int orvi_g711_encode(int law, const int16_t* input, uint32_t input_length, uint8_t* output,
                     uint32_t* output_length);
// The same for 16 kHz input: every second sample is coded (input_length / 4
// codes), so the output is 8 kHz G.711.
int orvi_g711_encode_16K(int law, const int16_t* input, uint32_t input_length, uint8_t* output,
                         uint32_t* output_length);
// Law 0 decodes A-law, any other value mu-law: one 16-bit sample per code;
// *output_length gets 2 x count bytes. -1 without writing when the codes or
// the output are null.
int orvi_g711_decode(int law, const uint8_t* input, uint32_t count, int16_t* output, uint32_t* output_length);
