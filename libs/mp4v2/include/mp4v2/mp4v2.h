// MP4 files with mp4v2's interface: the calls the door station makes to
// record (H.264 or H.265 video, AAC audio and a raw "priv" track) and to read
// recordings back for playback. Our own small ISO base media file writer and
// reader, not the mp4v2 library.
//
// Writing: MP4CreateEx, add tracks, MP4WriteSample in any order of tracks,
// MP4Close. The media data lie in one "mdat" box after "ftyp"; "moov" is
// written at the end by MP4Close, so a file is readable only once closed.
// Reading: MP4Read parses "moov" (every length is checked against the bytes
// there: a malformed file is refused), then the queries and MP4ReadSample.
// A handle is used by one thread at a time.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* MP4FileHandle;
typedef uint32_t MP4TrackId;
typedef uint32_t MP4SampleId;  // 1 for the first sample
typedef uint64_t MP4Timestamp;
typedef uint64_t MP4Duration;

#define MP4_INVALID_FILE_HANDLE ((MP4FileHandle)0)
#define MP4_INVALID_TRACK_ID ((MP4TrackId)0)
#define MP4_INVALID_SAMPLE_ID ((MP4SampleId)0)
#define MP4_INVALID_DURATION ((MP4Duration)-1)

#define MP4_VIDEO_TRACK_TYPE "vide"
#define MP4_AUDIO_TRACK_TYPE "soun"
// Object type of an MPEG-4 audio (AAC) track.
#define MP4_MPEG4_AUDIO_TYPE 0x40

// Creation flags (both accepted; sizes and times grow to 64 bits by themselves).
#define MP4_CREATE_64BIT_DATA 0x01
#define MP4_CREATE_64BIT_TIME 0x02

// --- writing -------------------------------------------------------------
// majorBrand null: "mp42" with the compatible brands "mp42" and "isom".
// add_iods: write the initial object descriptor with the profile levels.
MP4FileHandle MP4CreateEx(const char* fileName, uint32_t flags, int add_ftyp, int add_iods, char* majorBrand,
                          uint32_t minorVersion, char** compatibleBrands, uint32_t compatibleBrandsCount);
bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value);
void MP4SetAudioProfileLevel(MP4FileHandle hFile, uint8_t value);
void MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value);

// An AAC track ("mp4a"); its AudioSpecificConfig is set with MP4SetTrackESConfiguration.
MP4TrackId MP4AddAudioTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint8_t audioType);
bool MP4SetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pConfig, uint32_t configSize);
// A track of another handler type (four characters, such as "priv"); its
// samples are stored as they are given.
MP4TrackId MP4AddTrack(MP4FileHandle hFile, const char* type, uint32_t timeScale);

// H.264 ("avc1"): samples are NAL units behind length fields of
// sampleLenFieldSizeMinusOne + 1 bytes; parameter sets without start codes.
MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t AVCProfileIndication, uint8_t profile_compat,
                                uint8_t AVCLevelIndication, uint8_t sampleLenFieldSizeMinusOne);
void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pSequence,
                                    uint16_t sequenceLen);
void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pPict, uint16_t pictLen);
// H.265 ("hvc1"), the same way with video, sequence and picture parameter sets.
MP4TrackId MP4AddH265VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                                uint16_t height, uint8_t sampleLenFieldSizeMinusOne);
void MP4AddH265VideoParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pVideo, uint16_t videoLen);
void MP4AddH265SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pSequence,
                                    uint16_t sequenceLen);
void MP4AddH265PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pPict, uint16_t pictLen);

// One sample; duration MP4_INVALID_DURATION takes the track's sample duration.
// false when the file cannot be written.
bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t* pBytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample);

// Finishes a written file (the "moov" box) and releases any handle.
void MP4Close(MP4FileHandle hFile, uint32_t flags);

// --- reading -------------------------------------------------------------
MP4FileHandle MP4Read(const char* fileName);
uint32_t MP4GetTimeScale(MP4FileHandle hFile);
// The longest track, in the movie's time scale.
MP4Duration MP4GetDuration(MP4FileHandle hFile);
// type null counts every track; subType is not used.
uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char* type, uint8_t subType);
MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char* type, uint8_t subType);
// The handler type ("vide", "soun", "priv", ...) or null.
const char* MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId);
// The sample entry's name ("avc1", "hvc1", "mp4a", ...) or null.
const char* MP4GetTrackMediaDataName(MP4FileHandle hFile, MP4TrackId trackId);
uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId);
MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId);
MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId);
uint16_t MP4GetTrackVideoWidth(MP4FileHandle hFile, MP4TrackId trackId);
uint16_t MP4GetTrackVideoHeight(MP4FileHandle hFile, MP4TrackId trackId);
// A copy of the AudioSpecificConfig (free it with MP4Free).
bool MP4GetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, uint8_t** ppConfig, uint32_t* pConfigSize);

// Parameter sets: arrays of copies ending with a null pointer and a 0 size;
// false (and nothing allocated) when the track has none of that codec.
bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t*** pSeqHeaders,
                                   uint32_t** pSeqHeaderSize, uint8_t*** pPictHeader, uint32_t** pPictHeaderSize);
void MP4FreeH264SeqPictHeaders(uint8_t** pSeqHeaders, uint32_t* pSeqHeaderSize, uint8_t** pPictHeader,
                               uint32_t* pPictHeaderSize);
bool MP4GetTrackH265SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t*** pVideoHeaders,
                                   uint32_t** pVideoHeaderSize, uint8_t*** pSeqHeaders, uint32_t** pSeqHeaderSize,
                                   uint8_t*** pPictHeader, uint32_t** pPictHeaderSize);
void MP4FreeH265SeqPictHeaders(uint8_t** pVideoHeaders, uint32_t* pVideoHeaderSize, uint8_t** pSeqHeaders,
                               uint32_t* pSeqHeaderSize, uint8_t** pPictHeader, uint32_t* pPictHeaderSize);

// Reads one sample. With *ppBytes null the buffer is allocated (free it with
// MP4Free); otherwise *pNumBytes gives its size on entry. The optional outputs
// may be null.
bool MP4ReadSample(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint8_t** ppBytes,
                   uint32_t* pNumBytes, MP4Timestamp* pStartTime, MP4Duration* pDuration, MP4Duration* pRenderingOffset,
                   bool* pIsSyncSample);
void MP4Free(void* p);

#ifdef __cplusplus
}
#endif
