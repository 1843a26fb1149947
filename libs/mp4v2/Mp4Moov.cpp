// Builds the "moov" box of a written file: movie and track headers, the
// sample descriptions (avcC, hvcC, esds) and the sample tables.
#include <algorithm>
#include <cstring>

#include "Mp4File.h"

namespace {
constexpr uint16_t kLanguageUnd = 0x55C4;  // "und", packed
// Unity transformation matrix as mvhd and tkhd store it: 16.16 fixed point, except the last
// column, which is 2.30 (0x40000000 is 1.0).
const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Appends big-endian fields to a byte vector. Begin writes a zero size and the type and returns
// the box's start; End patches the size to cover everything written since, header included. Nested
// boxes must be ended in reverse order of their Begin calls.
class Box {
 public:
  explicit Box(Bytes* out) : out_(out) {}
  size_t Begin(const char* type) {
    size_t at = out_->size();
    U32(0);
    Fourcc(type);
    return at;
  }
  // Full box: the header, then one byte of version and 24 bits of flags.
  size_t BeginFull(const char* type, uint8_t version, uint32_t flags) {
    size_t at = Begin(type);
    U32(static_cast<uint32_t>(version) << 24 | (flags & 0xFFFFFF));
    return at;
  }
  void End(size_t at) {
    uint32_t size = static_cast<uint32_t>(out_->size() - at);
    for (int i = 0; i < 4; ++i) (*out_)[at + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  }
  void U8(uint8_t v) { out_->push_back(v); }
  void U16(uint16_t v) { U8(static_cast<uint8_t>(v >> 8)), U8(static_cast<uint8_t>(v)); }
  void U24(uint32_t v) { U8(static_cast<uint8_t>(v >> 16)), U16(static_cast<uint16_t>(v)); }
  void U32(uint32_t v) { U16(static_cast<uint16_t>(v >> 16)), U16(static_cast<uint16_t>(v)); }
  void U64(uint64_t v) { U32(static_cast<uint32_t>(v >> 32)), U32(static_cast<uint32_t>(v)); }
  void Zeros(size_t n) { out_->insert(out_->end(), n, 0); }
  void Add(const Bytes& bytes) { out_->insert(out_->end(), bytes.begin(), bytes.end()); }
  // Codes shorter than four characters are padded with spaces; longer ones are cut to four.
  void Fourcc(const std::string& code) {
    for (size_t i = 0; i < 4; ++i) U8(i < code.size() ? static_cast<uint8_t>(code[i]) : ' ');
  }
  // An MPEG-4 descriptor: tag, expandable length, body.
  void Descriptor(uint8_t tag, const Bytes& body) {
    U8(tag);
    // The length is written base-128, most significant group first, in at most four bytes, with
    // the high bit set on every byte except the last. For a 200-byte body the groups are 1 and 72,
    // written as 0x81 0x48.
    size_t length = body.size();
    uint8_t parts[4];
    int count = 0;
    do {
      parts[count++] = static_cast<uint8_t>(length & 0x7F);
      length >>= 7;
    } while (length > 0 && count < 4);
    for (int i = count - 1; i >= 0; --i) U8(static_cast<uint8_t>(parts[i] | (i > 0 ? 0x80 : 0)));
    Add(body);
  }

 private:
  Bytes* out_;
};

// Creation and modification times (not kept), 64-bit in version 1 boxes.
void TimeFields(Box& box, bool wide) { box.Zeros(wide ? 16 : 8); }

// Bits of an H.265 RBSP (emulation prevention removed) for the hvcC fields.
class Bits {
 public:
  explicit Bits(const Bytes& nal) {
    for (size_t i = 2; i < nal.size(); ++i) {  // after the 2-byte NAL header
      // Each 0x03 that follows two zero bytes is dropped; i >= 4 keeps both of those zeros inside
      // the payload rather than the header.
      if (i >= 4 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
      rbsp_.push_back(nal[i]);
    }
  }
  // Reads n bits, most significant first. Past the end it returns 0 and clears ok_; the position
  // does not move, so every later read fails too.
  uint32_t Get(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
      if (at_ >= rbsp_.size() * 8) {
        ok_ = false;
        return 0;
      }
      value = value << 1 | ((rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return value;
  }
  // Unsigned Exp-Golomb: count the leading zero bits, then read that many more. For 00101, two
  // zeros are followed by 01, giving (1<<2) - 1 + 1 = 4. Thirty-two zeros or a failed read give 0.
  uint32_t Golomb() {
    int zeros = 0;
    while (ok_ && Get(1) == 0 && zeros < 32) ++zeros;
    return zeros >= 32 ? 0 : (1u << zeros) - 1 + Get(zeros);
  }
  bool ok() const { return ok_; }

 private:
  Bytes rbsp_;
  size_t at_ = 0;
  bool ok_ = true;
};

// hvcC fields taken from the SPS. The defaults (4:2:0 chroma, 8-bit samples) stand when there is
// no SPS or it is cut short.
struct HevcInfo {
  uint8_t ptl[12] = {0x01, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 93};  // Main profile, level 3.1
  uint8_t sub_layers = 1;
  uint8_t nested = 1;
  uint8_t chroma = 1;
  uint8_t luma_depth = 8, chroma_depth = 8;
};

// Walks the start of an H.265 SPS in bitstream order, only as far as the bit depths. The 12
// general profile, tier and level bytes are copied as they are once all are read; if the SPS ends
// before them, the defaults are returned untouched.
HevcInfo ParseHevcSps(const Bytes& sps) {
  HevcInfo info;
  Bits bits(sps);
  bits.Get(4);  // sps_video_parameter_set_id
  uint32_t max_sub_layers_minus1 = bits.Get(3);
  uint32_t nested = bits.Get(1);
  uint8_t ptl[12];
  for (uint8_t& byte : ptl) byte = static_cast<uint8_t>(bits.Get(8));
  if (!bits.ok()) return info;
  memcpy(info.ptl, ptl, sizeof(ptl));
  info.sub_layers = static_cast<uint8_t>(max_sub_layers_minus1 + 1);
  info.nested = static_cast<uint8_t>(nested);
  uint32_t profile_present[8] = {}, level_present[8] = {};
  // Per-sub-layer presence flags come first. When there are sub-layers, two-bit fields pad them to
  // eight entries, followed by the sub-layer profiles (88 bits each) and levels (8 bits), which
  // are skipped.
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = bits.Get(1);
    level_present[i] = bits.Get(1);
  }
  if (max_sub_layers_minus1 > 0) {
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) bits.Get(2);
  }
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) bits.Get(32), bits.Get(32), bits.Get(24);
    if (level_present[i]) bits.Get(8);
  }
  bits.Golomb();  // sps_seq_parameter_set_id
  uint32_t chroma = bits.Golomb();
  // separate_colour_plane_flag is present only for chroma format 3 (4:4:4).
  if (chroma == 3) bits.Get(1);
  bits.Golomb(), bits.Golomb();                                                 // picture width and height
  if (bits.Get(1)) bits.Golomb(), bits.Golomb(), bits.Golomb(), bits.Golomb();  // conformance window
  uint32_t luma = bits.Golomb();
  uint32_t chroma_depth = bits.Golomb();
  // Chroma format and depths are taken only when every read succeeded and the values fit.
  // Otherwise the profile and sub-layer data already taken are paired with the default format.
  if (bits.ok() && chroma <= 3 && luma <= 8 && chroma_depth <= 8) {
    info.chroma = static_cast<uint8_t>(chroma);
    info.luma_depth = static_cast<uint8_t>(luma + 8);
    info.chroma_depth = static_cast<uint8_t>(chroma_depth + 8);
  }
  return info;
}

void AvcConfig(Box& box, const Mp4Track& track) {
  size_t at = box.Begin("avcC");
  box.U8(1);
  box.U8(track.avc_profile);
  box.U8(track.avc_compat);
  box.U8(track.avc_level);
  box.U8(static_cast<uint8_t>(0xFC | (track.length_size_minus_one & 3)));
  // The SPS count has five bits and the PPS count eight, so at most 31 SPS and 255 PPS are
  // written, and each count matches the units that follow. Each unit is preceded by its 16-bit
  // length.
  box.U8(static_cast<uint8_t>(0xE0 | std::min<size_t>(track.sps.size(), 31)));
  for (size_t i = 0; i < track.sps.size() && i < 31; ++i) {
    box.U16(static_cast<uint16_t>(track.sps[i].size()));
    box.Add(track.sps[i]);
  }
  box.U8(static_cast<uint8_t>(std::min<size_t>(track.pps.size(), 255)));
  for (size_t i = 0; i < track.pps.size() && i < 255; ++i) {
    box.U16(static_cast<uint16_t>(track.pps[i].size()));
    box.Add(track.pps[i]);
  }
  box.End(at);
}

void HevcConfig(Box& box, const Mp4Track& track) {
  // Only the first SPS is parsed; without one, the record carries the HevcInfo defaults.
  HevcInfo info = track.sps.empty() ? HevcInfo{} : ParseHevcSps(track.sps.front());
  size_t at = box.Begin("hvcC");
  box.U8(1);
  for (uint8_t byte : info.ptl) box.U8(byte);
  box.U16(0xF000);  // min_spatial_segmentation_idc 0
  box.U8(0xFC);     // parallelismType 0
  // The reserved high bits of these fields are written as ones, with the values in the low bits.
  box.U8(static_cast<uint8_t>(0xFC | info.chroma));
  box.U8(static_cast<uint8_t>(0xF8 | (info.luma_depth - 8)));
  box.U8(static_cast<uint8_t>(0xF8 | (info.chroma_depth - 8)));
  box.U16(0);  // avgFrameRate
  // numTemporalLayers in three bits, then temporalIdNested, then lengthSizeMinusOne;
  // constantFrameRate stays 0.
  box.U8(static_cast<uint8_t>((info.sub_layers & 7) << 3 | (info.nested & 1) << 2 | (track.length_size_minus_one & 3)));
  // NAL unit types 32, 33 and 34 are the VPS, SPS and PPS arrays. An empty kind is left out and
  // not counted.
  const std::pair<uint8_t, const std::vector<Bytes>*> arrays[3] = {
      {32, &track.vps}, {33, &track.sps}, {34, &track.pps}};
  uint8_t count = 0;
  for (const auto& array : arrays) count += array.second->empty() ? 0 : 1;
  box.U8(count);
  for (const auto& array : arrays) {
    if (array.second->empty()) continue;
    box.U8(static_cast<uint8_t>(0x80 | array.first));  // complete array
    box.U16(static_cast<uint16_t>(array.second->size()));
    for (const Bytes& unit : *array.second) {
      box.U16(static_cast<uint16_t>(unit.size()));
      box.Add(unit);
    }
  }
  box.End(at);
}

// Data reference index 1 points at the single "url " entry written in dref. Only avc1 and hvc1 get
// a configuration box, and it is nested before the entry's size is patched.
void VisualEntry(Box& box, const Mp4Track& track) {
  size_t at = box.Begin(track.format.c_str());
  box.Zeros(6);
  box.U16(1);  // data reference index
  box.Zeros(16);
  box.U16(track.width);
  box.U16(track.height);
  box.U32(0x00480000);  // 72 dpi
  box.U32(0x00480000);
  box.U32(0);
  box.U16(1);  // frame count
  box.Zeros(32);
  box.U16(0x0018);
  box.U16(0xFFFF);
  if (track.format == "avc1") AvcConfig(box, track);
  if (track.format == "hvc1") HevcConfig(box, track);
  box.End(at);
}

void AudioEntry(Box& box, const Mp4Track& track) {
  // Rate and channels from the AudioSpecificConfig when there is one.
  static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
  uint32_t rate = track.timescale;
  uint16_t channels = 2;
  if (track.es_config.size() >= 2) {
    // The sampling-frequency index spans the low three bits of byte 0 and the top bit of byte 1,
    // and the channel configuration is the next four bits. For 0x11 0x90: index 1<<1 | 1 = 3
    // (48000), channels 2. An index past the table keeps the track time scale.
    uint32_t index = (track.es_config[0] & 0x7) << 1 | track.es_config[1] >> 7;
    if (index < 13) rate = kRates[index];
    channels = static_cast<uint16_t>((track.es_config[1] >> 3) & 0xF);
    if (channels == 0) channels = 2;
  }
  size_t at = box.Begin("mp4a");
  box.Zeros(6);
  box.U16(1);
  box.Zeros(8);
  box.U16(channels);
  box.U16(16);
  box.U32(0);
  // The rate is 16.16 fixed point, which cannot hold rates above 65535, such as 96000; those are
  // written as 0.
  box.U32(rate <= 0xFFFF ? rate << 16 : 0);
  size_t esds = box.BeginFull("esds", 0, 0);
  // Descriptors are built inside out in separate buffers, because each length precedes its body.
  // The decoder configuration (with the AudioSpecificConfig as tag 5 when present) goes into the
  // ES descriptor, and that goes into esds.
  Bytes decoder_config;
  Box config(&decoder_config);
  config.U8(track.object_type);
  config.U8(0x15);  // audio stream (5), not upstream, reserved 1
  config.U24(0);    // buffer size
  config.U32(0);    // maximum bit rate
  config.U32(0);    // average bit rate
  if (!track.es_config.empty()) config.Descriptor(0x05, track.es_config);
  Bytes es;
  Box descriptor(&es);
  descriptor.U16(0);  // ES_ID
  descriptor.U8(0);   // no dependence, URL or OCR stream
  descriptor.Descriptor(0x04, decoder_config);
  descriptor.Descriptor(0x06, Bytes{0x02});  // SL config: predefined MP4
  box.Descriptor(0x03, es);
  box.End(esds);
  box.End(at);
}

// A bare sample entry, six reserved bytes and the data reference index, for any format without its
// own layout here.
void OtherEntry(Box& box, const Mp4Track& track) {
  size_t at = box.Begin(track.format.c_str());
  box.Zeros(6);
  box.U16(1);
  box.End(at);
}

// A table of (count, value) runs of equal values, as "stts" and "ctts" hold them.
void RunTable(Box& box, const char* type, const std::vector<uint32_t>& values) {
  // Equal neighbours merge into one run: 40, 40, 40, 80 give the entries (3, 40) and (1, 80). An
  // empty list gives a table with no entries.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t value : values) {
    if (!runs.empty() && runs.back().second == value) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, value);
    }
  }
  size_t at = box.BeginFull(type, 0, 0);
  box.U32(static_cast<uint32_t>(runs.size()));
  for (const auto& run : runs) box.U32(run.first), box.U32(run.second);
  box.End(at);
}

void SampleTables(Box& box, const Mp4Track& track) {
  size_t stbl = box.Begin("stbl");
  size_t stsd = box.BeginFull("stsd", 0, 0);
  box.U32(1);
  // Video entries are chosen by handler type and audio by format, so a sound track whose format is
  // not mp4a gets the bare entry.
  if (track.type == "vide") {
    VisualEntry(box, track);
  } else if (track.format == "mp4a") {
    AudioEntry(box, track);
  } else {
    OtherEntry(box, track);
  }
  box.End(stsd);

  size_t count = track.sizes.size();
  // Time to sample: runs of equal durations.
  RunTable(box, "stts", track.durations);
  // ctts is written only when some render offset is nonzero.
  if (std::any_of(track.render_offsets.begin(), track.render_offsets.end(), [](uint32_t v) { return v != 0; })) {
    RunTable(box, "ctts", track.render_offsets);
  }

  // Sync samples are listed by 1-based number, and only for video. Tracks without stss have every
  // sample as a sync sample.
  if (track.type == "vide") {
    size_t stss = box.BeginFull("stss", 0, 0);
    uint32_t syncs = static_cast<uint32_t>(std::count(track.sync.begin(), track.sync.end(), 1));
    box.U32(syncs);
    for (size_t i = 0; i < count; ++i) {
      if (track.sync[i]) box.U32(static_cast<uint32_t>(i + 1));
    }
    box.End(stss);
  }

  // Chunks: runs of samples that lie one after the other in the file.
  std::vector<uint64_t> chunk_offsets;
  std::vector<uint32_t> chunk_samples;
  // A sample joins the previous chunk when it starts exactly where the previous sample ended.
  // Offsets 100 (10 bytes), 110 (20 bytes) and 500 give chunks at 100 (two samples) and 500 (one).
  for (size_t i = 0; i < count; ++i) {
    bool follows = i > 0 && track.offsets[i] == track.offsets[i - 1] + track.sizes[i - 1];
    if (follows) {
      ++chunk_samples.back();
    } else {
      chunk_offsets.push_back(track.offsets[i]);
      chunk_samples.push_back(1);
    }
  }
  size_t stsc = box.BeginFull("stsc", 0, 0);
  std::vector<std::pair<uint32_t, uint32_t>> chunk_runs;  // first chunk, samples per chunk
  // stsc records only where the samples-per-chunk count changes, with 1-based chunk numbers and
  // description 1. Chunk sizes 2, 2, 1, 1, 3 give (1, 2), (3, 1), (5, 3).
  for (size_t i = 0; i < chunk_samples.size(); ++i) {
    if (chunk_runs.empty() || chunk_runs.back().second != chunk_samples[i]) {
      chunk_runs.emplace_back(static_cast<uint32_t>(i + 1), chunk_samples[i]);
    }
  }
  box.U32(static_cast<uint32_t>(chunk_runs.size()));
  for (const auto& run : chunk_runs) box.U32(run.first), box.U32(run.second), box.U32(1);
  box.End(stsc);

  size_t stsz = box.BeginFull("stsz", 0, 0);
  // A default size of 0 means each sample's size is listed.
  box.U32(0);
  box.U32(static_cast<uint32_t>(count));
  for (uint32_t size : track.sizes) box.U32(size);
  box.End(stsz);

  // co64 with 64-bit offsets is chosen when the last chunk starts beyond 32 bits; otherwise stco.
  bool wide = !chunk_offsets.empty() && chunk_offsets.back() > 0xFFFFFFFFull;
  size_t stco = box.BeginFull(wide ? "co64" : "stco", 0, 0);
  box.U32(static_cast<uint32_t>(chunk_offsets.size()));
  for (uint64_t offset : chunk_offsets) {
    if (wide) {
      box.U64(offset);
    } else {
      box.U32(static_cast<uint32_t>(offset));
    }
  }
  box.End(stco);
  box.End(stbl);
}

void Track(Box& box, const Mp4FileData& file, const Mp4Track& track) {
  // tkhd holds the duration in the movie time scale and mdhd in the track's own. Each uses version
  // 1 only when its own value needs 64 bits.
  uint64_t movie_duration = Mp4Rescale(track.duration, track.timescale, file.timescale);
  size_t trak = box.Begin("trak");

  bool wide = movie_duration > 0xFFFFFFFFull;
  size_t tkhd = box.BeginFull("tkhd", wide ? 1 : 0, 0x000003);  // enabled, in the movie
  TimeFields(box, wide);
  box.U32(track.id);
  box.U32(0);
  if (wide) {
    box.U64(movie_duration);
  } else {
    box.U32(static_cast<uint32_t>(movie_duration));
  }
  box.Zeros(8);
  box.U16(0);  // layer
  box.U16(0);  // alternate group
  // Volume 1.0 in 8.8 fixed point for sound tracks, 0 otherwise; width and height follow in 16.16.
  box.U16(track.type == "soun" ? 0x0100 : 0);
  box.U16(0);
  for (uint32_t value : kMatrix) box.U32(value);
  box.U32(static_cast<uint32_t>(track.width) << 16);
  box.U32(static_cast<uint32_t>(track.height) << 16);
  box.End(tkhd);

  size_t mdia = box.Begin("mdia");
  wide = track.duration > 0xFFFFFFFFull;
  size_t mdhd = box.BeginFull("mdhd", wide ? 1 : 0, 0);
  TimeFields(box, wide);
  box.U32(track.timescale);
  if (wide) {
    box.U64(track.duration);
  } else {
    box.U32(static_cast<uint32_t>(track.duration));
  }
  box.U16(kLanguageUnd);
  box.U16(0);
  box.End(mdhd);

  size_t hdlr = box.BeginFull("hdlr", 0, 0);
  box.U32(0);
  box.Fourcc(track.type);
  box.Zeros(12);
  // The handler name is written with its terminating zero byte.
  const char* name = track.type == "vide" ? "VideoHandler" : track.type == "soun" ? "SoundHandler" : "DataHandler";
  box.Add(Bytes(name, name + strlen(name) + 1));
  box.End(hdlr);

  size_t minf = box.Begin("minf");
  // The media header follows the handler: vmhd (flag 1, zero graphics mode and colour), smhd (zero
  // balance) or an empty nmhd.
  if (track.type == "vide") {
    size_t vmhd = box.BeginFull("vmhd", 0, 1);
    box.Zeros(8);
    box.End(vmhd);
  } else if (track.type == "soun") {
    size_t smhd = box.BeginFull("smhd", 0, 0);
    box.Zeros(4);
    box.End(smhd);
  } else {
    box.End(box.BeginFull("nmhd", 0, 0));
  }
  size_t dinf = box.Begin("dinf");
  size_t dref = box.BeginFull("dref", 0, 0);
  box.U32(1);
  // Flag 1 says the samples are in this file; this is the entry that every sample entry's index 1
  // refers to.
  box.End(box.BeginFull("url ", 0, 1));  // the data are in this file
  box.End(dref);
  box.End(dinf);
  SampleTables(box, track);
  box.End(minf);
  box.End(mdia);
  box.End(trak);
}
}  // namespace

uint64_t Mp4Rescale(uint64_t value, uint32_t from, uint32_t to) {
  // A zero source scale gives 0. Example: 315000 ticks at 90000 to 1000 is whole 3, rest 45000, so
  // the result is 3000 + (45000000 + 45000) / 90000 = 3500.
  if (from == 0) return 0;
  // value * to can pass 64 bits, and 32-bit ARM has no 128-bit integer:
  // scale the whole periods and the remainder apart. The remainder's product
  // stays below 2^64 (both factors are under 2^32), rounding included.
  uint64_t whole = value / from;
  uint64_t rest = value % from;
  return whole * to + (rest * to + from / 2) / from;
}

Bytes Mp4BuildMoov(const Mp4FileData& file) {
  Bytes out;
  Box box(&out);
  size_t moov = box.Begin("moov");
  // The movie duration is the longest track's, in the movie time scale. next_track_ID is one past
  // the largest id, or 1 with no tracks.
  uint64_t duration = 0;
  uint32_t next_id = 1;
  for (const Mp4Track& track : file.tracks) {
    duration = std::max(duration, Mp4Rescale(track.duration, track.timescale, file.timescale));
    next_id = std::max(next_id, track.id + 1);
  }
  bool wide = duration > 0xFFFFFFFFull;
  size_t mvhd = box.BeginFull("mvhd", wide ? 1 : 0, 0);
  TimeFields(box, wide);
  box.U32(file.timescale);
  if (wide) {
    box.U64(duration);
  } else {
    box.U32(static_cast<uint32_t>(duration));
  }
  box.U32(0x00010000);  // rate 1.0
  box.U16(0x0100);      // volume 1.0
  // Reserved bytes, then the matrix and six zero pre_defined words.
  box.Zeros(10);
  for (uint32_t value : kMatrix) box.U32(value);
  box.Zeros(24);
  box.U32(next_id);
  box.End(mvhd);

  // The optional initial object descriptor carries the audio and video profile levels and names
  // each track through an ES_ID_Inc holding its 32-bit id, all inside tag 0x10.
  if (file.iods) {
    Bytes body;
    Box od(&body);
    od.U16(0x004F);  // object descriptor id 1, no URL, no inline profiles, reserved bits
    od.U8(0xFF);     // OD profile: none required
    od.U8(0xFF);     // scene profile
    od.U8(file.audio_profile);
    od.U8(file.video_profile);
    od.U8(0xFF);  // graphics profile
    for (const Mp4Track& track : file.tracks) {
      Bytes id;
      Box(&id).U32(track.id);
      od.Descriptor(0x0E, id);  // ES_ID_Inc
    }
    size_t iods = box.BeginFull("iods", 0, 0);
    box.Descriptor(0x10, body);
    box.End(iods);
  }
  // Tracks follow mvhd and the optional iods in the order they are stored.
  for (const Mp4Track& track : file.tracks) Track(box, file, track);
  box.End(moov);
  return out;
}
