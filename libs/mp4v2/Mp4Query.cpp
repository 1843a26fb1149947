// Queries on an open file (written or read) and sample reading.
#include <cstdlib>
#include <cstring>

#include "Mp4File.h"
#include "mp4v2/mp4v2.h"

namespace {
// Looks the id up in the handle's track list through Mp4FindTrack, which gives null for a null
// handle or for an id that no track has.
const Mp4Track* Track(MP4FileHandle handle, MP4TrackId id) { return Mp4FindTrack(Mp4Data(handle), id); }

// A number of a track, or 0 for a track that is not there.
template <typename T>
T TrackField(MP4FileHandle handle, MP4TrackId id, T Mp4Track::*field) {
  const Mp4Track* track = Track(handle, id);
  // T{} value-initializes, so a missing track reads as 0 for timescale, duration, width and height
  // alike.
  return track ? track->*field : T{};
}

// A null type matches every track; otherwise the track's type string must equal it exactly, so
// "vide" matches only a track whose type is those four characters.
bool TypeMatches(const Mp4Track& track, const char* type) { return type == nullptr || track.type == type; }

// Copies of parameter sets as arrays ending with a null pointer and a 0 size.
bool CopySets(const std::vector<Bytes>& sets, uint8_t*** headers, uint32_t** sizes) {
  // Both output pointers are required; nothing is allocated without them.
  if (headers == nullptr || sizes == nullptr) return false;
  *headers = static_cast<uint8_t**>(calloc(sets.size() + 1, sizeof(uint8_t*)));
  *sizes = static_cast<uint32_t*>(calloc(sets.size() + 1, sizeof(uint32_t)));
  // If either array could not be allocated, both are released (free on null does nothing) and the
  // outputs are cleared, so the caller has nothing to free.
  if (*headers == nullptr || *sizes == nullptr) {
    free(*headers);
    free(*sizes);
    *headers = nullptr;
    *sizes = nullptr;
    return false;
  }
  // The extra zeroed slot from calloc is the terminator: two sets fill slots 0 and 1, and slot 2
  // stays a null pointer with size 0. An empty set still gets a one-byte buffer, so a null pointer
  // inside the list only ever marks its end.
  for (size_t i = 0; i < sets.size(); ++i) {
    (*headers)[i] = static_cast<uint8_t*>(malloc(sets[i].empty() ? 1 : sets[i].size()));
    if ((*headers)[i] == nullptr) break;  // the list simply ends here
    memcpy((*headers)[i], sets[i].data(), sets[i].size());
    (*sizes)[i] = static_cast<uint32_t>(sets[i].size());
  }
  // True even when a copy stopped early, because the shorter list is still null-terminated and
  // FreeSets handles it the same way.
  return true;
}

void FreeSets(uint8_t** headers, uint32_t* sizes) {
  // Frees entries up to the null terminator, so a list cut short is handled too; with a null
  // headers array no entries are freed, but sizes is still released.
  for (size_t i = 0; headers != nullptr && headers[i] != nullptr; ++i) free(headers[i]);
  free(headers);
  free(sizes);
}
}  // namespace

uint32_t MP4GetTimeScale(MP4FileHandle hFile) {
  Mp4FileData* file = Mp4Data(hFile);
  // A null handle gives 0.
  return file ? file->timescale : 0;
}

MP4Duration MP4GetDuration(MP4FileHandle hFile) {
  Mp4FileData* file = Mp4Data(hFile);
  if (file == nullptr) return 0;
  // Each track's duration goes through Mp4Rescale from the track's timescale to the file's, and
  // the largest result is kept; a file with no tracks gives 0.
  MP4Duration longest = 0;
  for (const Mp4Track& track : file->tracks) {
    MP4Duration duration = Mp4Rescale(track.duration, track.timescale, file->timescale);
    if (duration > longest) longest = duration;
  }
  return longest;
}

uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char* type, uint8_t subType) {
  (void)subType;
  Mp4FileData* file = Mp4Data(hFile);
  if (file == nullptr) return 0;
  uint32_t count = 0;
  // subType plays no part; a null type counts every track.
  for (const Mp4Track& track : file->tracks) count += TypeMatches(track, type) ? 1 : 0;
  return count;
}

MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char* type, uint8_t subType) {
  (void)subType;
  Mp4FileData* file = Mp4Data(hFile);
  if (file == nullptr) return MP4_INVALID_TRACK_ID;
  // index counts only matching tracks, from 0: with tracks of type vide, soun, vide and type
  // "vide", index 1 returns the third track's id.
  uint16_t seen = 0;
  for (const Mp4Track& track : file->tracks) {
    if (!TypeMatches(track, type)) continue;
    if (seen++ == index) return track.id;
  }
  return MP4_INVALID_TRACK_ID;
}

const char* MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId) {
  const Mp4Track* track = Track(hFile, trackId);
  // The pointer refers to the handle's own string; it is not a copy and must not be freed.
  return track ? track->type.c_str() : nullptr;
}

const char* MP4GetTrackMediaDataName(MP4FileHandle hFile, MP4TrackId trackId) {
  const Mp4Track* track = Track(hFile, trackId);
  return track ? track->format.c_str() : nullptr;
}

uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId) {
  return TrackField(hFile, trackId, &Mp4Track::timescale);
}

MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId) {
  return TrackField(hFile, trackId, &Mp4Track::duration);
}

MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId) {
  const Mp4Track* track = Track(hFile, trackId);
  // Reading and writing both keep one entry in sizes per sample, so its length is the sample
  // count.
  return track ? static_cast<MP4SampleId>(track->sizes.size()) : 0;
}

uint16_t MP4GetTrackVideoWidth(MP4FileHandle hFile, MP4TrackId trackId) {
  return TrackField(hFile, trackId, &Mp4Track::width);
}

uint16_t MP4GetTrackVideoHeight(MP4FileHandle hFile, MP4TrackId trackId) {
  return TrackField(hFile, trackId, &Mp4Track::height);
}

bool MP4GetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, uint8_t** ppConfig, uint32_t* pConfigSize) {
  const Mp4Track* track = Track(hFile, trackId);
  if (track == nullptr || ppConfig == nullptr || pConfigSize == nullptr) return false;
  *ppConfig = nullptr;
  *pConfigSize = 0;
  // An empty configuration returns false, with the outputs already set to null and 0.
  if (track->es_config.empty()) return false;
  *ppConfig = static_cast<uint8_t*>(malloc(track->es_config.size()));
  if (*ppConfig == nullptr) return false;
  // The caller owns this copy and releases it with MP4Free, which calls free.
  memcpy(*ppConfig, track->es_config.data(), track->es_config.size());
  *pConfigSize = static_cast<uint32_t>(track->es_config.size());
  return true;
}

bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t*** pSeqHeaders,
                                   uint32_t** pSeqHeaderSize, uint8_t*** pPictHeader, uint32_t** pPictHeaderSize) {
  const Mp4Track* track = Track(hFile, trackId);
  // Only "avc1" tracks with at least one SPS or PPS qualify; a track with SPSs but no PPS still
  // succeeds, and its PPS list then holds only the terminator.
  if (track == nullptr || track->format != "avc1" || (track->sps.empty() && track->pps.empty())) return false;
  if (!CopySets(track->sps, pSeqHeaders, pSeqHeaderSize)) return false;
  // When the second copy fails, the first list is released so that a false result leaves nothing
  // allocated.
  if (!CopySets(track->pps, pPictHeader, pPictHeaderSize)) {
    FreeSets(*pSeqHeaders, *pSeqHeaderSize);
    return false;
  }
  return true;
}

void MP4FreeH264SeqPictHeaders(uint8_t** pSeqHeaders, uint32_t* pSeqHeaderSize, uint8_t** pPictHeader,
                               uint32_t* pPictHeaderSize) {
  // Takes the arrays themselves, not the addresses given to the getter, and frees each entry, then
  // the array and its sizes.
  FreeSets(pSeqHeaders, pSeqHeaderSize);
  FreeSets(pPictHeader, pPictHeaderSize);
}

bool MP4GetTrackH265SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t*** pVideoHeaders,
                                   uint32_t** pVideoHeaderSize, uint8_t*** pSeqHeaders, uint32_t** pSeqHeaderSize,
                                   uint8_t*** pPictHeader, uint32_t** pPictHeaderSize) {
  const Mp4Track* track = Track(hFile, trackId);
  // Same rule as the H.264 getter, with "hvc1" and a VPS list that also counts toward the
  // at-least-one-set check.
  if (track == nullptr || track->format != "hvc1" || (track->vps.empty() && track->sps.empty() && track->pps.empty())) {
    return false;
  }
  if (!CopySets(track->vps, pVideoHeaders, pVideoHeaderSize)) return false;
  if (!CopySets(track->sps, pSeqHeaders, pSeqHeaderSize)) {
    FreeSets(*pVideoHeaders, *pVideoHeaderSize);
    return false;
  }
  // Each later failure frees every list copied before it, in turn.
  if (!CopySets(track->pps, pPictHeader, pPictHeaderSize)) {
    FreeSets(*pVideoHeaders, *pVideoHeaderSize);
    FreeSets(*pSeqHeaders, *pSeqHeaderSize);
    return false;
  }
  return true;
}

void MP4FreeH265SeqPictHeaders(uint8_t** pVideoHeaders, uint32_t* pVideoHeaderSize, uint8_t** pSeqHeaders,
                               uint32_t* pSeqHeaderSize, uint8_t** pPictHeader, uint32_t* pPictHeaderSize) {
  FreeSets(pVideoHeaders, pVideoHeaderSize);
  FreeSets(pSeqHeaders, pSeqHeaderSize);
  FreeSets(pPictHeader, pPictHeaderSize);
}

bool MP4ReadSample(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint8_t** ppBytes,
                   uint32_t* pNumBytes, MP4Timestamp* pStartTime, MP4Duration* pDuration, MP4Duration* pRenderingOffset,
                   bool* pIsSyncSample) {
  Mp4FileData* file = Mp4Data(hFile);
  const Mp4Track* track = Mp4FindTrack(file, trackId);
  // Only handles without the writing flag are read. A null handle yields a null track, so file is
  // never dereferenced in that case.
  if (track == nullptr || file->writing || ppBytes == nullptr || pNumBytes == nullptr) return false;
  // Sample ids start at 1: for 10 samples, ids 1 to 10 are accepted, and id 1 reads index 0.
  if (sampleId == MP4_INVALID_SAMPLE_ID || sampleId > track->sizes.size()) return false;
  size_t index = sampleId - 1;
  uint32_t size = track->sizes[index];
  bool allocated = false;
  // With a null buffer, one is allocated to the sample's size (at least one byte, so an empty
  // sample still gets a pointer). Otherwise *pNumBytes must give the capacity of the caller's
  // buffer.
  if (*ppBytes == nullptr) {
    *ppBytes = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    if (*ppBytes == nullptr) return false;
    allocated = true;
  } else if (*pNumBytes < size) {
    return false;
  }
  // Seeks to the stored offset and needs exactly size bytes. On failure only a buffer allocated
  // here is freed and reset.
  if (fseeko(file->file, static_cast<off_t>(track->offsets[index]), SEEK_SET) != 0 ||
      fread(*ppBytes, 1, size, file->file) != size) {
    if (allocated) {
      free(*ppBytes);
      *ppBytes = nullptr;
    }
    return false;
  }
  *pNumBytes = size;
  if (pStartTime) {
    MP4Timestamp start = 0;
    // The start time is the sum of the earlier samples' durations in the track's timescale:
    // durations 3000, 3000 and 1500 give sample 3 a start of 6000.
    for (size_t i = 0; i < index; ++i) start += track->durations[i];
    *pStartTime = start;
  }
  if (pDuration) *pDuration = track->durations[index];
  if (pRenderingOffset) *pRenderingOffset = track->render_offsets[index];
  // Any nonzero sync byte counts as a sync sample.
  if (pIsSyncSample) *pIsSyncSample = track->sync[index] != 0;
  return true;
}
