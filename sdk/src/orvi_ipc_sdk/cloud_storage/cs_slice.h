// The upload side of cloud event storage: frames of the main video and the
// audio go into a slice buffer as records (type u32, length u32, time stamp
// u64 ms, pts u64, data; I-frames and audio AES-128-CBC with PKCS#7 padding
// under the media key and the vector, the length being the encrypted length;
// P-frames in clear). A slice is PUT as "<g>_<offset>.media" once it is older
// than the slice duration; a group (named by its start g) is announced when it
// starts and ends, and a new one starts after 1800 s and once at local
// midnight. The caller (the upload thread) owns the slicer; nothing here locks.
#pragma once

#include <cstdint>

#define CS_RECORD_HEAD_LEN 24
#define CS_GROUP_SECONDS 1800
#define CS_RETAKE (-2015)   // the frame is to be handed in again
#define CS_FILE_NAME_LEN 24

struct CsSlicerHooks {
  // PUT of one slice: 0 or an error.
  int (*put)(const char* name, const uint8_t* data, uint32_t len, void* arg);
  // Group start (end 0) or end notice: 0 or an error.
  int (*notice)(int start, uint32_t group, uint32_t end, void* arg);
  void* arg;
  // Optional: pads and encrypts a key frame or audio frame into out (*out_len
  // its capacity on entry, the padded length on return) under the slicer's
  // key and vector; nonzero falls back to the built-in cipher.
  int (*encrypt)(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* arg);
};

struct CsSlicer {
  uint8_t* buf;
  uint32_t size;
  uint32_t used;
  uint8_t* out;        // encryption output: largest frame + 16
  uint32_t out_size;
  uint8_t key[16];
  uint8_t iv[16];
  bool key_ok;         // without a key nothing is uploaded encrypted
  uint32_t slice_duration;
  bool open;           // a group is open (uploading)
  uint32_t group_start;
  uint32_t slice_start;
  uint32_t last_frame;     // time of the last buffered frame
  int last_midnight_day;   // day number of the last midnight group, -1 none
  bool wait_iframe;
  bool audio_on;           // off: audio as zero bytes of the same length
  char file[CS_FILE_NAME_LEN];
  CsSlicerHooks hooks;
};

// Buffers from Malloc. 0; -2 bad arguments; -3 out of memory.
int cs_slicer_init(CsSlicer* s, uint32_t buffer_size, uint32_t largest_frame, uint32_t slice_duration,
                   const CsSlicerHooks* hooks);
void cs_slicer_free(CsSlicer* s);
// The media key (16 bytes) and vector; null key: none (encrypted frames are
// then dropped).
void cs_slicer_set_key(CsSlicer* s, const uint8_t* key, const uint8_t* iv);
// Opens group t: "<t>_0000.media", the buffer empty, the start notice. 0 or the notice's error.
int cs_slicer_start_group(CsSlicer* s, uint32_t t);
// Uploads the rest, closes the group and sends the end notice.
int cs_slicer_stop_group(CsSlicer* s);
// One frame (type 0 P, 1 I, 3 audio; time stamp in ms). 0 buffered or
// dropped; CS_RETAKE after a new slice or group (hand the frame in again);
// -2 bad arguments or no open group; -EIO a failed PUT.
int __upload_media_frame(CsSlicer* s, uint32_t type, const uint8_t* data, uint32_t len, uint64_t ts_ms,
                         uint64_t pts);
