// faac's encoder calls over libavcodec's native AAC encoder. The codec
// context is (re)opened by each configuration; the ADTS header and the
// AudioSpecificConfig are built here from that configuration.
#include "faac.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace {
// Samples per channel in every AAC-LC frame. The encoder's frame is allocated with exactly this
// many, and faacEncOpen reports this times the channel count as one call's input.
constexpr unsigned kFrameSamples = 1024;
constexpr unsigned kAdtsHeader = 7;
// Largest raw frame: 6144 bits per channel.
constexpr unsigned kMaxRawPerChannel = 768;

// Sampling frequencies in MPEG-4 sampling-frequency-index order. A rate's position here is the
// index written into the ADTS header and the AudioSpecificConfig; for example, 48000 is index 3.
const unsigned kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// State behind one faacEncHandle. config is the record faacEncGetCurrentConfiguration hands out,
// and rate and channels are fixed at open. Each OpenContext rebuilds context, frame and packet,
// and only CloseContext releases them.
struct Encoder {
  faacEncConfiguration config;
  unsigned rate = 0;
  unsigned rate_index = 0;
  unsigned channels = 0;
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  std::deque<std::vector<uint8_t>> ready;  // raw frames not yet handed out
  // Set once a null frame has been sent to flush the encoder. After that, new samples are refused
  // and only queued frames come out.
  bool draining = false;
};

// Exact-match search of kRates. For example, 44100 gives 4, and a rate not in the table, such as
// 44000, gives -1.
int RateIndex(unsigned long rate) {
  for (int i = 0; i < 13; ++i) {
    if (kRates[i] == rate) return i;
  }
  return -1;
}

// The av_*_free calls take pointers to the fields and null them, so this works on a half-built or
// never-opened encoder. Queued frames and the drain flag belong to the context and go with it.
void CloseContext(Encoder* encoder) {
  avcodec_free_context(&encoder->context);
  av_frame_free(&encoder->frame);
  av_packet_free(&encoder->packet);
  encoder->ready.clear();
  encoder->draining = false;
}

bool OpenContext(Encoder* encoder) {
  // Every reopen starts from nothing: the previous context, its queued frames and the drain state
  // are discarded.
  CloseContext(encoder);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return false;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) return false;
  const faacEncConfiguration& config = encoder->config;
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = static_cast<int>(encoder->rate);
  av_channel_layout_default(&context->ch_layout, static_cast<int>(encoder->channels));
  context->profile = FF_PROFILE_AAC_LOW;
  // bitRate is per channel and capped at 6144 bits per channel per frame. At 48000 Hz the cap is
  // 6144 * 48000 / 1024 = 288000, so the default 64000 on two channels gives bit_rate 128000. With
  // 0, the library default stays.
  if (config.bitRate > 0) {
    // A frame holds at most 6144 bits per channel.
    int64_t most = 6144ll * encoder->rate / kFrameSamples;
    int64_t per_channel = static_cast<int64_t>(config.bitRate) < most ? static_cast<int64_t>(config.bitRate) : most;
    context->bit_rate = per_channel * encoder->channels;
  }
  if (config.bandWidth > 0) context->cutoff = static_cast<int>(config.bandWidth);
  AVDictionary* options = nullptr;
  // Mid/side where the encoder finds it pays (faac allows it, never forces it).
  av_dict_set(&options, "aac_ms", config.allowMidside ? "-1" : "0", 0);
  av_dict_set(&options, "aac_tns", config.useTns ? "1" : "0", 0);
  // faac codes each channel on its own or as mid/side, never as intensity stereo.
  av_dict_set(&options, "aac_is", "0", 0);
  int result = avcodec_open2(context, codec, &options);
  av_dict_free(&options);
  // The context is not stored in the encoder yet, so it is freed here rather than by CloseContext.
  if (result < 0) {
    avcodec_free_context(&context);
    return false;
  }
  encoder->context = context;
  encoder->frame = av_frame_alloc();
  encoder->packet = av_packet_alloc();
  if (encoder->frame == nullptr || encoder->packet == nullptr) {
    CloseContext(encoder);
    return false;
  }
  // The frame is set up once per open as a full 1024-sample planar float buffer in the context's
  // channel layout; each encode call refills it in place.
  encoder->frame->format = AV_SAMPLE_FMT_FLTP;
  encoder->frame->nb_samples = kFrameSamples;
  encoder->frame->sample_rate = context->sample_rate;
  if (av_channel_layout_copy(&encoder->frame->ch_layout, &context->ch_layout) < 0 ||
      av_frame_get_buffer(encoder->frame, 0) < 0) {
    CloseContext(encoder);
    return false;
  }
  return true;
}

// Samples of one channel of the interleaved input, as floats in -1..1.
void Deinterleave(const Encoder& encoder, const int32_t* input, unsigned count, AVFrame* frame) {
  // Positions past per_channel are filled with silence. For example, 1500 samples on two channels
  // fill 750 positions per plane and pad the other 274 with zeros.
  unsigned per_channel = count / encoder.channels;
  for (unsigned c = 0; c < encoder.channels; ++c) {
    auto* out = reinterpret_cast<float*>(frame->extended_data[c]);
    for (unsigned i = 0; i < kFrameSamples; ++i) {
      float value = 0.0f;
      if (i < per_channel) {
        unsigned at = i * encoder.channels + c;
        // input is reinterpreted according to inputFormat, and at counts elements of that type.
        // 16-bit and float samples are divided by 32768; full-scale 32-bit samples are divided by
        // 2^31 in double, so INT32_MIN maps to exactly -1.
        if (encoder.config.inputFormat == FAAC_INPUT_16BIT) {
          value = reinterpret_cast<const int16_t*>(input)[at] / 32768.0f;
        } else if (encoder.config.inputFormat == FAAC_INPUT_32BIT) {
          value = static_cast<float>(input[at] / 2147483648.0);
        } else {
          value = reinterpret_cast<const float*>(input)[at] / 32768.0f;
        }
      }
      out[i] = value;
    }
  }
}

void Collect(Encoder* encoder) {
  // Copies every ready packet into the queue as an owned vector and unreferences the packet so it
  // can be reused. Stops when the encoder wants more input or has reached the end of the stream.
  while (avcodec_receive_packet(encoder->context, encoder->packet) == 0) {
    encoder->ready.emplace_back(encoder->packet->data, encoder->packet->data + encoder->packet->size);
    av_packet_unref(encoder->packet);
  }
}

void PutAdtsHeader(const Encoder& encoder, unsigned frame_length, uint8_t* out) {
  // LOW (2) becomes ADTS profile 1. Example, 48000 Hz stereo with a 300-byte total: byte 2 = 1<<6
  // | 3<<2 | 0 = 0x4C, byte 3 = 2<<6 = 0x80, byte 4 = 300>>3 = 0x25, byte 5 = (300&7)<<5 | 0x1F =
  // 0x9F.
  unsigned profile = encoder.config.aacObjectType - 1;  // LOW: 1
  out[0] = 0xFF;
  out[1] = static_cast<uint8_t>(0xF1 | (encoder.config.mpegVersion == MPEG2 ? 0x08 : 0x00));  // no CRC
  // The 3-bit channel configuration is split across bytes: its top bit ends this byte and its low
  // two bits start the next. frame_length is 13 bits and includes the header.
  out[2] = static_cast<uint8_t>((profile & 0x3) << 6 | (encoder.rate_index & 0xF) << 2 | (encoder.channels >> 2 & 0x1));
  out[3] = static_cast<uint8_t>((encoder.channels & 0x3) << 6 | (frame_length >> 11 & 0x3));
  out[4] = static_cast<uint8_t>(frame_length >> 3 & 0xFF);
  out[5] = static_cast<uint8_t>((frame_length & 0x7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
  out[6] = 0xFC;
}
}  // namespace

faacEncHandle faacEncOpen(unsigned long sampleRate, unsigned int numChannels, unsigned long* inputSamples,
                          unsigned long* maxOutputBytes) {
  int index = RateIndex(sampleRate);
  // Only the thirteen table rates and one to six channels are accepted.
  if (index < 0 || numChannels == 0 || numChannels > 6) return nullptr;
  auto* encoder = new Encoder;
  faacEncConfiguration& config = encoder->config;
  // Zeroed first, so fields not set below (useLfe, bandWidth, shortctl) read as 0.
  memset(&config, 0, sizeof(config));
  config.version = 105;
  config.name = "doorpanel AAC (libavcodec)";
  config.copyright = "";
  config.mpegVersion = MPEG4;
  config.aacObjectType = LOW;
  config.allowMidside = 1;
  config.useTns = 0;
  config.bitRate = 64000;
  config.quantqual = 100;
  config.outputFormat = 1;
  config.inputFormat = FAAC_INPUT_32BIT;
  encoder->rate = static_cast<unsigned>(sampleRate);
  encoder->rate_index = static_cast<unsigned>(index);
  encoder->channels = numChannels;
  if (!OpenContext(encoder)) {
    delete encoder;
    return nullptr;
  }
  // For two channels, one call takes 2048 samples, and the output bound is 768 * 2 + 7 = 1543
  // bytes.
  if (inputSamples) *inputSamples = kFrameSamples * numChannels;
  if (maxOutputBytes) *maxOutputBytes = kMaxRawPerChannel * numChannels + kAdtsHeader;
  return encoder;
}

faacEncConfigurationPtr faacEncGetCurrentConfiguration(faacEncHandle hEncoder) {
  if (hEncoder == nullptr) return nullptr;
  return &static_cast<Encoder*>(hEncoder)->config;
}

int faacEncSetConfiguration(faacEncHandle hEncoder, faacEncConfigurationPtr config) {
  if (hEncoder == nullptr || config == nullptr) return 0;
  auto* encoder = static_cast<Encoder*>(hEncoder);
  // Everything is checked before anything changes, so a refused configuration leaves the encoder
  // and its open context as they were.
  if (config->aacObjectType != LOW || config->mpegVersion > MPEG2 || config->outputFormat > 1 ||
      (config->inputFormat != FAAC_INPUT_16BIT && config->inputFormat != FAAC_INPUT_32BIT &&
       config->inputFormat != FAAC_INPUT_FLOAT)) {
    return 0;
  }
  // The caller may pass back the encoder's own record, and then nothing is copied. Either way the
  // context is reopened, which drops queued frames. If the reopen fails, context stays null and
  // faacEncEncode returns -1 until a later configuration succeeds.
  if (config != &encoder->config) encoder->config = *config;
  return OpenContext(encoder) ? 1 : 0;
}

int faacEncGetDecoderSpecificInfo(faacEncHandle hEncoder, unsigned char** ppBuffer,
                                  unsigned long* pSizeOfDecoderSpecificInfo) {
  if (hEncoder == nullptr || ppBuffer == nullptr || pSizeOfDecoderSpecificInfo == nullptr) return -1;
  auto* encoder = static_cast<Encoder*>(hEncoder);
  auto* info = static_cast<unsigned char*>(malloc(2));
  if (info == nullptr) return -1;
  // object type (5 bits), sampling-frequency index (4), channel configuration (4), 3 zero bits.
  unsigned object = encoder->config.aacObjectType;
  // For AAC-LC (2) at 48000 Hz (index 3) in stereo, byte 0 = 2<<3 | 3>>1 = 0x11 and byte 1 =
  // (3&1)<<7 | 2<<3 = 0x90.
  info[0] = static_cast<unsigned char>(object << 3 | encoder->rate_index >> 1);
  info[1] = static_cast<unsigned char>((encoder->rate_index & 1) << 7 | (encoder->channels & 0xF) << 3);
  *ppBuffer = info;
  *pSizeOfDecoderSpecificInfo = 2;
  return 0;
}

int faacEncEncode(faacEncHandle hEncoder, int32_t* inputBuffer, unsigned int samplesInput, unsigned char* outputBuffer,
                  unsigned int bufferSize) {
  if (hEncoder == nullptr || outputBuffer == nullptr) return -1;
  auto* encoder = static_cast<Encoder*>(hEncoder);
  if (encoder->context == nullptr) return -1;
  // More than one frame's worth of samples is refused rather than split.
  if (samplesInput > kFrameSamples * encoder->channels) return -1;
  if (samplesInput > 0) {
    if (inputBuffer == nullptr || encoder->draining) return -1;
    // The encoder may still reference the previous buffers; this gives the frame its own writable
    // buffers before they are overwritten.
    if (av_frame_make_writable(encoder->frame) < 0) return -1;
    Deinterleave(*encoder, inputBuffer, samplesInput, encoder->frame);
    if (avcodec_send_frame(encoder->context, encoder->frame) < 0) return -1;
  } else if (!encoder->draining) {
    encoder->draining = true;
    avcodec_send_frame(encoder->context, nullptr);
  }
  Collect(encoder);
  // Output lags input by the encoder's delay, so early calls return 0. Each call hands out at most
  // one frame, and any others stay queued for later calls.
  if (encoder->ready.empty()) return 0;
  const std::vector<uint8_t>& raw = encoder->ready.front();
  unsigned header = encoder->config.outputFormat == 1 ? kAdtsHeader : 0;
  size_t total = raw.size() + header;
  // An ADTS frame length has 13 bits, so more than 8191 bytes cannot be described. A refused frame
  // stays at the front of the queue.
  if (total > bufferSize || total > 0x1FFF) return -1;
  if (header) PutAdtsHeader(*encoder, static_cast<unsigned>(total), outputBuffer);
  memcpy(outputBuffer + header, raw.data(), raw.size());
  encoder->ready.pop_front();
  return static_cast<int>(total);
}

int faacEncClose(faacEncHandle hEncoder) {
  if (hEncoder == nullptr) return -1;
  auto* encoder = static_cast<Encoder*>(hEncoder);
  CloseContext(encoder);
  delete encoder;
  return 0;
}
