// The in-memory model of one MP4 file, shared by the writer and the reader:
// its tracks with their sample tables and codec set-up.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Mp4Track {
  uint32_t id = 0;
  std::string type;    // handler type: "vide", "soun", or another four-character code
  std::string format;  // sample entry: "avc1", "hvc1", "mp4a", or the handler type
  uint32_t timescale = 1000;
  uint64_t sample_duration = 0;  // the default of MP4WriteSample
  uint16_t width = 0, height = 0;
  // H.264 and H.265 set-up.
  uint8_t avc_profile = 0, avc_compat = 0, avc_level = 0;
  uint8_t length_size_minus_one = 3;
  std::vector<Bytes> vps, sps, pps;
  // MPEG-4 audio set-up.
  uint8_t object_type = 0;
  Bytes es_config;
  // One entry per sample.
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> durations;
  std::vector<uint32_t> render_offsets;
  std::vector<uint8_t> sync;
  uint64_t duration = 0;  // sum of the sample durations
};

struct Mp4FileData {
  FILE* file = nullptr;
  bool writing = false;
  bool failed = false;  // a write went wrong: the file is not finished
  uint32_t timescale = 1000;
  bool iods = false;
  uint8_t audio_profile = 0xFF, video_profile = 0xFF;
  std::string major_brand = "mp42";
  uint32_t minor_version = 0;
  std::vector<std::string> compatible_brands{"mp42", "isom"};
  uint64_t mdat_at = 0;   // offset of the "mdat" header
  uint64_t write_at = 0;  // where the next sample goes
  std::vector<Mp4Track> tracks;
};

Mp4FileData* Mp4Data(void* handle);
Mp4Track* Mp4FindTrack(Mp4FileData* file, uint32_t id);

// The "moov" box of a file written so far.
Bytes Mp4BuildMoov(const Mp4FileData& file);
// Parses a "moov" box's body into the model; false for a malformed one.
bool Mp4ParseMoov(const uint8_t* body, size_t size, Mp4FileData* file);

// Track durations in another time scale, rounded to the nearest tick.
uint64_t Mp4Rescale(uint64_t value, uint32_t from, uint32_t to);
