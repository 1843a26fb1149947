// G.711 encoder of the camera cloud services, used by the RTSP audio path in
// every build.
#pragma once

#include <stdint.h>

// Law 0 encodes A-law, any other value mu-law: one 8-bit code per 16-bit
// sample (input_length / 2 codes). Stores the count in *output_length and
// returns 0; -1 without writing when the input or output is null.
int orvi_g711_encode(int law, const int16_t* input, uint32_t input_length, uint8_t* output,
                     uint32_t* output_length);
