// Makes the tone files of the default root ("Dingdong.aac", "alarm.aac", ...)
// as ADTS AAC, 16 kHz mono, with the encoder layer the recorder uses.
// Usage: mktones OUTPUT_FOLDER
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "faac.h"

namespace {
constexpr unsigned kRate = 16000;

// One part of a tone: a frequency (0 for silence) for a time, with a bell's
// decay or a flat level with short fades.
struct Part {
  double hz;
  double seconds;
  bool bell;
};

void Add(std::vector<int16_t>* samples, const Part& part) {
  size_t count = static_cast<size_t>(part.seconds * kRate);
  size_t fade = kRate / 200;  // 5 ms: no clicks
  for (size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / kRate;
    double level = part.bell ? std::exp(-2.5 * t / part.seconds) : 1.0;
    level *= std::fmin(1.0, std::fmin(static_cast<double>(i) / fade, static_cast<double>(count - 1 - i) / fade));
    double value = part.hz > 0 ? 14000 * level * std::sin(2 * M_PI * part.hz * t) : 0;
    samples->push_back(static_cast<int16_t>(value));
  }
}

bool Write(const std::string& path, const std::vector<Part>& parts) {
  std::vector<int16_t> samples;
  for (const Part& part : parts) Add(&samples, part);
  unsigned long input = 0, output = 0;
  faacEncHandle encoder = faacEncOpen(kRate, 1, &input, &output);
  if (encoder == nullptr) return false;
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(encoder);
  config->mpegVersion = MPEG4;
  config->aacObjectType = LOW;
  config->bitRate = 32000;
  config->outputFormat = 1;
  config->inputFormat = FAAC_INPUT_16BIT;
  if (faacEncSetConfiguration(encoder, config) != 1) return false;
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::vector<int16_t> block(1024);
  unsigned char frame[2048];
  bool ok = true;
  for (size_t at = 0; at < samples.size(); at += 1024) {
    for (size_t i = 0; i < 1024; ++i) block[i] = at + i < samples.size() ? samples[at + i] : 0;
    int got = faacEncEncode(encoder, reinterpret_cast<int32_t*>(block.data()), 1024, frame, sizeof(frame));
    if (got < 0 || (got > 0 && fwrite(frame, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got))) ok = false;
  }
  for (int got; (got = faacEncEncode(encoder, nullptr, 0, frame, sizeof(frame))) > 0;) {
    if (fwrite(frame, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) ok = false;
  }
  faacEncClose(encoder);
  return fclose(out) == 0 && ok;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  std::string folder = argv[1];
  struct Tone {
    const char* name;
    std::vector<Part> parts;
  };
  const Tone tones[] = {
      // The ring: a high "ding", then a lower "dong".
      {"Dingdong.aac", {{1000, 0.45, true}, {800, 0.75, true}}},
      {"alarm.aac", {{1200, 0.25, false}, {900, 0.25, false}, {1200, 0.25, false}, {900, 0.25, false}}},
      {"beep.aac", {{2000, 0.15, false}}},
      {"GateBeep.aac", {{1500, 0.12, false}, {0, 0.06, false}, {1500, 0.12, false}}},
      {"busy.aac", {{480, 0.25, false}, {0, 0.25, false}, {480, 0.25, false}, {0, 0.25, false}, {480, 0.25, false}}},
      {"offline.aac", {{600, 0.25, false}, {450, 0.4, false}}},
      {"WGBeep.aac", {{2500, 0.1, false}}},
      // Call progress of SIP calls: the rising three-note "no such number"
      // and a lower double note for a failed call.
      {"notfound.aac", {{950, 0.33, false}, {1400, 0.33, false}, {1800, 0.33, false}}},
      {"error.aac", {{620, 0.3, false}, {0, 0.1, false}, {620, 0.3, false}}},
  };
  for (const Tone& tone : tones) {
    if (!Write(folder + "/" + tone.name, tone.parts)) {
      fprintf(stderr, "mktones: cannot write %s/%s\n", folder.c_str(), tone.name);
      return 1;
    }
  }
  return 0;
}
