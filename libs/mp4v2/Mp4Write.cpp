// Writing: the file is "ftyp", one "mdat" whose 64-bit size is set at the
// close, then "moov". Samples go straight to the file as they come.
#include <cstdlib>
#include <cstring>

#include "Mp4File.h"
#include "mp4v2/mp4v2.h"

namespace {
// A 64 KiB stdio buffer for the output stream.
constexpr size_t kFileBuffer = 64 * 1024;

// Once a write fails, failed stays set and every later Put refuses. write_at counts the bytes
// written, so it is the current file position used for sample offsets and the "mdat" start.
bool Put(Mp4FileData* file, const void* data, size_t size) {
  if (file->failed) return false;
  if (size > 0 && fwrite(data, 1, size, file->file) != size) {
    file->failed = true;
    return false;
  }
  file->write_at += size;
  return true;
}

void Be32(uint8_t* out, uint32_t v) {
  // The most significant byte goes first.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void Be64(uint8_t* out, uint64_t v) {
  Be32(out, static_cast<uint32_t>(v >> 32));
  Be32(out + 4, static_cast<uint32_t>(v));
}

bool WriteFtyp(Mp4FileData* file) {
  uint8_t header[16];
  // 16 header bytes plus 4 per compatible brand. Each brand is padded with spaces or cut to 4
  // characters: "mp4" becomes "mp4 ".
  uint32_t size = static_cast<uint32_t>(16 + 4 * file->compatible_brands.size());
  Be32(header, size);
  memcpy(header + 4, "ftyp", 4);
  std::string major = (file->major_brand + "    ").substr(0, 4);
  memcpy(header + 8, major.data(), 4);
  Be32(header + 12, file->minor_version);
  if (!Put(file, header, sizeof(header))) return false;
  for (const std::string& brand : file->compatible_brands) {
    std::string padded = (brand + "    ").substr(0, 4);
    if (!Put(file, padded.data(), 4)) return false;
  }
  return true;
}

// The "mdat" header with the 64-bit size form; the size is filled in at the close.
bool WriteMdatHeader(Mp4FileData* file) {
  // Records where the "mdat" header starts, so that MP4Close can overwrite its size at mdat_at +
  // 8.
  file->mdat_at = file->write_at;
  uint8_t header[16];
  // A size field of 1 selects the 64-bit size that follows; the placeholder 16 covers only the
  // header.
  Be32(header, 1);
  memcpy(header + 4, "mdat", 4);
  Be64(header + 8, 16);
  return Put(file, header, sizeof(header));
}

Mp4Track* WritableTrack(MP4FileHandle handle, MP4TrackId id) {
  Mp4FileData* file = Mp4Data(handle);
  // Only handles opened for writing give tracks here.
  if (file == nullptr || !file->writing) return nullptr;
  return Mp4FindTrack(file, id);
}

MP4TrackId NewTrack(Mp4FileData* file, const char* type, const char* format, uint32_t timescale, MP4Duration duration) {
  // The type must be exactly four characters and the timescale nonzero.
  if (file == nullptr || !file->writing || type == nullptr || strlen(type) != 4 || timescale == 0) {
    return MP4_INVALID_TRACK_ID;
  }
  Mp4Track track;
  track.id = 1;
  // The new id is one more than the highest existing id, starting at 1: ids 1 and 3 give 4.
  for (const Mp4Track& other : file->tracks) track.id = other.id >= track.id ? other.id + 1 : track.id;
  track.type = type;
  track.format = format;
  track.timescale = timescale;
  // MP4_INVALID_DURATION is stored as a default sample duration of 0.
  track.sample_duration = duration == MP4_INVALID_DURATION ? 0 : duration;
  file->tracks.push_back(track);
  return track.id;
}

// A video track with its picture size and the size of its sample length
// fields (1, 2 or 4 bytes); null when refused.
Mp4Track* NewVideoTrack(Mp4FileData* file, const char* format, uint32_t timescale, MP4Duration duration,
                        uint16_t width, uint16_t height, uint8_t length_size_minus_one) {
  // Accepts 0, 1 and 3, that is, length fields of 1, 2 or 4 bytes.
  if (length_size_minus_one > 3 || length_size_minus_one == 2) return nullptr;
  MP4TrackId id = NewTrack(file, "vide", format, timescale, duration);
  if (id == MP4_INVALID_TRACK_ID) return nullptr;
  // A pointer into the track vector, used here before any other track is added, since a later
  // push_back may move the tracks.
  Mp4Track* track = Mp4FindTrack(file, id);
  track->width = width;
  track->height = height;
  track->length_size_minus_one = length_size_minus_one;
  return track;
}

// Parameter sets are kept once each, in the order they came.
void AddParameterSet(MP4FileHandle handle, MP4TrackId id, const char* format, std::vector<Bytes> Mp4Track::*list,
                     const uint8_t* data, uint16_t length) {
  Mp4Track* track = WritableTrack(handle, id);
  // Calls are silently ignored on a track of another format, on null data or on zero length.
  if (track == nullptr || track->format != format || data == nullptr || length == 0) return;
  Bytes unit(data, data + length);
  // Duplicates are detected by comparing the bytes.
  for (const Bytes& known : track->*list) {
    if (known == unit) return;
  }
  (track->*list).push_back(unit);
}
}  // namespace

// The handle is the Mp4FileData pointer itself.
Mp4FileData* Mp4Data(void* handle) { return static_cast<Mp4FileData*>(handle); }

Mp4Track* Mp4FindTrack(Mp4FileData* file, uint32_t id) {
  if (file == nullptr) return nullptr;
  for (Mp4Track& track : file->tracks) {
    if (track.id == id) return &track;
  }
  return nullptr;
}

MP4FileHandle MP4CreateEx(const char* fileName, uint32_t flags, int add_ftyp, int add_iods, char* majorBrand,
                          uint32_t minorVersion, char** compatibleBrands, uint32_t compatibleBrandsCount) {
  (void)flags;
  if (fileName == nullptr) return MP4_INVALID_FILE_HANDLE;
  FILE* out = fopen(fileName, "wb");
  if (out == nullptr) return MP4_INVALID_FILE_HANDLE;
  // Set before anything is written to the stream, as setvbuf requires.
  setvbuf(out, nullptr, _IOFBF, kFileBuffer);
  auto* file = new Mp4FileData;
  file->file = out;
  file->writing = true;
  file->iods = add_iods != 0;
  // The brand fields are taken only when a major brand is given; null entries among the compatible
  // brands are skipped.
  if (majorBrand != nullptr) {
    file->major_brand = majorBrand;
    file->minor_version = minorVersion;
    file->compatible_brands.clear();
    for (uint32_t i = 0; compatibleBrands != nullptr && i < compatibleBrandsCount; ++i) {
      if (compatibleBrands[i] != nullptr) file->compatible_brands.push_back(compatibleBrands[i]);
    }
  }
  // "ftyp" is optional, but the "mdat" header is always written; a failure closes the file and
  // frees the data.
  if ((add_ftyp && !WriteFtyp(file)) || !WriteMdatHeader(file)) {
    fclose(out);
    delete file;
    return MP4_INVALID_FILE_HANDLE;
  }
  return file;
}

bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value) {
  Mp4FileData* file = Mp4Data(hFile);
  if (file == nullptr || value == 0) return false;
  file->timescale = value;
  return true;
}

void MP4SetAudioProfileLevel(MP4FileHandle hFile, uint8_t value) {
  if (Mp4FileData* file = Mp4Data(hFile)) file->audio_profile = value;
}

void MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value) {
  if (Mp4FileData* file = Mp4Data(hFile)) file->video_profile = value;
}

MP4TrackId MP4AddAudioTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint8_t audioType) {
  Mp4FileData* file = Mp4Data(hFile);
  MP4TrackId id = NewTrack(file, "soun", "mp4a", timeScale, sampleDuration);
  if (id != MP4_INVALID_TRACK_ID) Mp4FindTrack(file, id)->object_type = audioType;
  return id;
}

bool MP4SetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pConfig, uint32_t configSize) {
  Mp4Track* track = WritableTrack(hFile, trackId);
  // The configuration is limited to 1024 bytes; a null pointer with size 0 clears it.
  if (track == nullptr || track->format != "mp4a" || (pConfig == nullptr && configSize > 0) || configSize > 1024) {
    return false;
  }
  track->es_config.assign(pConfig, pConfig + configSize);
  return true;
}

MP4TrackId MP4AddTrack(MP4FileHandle hFile, const char* type, uint32_t timeScale) {
  // A generic track uses its type as its format too.
  return NewTrack(Mp4Data(hFile), type, type, timeScale, MP4_INVALID_DURATION);
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t AVCProfileIndication, uint8_t profile_compat,
                                uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne) {
  Mp4Track* track = NewVideoTrack(Mp4Data(hFile), "avc1", timeScale, sampleDuration, width, height,
                                  sampleLenFieldSizeMinusOne);
  if (track == nullptr) return MP4_INVALID_TRACK_ID;
  track->avc_profile = AVCProfileIndication;
  track->avc_compat = profile_compat;
  track->avc_level = AVCLevelIndication;
  return track->id;
}

void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pSequence,
                                    uint16_t sequenceLen) {
  AddParameterSet(hFile, trackId, "avc1", &Mp4Track::sps, pSequence, sequenceLen);
}

void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pPict, uint16_t pictLen) {
  AddParameterSet(hFile, trackId, "avc1", &Mp4Track::pps, pPict, pictLen);
}

MP4TrackId MP4AddH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t sampleLenFieldSizeMinusOne) {
  Mp4Track* track = NewVideoTrack(Mp4Data(hFile), "hvc1", timeScale, sampleDuration, width, height,
                                  sampleLenFieldSizeMinusOne);
  return track ? track->id : MP4_INVALID_TRACK_ID;
}

void MP4AddH265VideoParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pVideo, uint16_t videoLen) {
  AddParameterSet(hFile, trackId, "hvc1", &Mp4Track::vps, pVideo, videoLen);
}

void MP4AddH265SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pSequence,
                                    uint16_t sequenceLen) {
  AddParameterSet(hFile, trackId, "hvc1", &Mp4Track::sps, pSequence, sequenceLen);
}

void MP4AddH265PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pPict, uint16_t pictLen) {
  AddParameterSet(hFile, trackId, "hvc1", &Mp4Track::pps, pPict, pictLen);
}

bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pBytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample) {
  Mp4FileData* file = Mp4Data(hFile);
  Mp4Track* track = WritableTrack(hFile, trackId);
  if (track == nullptr || (pBytes == nullptr && numBytes > 0)) return false;
  // An invalid duration means the track's default sample duration.
  if (duration == MP4_INVALID_DURATION) duration = track->sample_duration;
  // Durations and offsets are stored in 32 bits, so larger values are refused before anything is
  // written.
  if (duration > 0xFFFFFFFFull || renderingOffset > 0xFFFFFFFFull) return false;
  uint64_t at = file->write_at;
  // The offset is taken before the write, and the sample is recorded only if the write succeeded.
  if (!Put(file, pBytes, numBytes)) return false;
  track->offsets.push_back(at);
  track->sizes.push_back(numBytes);
  track->durations.push_back(static_cast<uint32_t>(duration));
  track->render_offsets.push_back(static_cast<uint32_t>(renderingOffset));
  track->sync.push_back(isSyncSample ? 1 : 0);
  // The track duration is kept as the running sum of sample durations.
  track->duration += duration;
  return true;
}

void MP4Close(MP4FileHandle hFile, uint32_t flags) {
  (void)flags;
  Mp4FileData* file = Mp4Data(hFile);
  if (file == nullptr) return;
  if (file->writing && !file->failed) {
    Bytes moov = Mp4BuildMoov(*file);
    // Measured before "moov" is appended, so it covers the "mdat" header and the samples: a
    // 16-byte header plus 1000 sample bytes gives 1016.
    uint64_t mdat_size = file->write_at - file->mdat_at;
    if (Put(file, moov.data(), moov.size()) &&
        fseeko(file->file, static_cast<off_t>(file->mdat_at + 8), SEEK_SET) == 0) {
      uint8_t size[8];
      Be64(size, mdat_size);
      if (fwrite(size, 1, sizeof(size), file->file) != sizeof(size)) file->failed = true;
    }
  }
  // The stream is closed and the data freed in every case, including read handles and failed
  // writes.
  if (file->file != nullptr) fclose(file->file);
  delete file;
}

// Releases buffers handed out by MP4ReadSample and MP4GetTrackESConfiguration.
void MP4Free(void* p) { free(p); }
