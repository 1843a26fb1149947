// The MP4 reader on any file: the recordings on the SD card are outside
// input. Every query of every track, the parameter sets and the first samples.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mp4v2/mp4v2.h"

namespace {
// One path per process, set once at start-up; each input overwrites the file it names.
std::string file_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  // The process id in the name keeps parallel fuzzing processes that share the temporary folder
  // from writing over each other's file.
  file_path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/dpfuzz-mp4-" +
              std::to_string(getpid()) + ".mp4";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  FILE* out = fopen(file_path.c_str(), "wb");
  if (out == nullptr) return 0;
  fwrite(data, 1, size, out);
  fclose(out);
  // The reader opens a path rather than a buffer, so the input is written out first; a file it
  // rejects ends the input here.
  MP4FileHandle file = MP4Read(file_path.c_str());
  if (file == MP4_INVALID_FILE_HANDLE) return 0;
  (void)MP4GetTimeScale(file);
  (void)MP4GetDuration(file);
  const uint32_t tracks = MP4GetNumberOfTracks(file, nullptr, 0);
  // The bounds of 8 tracks and 16 samples per track keep each input's run short on files that
  // claim huge counts.
  for (uint32_t index = 0; index < tracks && index < 8; ++index) {
    MP4TrackId track = MP4FindTrackId(file, static_cast<uint16_t>(index), nullptr, 0);
    (void)MP4GetTrackType(file, track);
    (void)MP4GetTrackMediaDataName(file, track);
    (void)MP4GetTrackTimeScale(file, track);
    (void)MP4GetTrackDuration(file, track);
    (void)MP4GetTrackVideoWidth(file, track);
    (void)MP4GetTrackVideoHeight(file, track);
    uint8_t* config = nullptr;
    uint32_t config_size = 0;
    // The configuration buffer is released only when the call reports success.
    if (MP4GetTrackESConfiguration(file, track, &config, &config_size)) MP4Free(config);
    uint8_t** seq = nullptr;
    uint32_t* seq_size = nullptr;
    uint8_t** pict = nullptr;
    uint32_t* pict_size = nullptr;
    if (MP4GetTrackH264SeqPictHeaders(file, track, &seq, &seq_size, &pict, &pict_size)) {
      MP4FreeH264SeqPictHeaders(seq, seq_size, pict, pict_size);
    }
    uint8_t** vps = nullptr;
    uint32_t* vps_size = nullptr;
    // Cleared again so the H.265 call starts from null outputs, not the arrays the H.264 branch
    // may have just freed.
    seq = pict = nullptr;
    seq_size = pict_size = nullptr;
    if (MP4GetTrackH265SeqPictHeaders(file, track, &vps, &vps_size, &seq, &seq_size, &pict, &pict_size)) {
      MP4FreeH265SeqPictHeaders(vps, vps_size, seq, seq_size, pict, pict_size);
    }
    const MP4SampleId samples = MP4GetTrackNumberOfSamples(file, track);
    // MP4 sample ids count from 1, so the loop runs from 1 up to the track's sample count.
    for (MP4SampleId sample = 1; sample <= samples && sample <= 16; ++sample) {
      uint8_t* bytes = nullptr;
      uint32_t length = 0;
      MP4Timestamp start = 0;
      MP4Duration duration = 0, offset = 0;
      bool sync = false;
      if (MP4ReadSample(file, track, sample, &bytes, &length, &start, &duration, &offset, &sync)) MP4Free(bytes);
    }
  }
  // The handle is closed each round.
  MP4Close(file, 0);
  return 0;
}
