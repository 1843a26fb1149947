// The video stream table: one entry per encoder channel (main, second and
// third stream, and the JPEG channel), the codec setting that fills it, and
// the creation and destruction of one entry's scaler port and encoder.
#pragma once

#include <stdint.h>

#include "mi/mi_venc.h"

constexpr int kVideoStreamCount = 4;
constexpr int kVideoCodecH264 = 2;  // the SoC's encoder type values
constexpr int kVideoCodecH265 = 3;
constexpr int kVideoCodecJpeg = 4;
constexpr int kVideoBindRing = 16;  // hardware ring; line count = picture height
constexpr int kVideoBindFrame = 1;

struct VideoStreamEntry {
  uint8_t enabled;
  uint32_t vpe_channel;
  uint32_t vpe_port;
  uint32_t venc_channel;
  int codec;
  uint32_t width, height;
  uint32_t crop_x, crop_y, crop_width, crop_height;  // all 0: no crop
  int bind_type;
};

// A copy of entry index (0..3; an empty entry for another index).
VideoStreamEntry GetVideoStreamEntry(int index);
// The codec of entry index now (0 for another index).
int GetVideoStreamCodec(int index);
// Writes the codec of the setting (0 H.264, 1 H.265) into entries 0-2; other values change nothing.
void ApplyVideoCodecSetting(int setting);

// Encoder attributes of an entry: sizes, rate control, GOP and limits by width.
void FillEncoderAttr(const VideoStreamEntry& entry, MI_VENC_ChnAttr_t* attr);

// Sets up entry index's VPE port, encoder and binding; 0, the first failing
// MI result, or -1 for an index out of bounds.
int CreateStreamChannel(int index);
// Takes them down again, in reverse; 0 or the last failing result.
int DestroyStreamChannel(int index);

// Reads pending packets of entry index's encoder (as MI_VENC_GetStream, after
// a query that found some) and the codec that encoder was built with. The
// table's codec follows the setting at once, the encoder only when it is
// built again, so packets are labelled by this and not by the table; a
// rebuild of the encoder waits for the read, and the read for the rebuild.
// MI_SUCCESS, or a failure when there is no encoder or nothing was read.
MI_S32 ReadStreamChannel(int index, MI_VENC_Stream_t* stream, MI_S32 timeout_ms, int* codec);
