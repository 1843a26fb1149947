// AAC encoder with faac's interface, over libavcodec's AAC encoder: open an
// encoder for a rate and channel count, adjust its configuration record, then
// encode one frame (1024 samples per channel) a call into raw AAC or ADTS
// frames. Only what the door station uses is offered:
//   - mpegVersion MPEG4 or MPEG2 (the ADTS ID bit), aacObjectType LOW;
//   - allowMidside, useTns, bitRate (per channel, 0 for the library's
//     default), bandWidth (0 for the default);
//   - outputFormat 0 raw, 1 ADTS; inputFormat FAAC_INPUT_16BIT (int16_t),
//     FAAC_INPUT_32BIT (full-scale int32_t, the default) or FAAC_INPUT_FLOAT
//     (floats in the 16-bit range).
// quantqual, useLfe and shortctl are kept but change nothing.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* faacEncHandle;

#define MPEG4 0
#define MPEG2 1

#define MAIN 1
#define LOW 2
#define SSR 3
#define LTP 4

#define FAAC_INPUT_NULL 0
#define FAAC_INPUT_16BIT 1
#define FAAC_INPUT_24BIT 2
#define FAAC_INPUT_32BIT 3
#define FAAC_INPUT_FLOAT 4

typedef struct faacEncConfiguration {
  int version;
  const char* name;
  const char* copyright;
  unsigned int mpegVersion;
  unsigned int aacObjectType;
  unsigned int allowMidside;
  unsigned int useLfe;
  unsigned int useTns;
  unsigned long bitRate;
  unsigned int bandWidth;
  unsigned long quantqual;
  unsigned int outputFormat;
  unsigned int inputFormat;
  int shortctl;
} faacEncConfiguration, *faacEncConfigurationPtr;

// Null when the rate or channel count cannot be encoded. inputSamples: the
// samples (all channels) one encode call takes; maxOutputBytes: the most one
// call writes.
faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long* inputSamples,
                          unsigned long* maxOutputBytes);
// The encoder's own record: change fields, then hand it to faacEncSetConfiguration.
faacEncConfigurationPtr faacEncGetCurrentConfiguration(faacEncHandle hEncoder);
// 1 when the configuration is taken, 0 when it cannot be.
int faacEncSetConfiguration(faacEncHandle hEncoder, faacEncConfigurationPtr config);
// The AudioSpecificConfig of the stream (2 bytes), in *ppBuffer that the
// caller frees with free(). 0, or -1.
int faacEncGetDecoderSpecificInfo(faacEncHandle hEncoder, unsigned char** ppBuffer,
                                  unsigned long* pSizeOfDecoderSpecificInfo);
// Encodes samplesInput samples (at most inputSamples; fewer are padded with
// silence; 0 drains the encoder). Returns the bytes of one frame written to
// outputBuffer, 0 while the encoder still fills its delay line or has
// nothing left, -1 on an error or a too small output buffer.
int faacEncEncode(faacEncHandle hEncoder, int32_t* inputBuffer, unsigned int samplesInput, unsigned char* outputBuffer,
                  unsigned int bufferSize);
int faacEncClose(faacEncHandle hEncoder);

#ifdef __cplusplus
}
#endif
