// Helpers of the audio, tone, AAC and recording tests: AAC tone files made
// with the encoder layer, the simulated loudspeaker's WAV file, frequency
// estimates, waiting with a deadline, threads and queues.
#pragma once

#include <sys/msg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LogLines.h"
#include "TestRoot.h"
#include "ThreadsNamed.h"
#include "WaitUntil.h"
#include "faac.h"
#include "mi/mi_ao.h"
#include "platform/Paths.h"

// An ADTS AAC file of a sine tone (the right channel of a stereo file at right_hz).
inline std::string MakeAacTone(double hz, double seconds, unsigned rate, unsigned channels = 1, double right_hz = 0) {
  unsigned long input = 0, output = 0;
  faacEncHandle encoder = faacEncOpen(rate, channels, &input, &output);
  if (encoder == nullptr) return "";
  faacEncConfigurationPtr config = faacEncGetCurrentConfiguration(encoder);
  config->inputFormat = FAAC_INPUT_16BIT;
  config->outputFormat = 1;
  config->bitRate = 32000;
  faacEncSetConfiguration(encoder, config);
  std::string stream;
  unsigned char out[4096];
  size_t total = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> block(1024 * channels);
  for (size_t at = 0; at < total + 3 * 1024; at += 1024) {
    for (size_t i = 0; i < 1024; ++i) {
      size_t n = at + i;
      double t = static_cast<double>(n) / rate;
      double left = n < total ? 9000 * std::sin(2 * M_PI * hz * t) : 0;
      double right = n < total ? 9000 * std::sin(2 * M_PI * right_hz * t) : 0;
      block[i * channels] = static_cast<int16_t>(left);
      if (channels == 2) block[i * channels + 1] = static_cast<int16_t>(right);
    }
    int got = faacEncEncode(encoder, reinterpret_cast<int32_t*>(block.data()), static_cast<unsigned>(block.size()), out,
                            sizeof(out));
    if (got > 0) stream.append(reinterpret_cast<char*>(out), static_cast<size_t>(got));
  }
  faacEncClose(encoder);
  return stream;
}

// The ADTS frames of a stream.
inline std::vector<std::string> AdtsFrames(const std::string& stream) {
  std::vector<std::string> frames;
  size_t at = 0;
  while (at + 7 <= stream.size()) {
    const auto* h = reinterpret_cast<const uint8_t*>(stream.data() + at);
    size_t length = static_cast<size_t>(h[3] & 3) << 11 | static_cast<size_t>(h[4]) << 3 | h[5] >> 5;
    if (length < 7 || at + length > stream.size()) break;
    frames.push_back(stream.substr(at, length));
    at += length;
  }
  return frames;
}

struct SpeakerWav {
  unsigned rate = 0;
  std::vector<int16_t> samples;
};

inline SpeakerWav ReadSpeaker(const TestRoot& root) {
  SpeakerWav wav;
  std::string file = root.ReadFile("/sim/speaker.wav");
  if (file.size() < 44) return wav;
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  wav.rate = b[24] | b[25] << 8 | b[26] << 16;
  for (size_t i = 44; i + 1 < file.size(); i += 2) wav.samples.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
  return wav;
}

// Frequency of a tone from its sign changes.
inline double ToneHz(const int16_t* samples, size_t count, unsigned rate) {
  if (count < 2 || rate == 0) return 0;
  int changes = 0;
  for (size_t i = 1; i < count; ++i) changes += (samples[i - 1] < 0) != (samples[i] < 0);
  return changes / 2.0 * rate / static_cast<double>(count);
}

// Runs of sound (stretches with samples above a threshold, ending after `gap`
// quiet samples) as [first, last) sample ranges.
inline std::vector<std::pair<size_t, size_t>> SoundRuns(const std::vector<int16_t>& samples, int threshold,
                                                        size_t gap) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t quiet = gap;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) >= threshold) {
      if (quiet >= gap) runs.emplace_back(i, i + 1);
      runs.back().second = i + 1;
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return runs;
}

// Waits until the loudspeaker has played everything queued.
inline bool SpeakerDrained(int timeout_ms = 5000) {
  return WaitUntil(
      [] {
        MI_AO_ChnState_t state;
        memset(&state, 0, sizeof(state));
        return MI_AO_QueryChnStat(0, 0, &state) != MI_SUCCESS || state.u32ChnBusyNum == 0;
      },
      timeout_ms);
}

// The permission bits of a device queue, or -1 when it does not exist.
inline int QueueMode(int id) {
  int queue = msgget(Plat_Ftok(id), 0);
  if (queue < 0) return -1;
  struct msqid_ds info;
  if (msgctl(queue, IPC_STAT, &info) != 0) return -1;
  return static_cast<int>(info.msg_perm.mode & 0777);
}

// Lines of a journal under sim/ that start with a prefix.
inline std::vector<std::string> JournalLines(const TestRoot& root, const std::string& journal,
                                             const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : root.Journal(journal))
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  return lines;
}
