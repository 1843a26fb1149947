// Reading: finds "moov" among the top-level boxes and parses what the queries
// need. Every count and length is checked against the bytes of its box.
#include <cstring>
#include <functional>

#include "Mp4File.h"
#include "mp4v2/mp4v2.h"

namespace {
// The largest "moov" body MP4Read will load into memory: 64 MiB.
constexpr uint64_t kMaxMoov = 64ull * 1024 * 1024;
// A cap on the entry count of any sample table, which also keeps count times width small enough to
// compare with the bytes left.
constexpr uint32_t kMaxSamples = 16u * 1024 * 1024;

// A big-endian cursor over a byte span. The first read past the end clears ok_ for good; after
// that left() is 0 and every read yields 0 or empty. Callers can therefore read a run of fields
// and check ok() once.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  // Reports 0 once failed, so size checks after a failure also fail.
  size_t left() const { return ok_ ? size_ - at_ : 0; }
  size_t at() const { return at_; }
  const uint8_t* here() const { return data_ + at_; }
  uint64_t Get(int bytes) {
    if (!ok_ || left() < static_cast<size_t>(bytes)) {
      ok_ = false;
      return 0;
    }
    uint64_t value = 0;
    // The most significant byte comes first: bytes 00 00 01 00 give 256.
    for (int i = 0; i < bytes; ++i) value = value << 8 | data_[at_++];
    return value;
  }
  uint8_t U8() { return static_cast<uint8_t>(Get(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Get(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Get(4)); }
  uint64_t U64() { return Get(8); }
  void Skip(size_t n) {
    if (left() < n) {
      ok_ = false;
      return;
    }
    at_ += n;
  }
  Bytes Take(size_t n) {
    if (left() < n) {
      ok_ = false;
      return {};
    }
    // Copies the n bytes into a new vector that no longer depends on the span.
    Bytes bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
  }
  std::string Fourcc() {
    if (left() < 4) {
      ok_ = false;
      return "";
    }
    std::string code(reinterpret_cast<const char*>(data_ + at_), 4);
    at_ += 4;
    return code;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Calls visit(type, body reader) for each child box; false when a box header
// is malformed or visit refuses.
template <typename Visit>
bool ForEachBox(const uint8_t* data, size_t size, Visit visit) {
  Reader reader(data, size);
  // Each box needs at least an 8-byte header of 32-bit size and type.
  while (reader.left() >= 8) {
    size_t start = reader.at();
    uint64_t box_size = reader.U32();
    std::string type = reader.Fourcc();
    // A size of 1 means a 64-bit size follows the type; a size of 0 means the box runs to the end
    // of the span.
    if (box_size == 1) {
      box_size = reader.U64();
    } else if (box_size == 0) {
      box_size = size - start;
    }
    // The header is 8 or 16 bytes, and the box must cover it without passing the span's end: at
    // start 100 of a 200-byte span, a box_size of 120 is rejected.
    size_t header = reader.at() - start;
    if (!reader.ok() || box_size < header || box_size > size - start) return false;
    size_t body = static_cast<size_t>(box_size) - header;
    // visit gets only the body's pointer and length, so nested parsing stays inside this box.
    if (!visit(type, reader.here(), body)) return false;
    // The box-size check above guarantees that this skip fits.
    reader.Skip(body);
  }
  return true;  // fewer than 8 bytes left: padding some writers leave
}

// An MPEG-4 descriptor's tag and body within a reader.
bool ReadDescriptor(Reader& reader, uint8_t* tag, size_t* length) {
  *tag = reader.U8();
  // The length uses up to four bytes of seven bits each, and a set high bit means another byte
  // follows: 0x81 0x10 gives 1 << 7 | 0x10 = 144.
  size_t value = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t byte = reader.U8();
    value = value << 7 | (byte & 0x7F);
    if (!(byte & 0x80)) break;
  }
  *length = value;
  // The descriptor's body must fit in what is left of the reader.
  return reader.ok() && value <= reader.left();
}

bool ParseEsds(const uint8_t* data, size_t size, Mp4Track* track) {
  Reader reader(data, size);
  reader.U32();  // version and flags
  uint8_t tag;
  size_t length;
  // The outer descriptor must have tag 0x03; the 16-bit field after it is skipped.
  if (!ReadDescriptor(reader, &tag, &length) || tag != 0x03) return false;
  reader.U16();
  uint8_t flags = reader.U8();
  // Each set flag bit adds an optional field that is skipped: two bytes for 0x80 and 0x20, and a
  // string with a one-byte length for 0x40.
  if (flags & 0x80) reader.U16();
  if (flags & 0x40) reader.Skip(reader.U8());
  if (flags & 0x20) reader.U16();
  // A missing tag-0x04 descriptor is not an error by itself; the result then depends only on
  // whether the reads so far fit.
  if (!ReadDescriptor(reader, &tag, &length) || tag != 0x04) return reader.ok();
  track->object_type = reader.U8();
  // After the object type, 12 fixed bytes are skipped to reach an optional tag-0x05 descriptor,
  // whose body becomes es_config.
  reader.Skip(12);
  if (reader.left() > 0 && ReadDescriptor(reader, &tag, &length) && tag == 0x05) track->es_config = reader.Take(length);
  return reader.ok();
}

bool ParameterSets(Reader& reader, int count, std::vector<Bytes>* out) {
  // Each set is a 16-bit length followed by that many bytes; a length past the data fails the
  // reader and ends the loop.
  for (int i = 0; i < count && reader.ok(); ++i) out->push_back(reader.Take(reader.U16()));
  return reader.ok();
}

bool ParseAvcC(const uint8_t* data, size_t size, Mp4Track* track) {
  Reader reader(data, size);
  // Skips the first byte. The low 2 bits of the fifth byte give the length size minus one, the low
  // 5 bits of the sixth give the SPS count, and the PPS count is a full byte.
  reader.U8();
  track->avc_profile = reader.U8();
  track->avc_compat = reader.U8();
  track->avc_level = reader.U8();
  track->length_size_minus_one = reader.U8() & 3;
  if (!ParameterSets(reader, reader.U8() & 0x1F, &track->sps)) return false;
  return ParameterSets(reader, reader.U8(), &track->pps);
}

bool ParseHvcC(const uint8_t* data, size_t size, Mp4Track* track) {
  Reader reader(data, size);
  // The first 21 bytes are fixed fields that are skipped. Each array then carries a NAL type in
  // its low 6 bits and a 16-bit count.
  reader.Skip(21);
  track->length_size_minus_one = reader.U8() & 3;
  int arrays = reader.U8();
  for (int a = 0; a < arrays && reader.ok(); ++a) {
    int type = reader.U8() & 0x3F;
    int count = reader.U16();
    std::vector<Bytes> ignored;
    // Types 32, 33 and 34 go to the VPS, SPS and PPS lists; the sets of any other type are still
    // read, to stay in step, and then dropped.
    std::vector<Bytes>* list = type == 32   ? &track->vps
                               : type == 33 ? &track->sps
                               : type == 34 ? &track->pps
                                            : &ignored;
    if (!ParameterSets(reader, count, list)) return false;
  }
  return reader.ok();
}

bool ParseStsd(const uint8_t* data, size_t size, Mp4Track* track) {
  Reader reader(data, size);
  reader.U32();
  uint32_t entries = reader.U32();
  // A description with no entries succeeds and leaves format empty.
  if (!reader.ok() || entries == 0) return reader.ok();
  // The first entry describes the track.
  uint32_t entry_size = reader.U32();
  track->format = reader.Fourcc();
  // entry_size counts its own 8-byte header, and the rest must fit in the box; only this first
  // entry is read.
  if (!reader.ok() || entry_size < 8 || entry_size - 8 > reader.left()) return false;
  Reader entry(reader.here(), entry_size - 8);
  // Boxes inside the entry follow its fixed fields; other kinds of entry are
  // taken as they are.
  size_t children = 0;
  if (track->type == "vide") {
    // A video entry has 8 plus 16 bytes of fixed fields before width and height, and its child
    // boxes start 78 bytes in; for sound they start 28 bytes in.
    entry.Skip(8 + 16);
    track->width = entry.U16();
    track->height = entry.U16();
    children = 78;
  } else if (track->type == "soun") {
    children = 28;
  } else {
    return true;
  }
  // An entry too short for its fixed fields fails the track, even though the bounded entry reader
  // simply returned 0 for the picture size.
  if (entry_size - 8 < children) return false;
  return ForEachBox(reader.here() + children, entry_size - 8 - children,
                    [track](const std::string& type, const uint8_t* body, size_t body_size) {
                      if (type == "avcC") return ParseAvcC(body, body_size, track);
                      if (type == "hvcC") return ParseHvcC(body, body_size, track);
                      if (type == "esds") return ParseEsds(body, body_size, track);
                      // Unknown child boxes are ignored.
                      return true;
                    });
}

// Raw table contents gathered from "stbl" until BuildSamples expands them; each stts and ctts pair
// is (sample count, value).
struct SampleTables {
  std::vector<std::pair<uint32_t, uint32_t>> stts, ctts;
  std::vector<uint32_t> stsc_first, stsc_count;
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> chunks;
  std::vector<uint32_t> syncs;
  bool has_stss = false;
  bool has_stsz = false;
};

// A table of entries of `width` bytes each after the version word and count.
bool Entries(Reader& reader, size_t width, uint32_t* count) {
  reader.U32();
  *count = reader.U32();
  // The product is formed in 64 bits: a count of 1000 at width 8 needs 8000 bytes left.
  return reader.ok() && *count <= kMaxSamples && static_cast<uint64_t>(*count) * width <= reader.left();
}

bool ParseTable(const std::string& type, const uint8_t* data, size_t size, SampleTables* tables) {
  Reader reader(data, size);
  uint32_t count = 0;
  if (type == "stts" || type == "ctts") {
    if (!Entries(reader, 8, &count)) return false;
    auto& list = type == "stts" ? tables->stts : tables->ctts;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t samples = reader.U32();
      list.emplace_back(samples, reader.U32());
    }
  } else if (type == "stsc") {
    if (!Entries(reader, 12, &count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      tables->stsc_first.push_back(reader.U32());
      tables->stsc_count.push_back(reader.U32());
      // The sample description index is read and not kept.
      reader.U32();
    }
  } else if (type == "stsz") {
    reader.U32();
    uint32_t fixed = reader.U32();
    count = reader.U32();
    // A nonzero fixed size applies to every sample, and no per-sample list follows, so the
    // bytes-left check applies only when fixed is 0.
    if (!reader.ok() || count > kMaxSamples || (fixed == 0 && static_cast<uint64_t>(count) * 4 > reader.left())) {
      return false;
    }
    tables->has_stsz = true;
    for (uint32_t i = 0; i < count; ++i) tables->sizes.push_back(fixed ? fixed : reader.U32());
  } else if (type == "stco" || type == "co64") {
    size_t width = type == "stco" ? 4 : 8;
    if (!Entries(reader, width, &count)) return false;
    // "stco" holds 32-bit offsets and "co64" 64-bit ones; both append to the same chunk list.
    for (uint32_t i = 0; i < count; ++i) tables->chunks.push_back(width == 4 ? reader.U32() : reader.U64());
  } else if (type == "stss") {
    if (!Entries(reader, 4, &count)) return false;
    tables->has_stss = true;
    for (uint32_t i = 0; i < count; ++i) tables->syncs.push_back(reader.U32());
  }
  // Any other box type falls through and is accepted unread.
  return reader.ok();
}

// Expands the tables into one entry per sample.
bool BuildSamples(const SampleTables& tables, Mp4Track* track) {
  size_t count = tables.sizes.size();
  // Without "stsz" the track is valid only when it also has no chunk offsets, which leaves it with
  // no samples.
  if (!tables.has_stsz) return tables.chunks.empty();
  track->sizes = tables.sizes;
  track->offsets.reserve(count);
  size_t sample = 0;
  for (size_t run = 0; run < tables.stsc_first.size() && sample < count; ++run) {
    uint32_t first = tables.stsc_first[run];
    // A run covers chunks from its first chunk to just before the next run's first, and the last
    // run covers through the final chunk: runs (1, 2 samples) and (3, 1 sample) over 4 chunks give
    // 2+2+1+1 = 6 samples.
    uint32_t last = run + 1 < tables.stsc_first.size() ? tables.stsc_first[run + 1] - 1
                                                       : static_cast<uint32_t>(tables.chunks.size());
    // Chunk numbers start at 1. When the next run starts at the same chunk, first equals last + 1
    // and the run covers nothing. A next first of 0 wraps last to the maximum and is rejected by
    // the chunk-count check.
    if (first == 0 || last > tables.chunks.size() || first > last + 1) return false;
    for (uint32_t chunk = first; chunk <= last && sample < count; ++chunk) {
      uint64_t offset = tables.chunks[chunk - 1];
      for (uint32_t i = 0; i < tables.stsc_count[run] && sample < count; ++i, ++sample) {
        track->offsets.push_back(offset);
        // Samples in a chunk are contiguous, so each offset is the previous offset plus the
        // previous sample's size.
        offset += track->sizes[sample];
      }
    }
  }
  // Every sample from "stsz" must have received an offset from the chunk runs.
  if (track->offsets.size() != count) return false;
  track->durations.reserve(count);
  for (const auto& run : tables.stts) {
    // stts runs expand to one duration per sample; entries beyond the sample count are ignored,
    // and too few fail the track.
    for (uint32_t i = 0; i < run.first && track->durations.size() < count; ++i) track->durations.push_back(run.second);
  }
  if (track->durations.size() != count) return false;
  // ctts is optional: missing or short runs leave render offsets at 0.
  track->render_offsets.assign(count, 0);
  size_t at = 0;
  for (const auto& run : tables.ctts) {
    for (uint32_t i = 0; i < run.first && at < count; ++i) track->render_offsets[at++] = run.second;
  }
  // Without "stss" every sample is a sync sample; with it, only the listed sample numbers
  // (starting at 1) are.
  track->sync.assign(count, tables.has_stss ? 0 : 1);
  for (uint32_t number : tables.syncs) {
    if (number == 0 || number > count) return false;
    track->sync[number - 1] = 1;
  }
  track->duration = 0;
  // The track duration is the sum of the sample durations, not a value read from a box.
  for (uint32_t duration : track->durations) track->duration += duration;
  return true;
}

bool ParseTrak(const uint8_t* data, size_t size, Mp4FileData* file) {
  Mp4Track track;
  SampleTables tables;
  bool has_stsd = false;
  const uint8_t* stsd = nullptr;
  size_t stsd_size = 0;
  // A std::function lets the lambda call itself for the container boxes "mdia", "minf" and "stbl".
  std::function<bool(const std::string&, const uint8_t*, size_t)> visit;
  visit = [&](const std::string& type, const uint8_t* body, size_t body_size) -> bool {
    Reader reader(body, body_size);
    if (type == "mdia" || type == "minf" || type == "stbl") return ForEachBox(body, body_size, visit);
    if (type == "tkhd") {
      uint8_t version = reader.U8();
      // Version 1 has two 64-bit times (16 bytes), version 0 two 32-bit times (8 bytes), after the
      // 3 flag bytes; the track id follows.
      reader.Skip(3 + (version == 1 ? 16 : 8));
      track.id = reader.U32();
      return reader.ok();
    }
    if (type == "mdhd") {
      uint8_t version = reader.U8();
      // Same layout as "tkhd", with the media timescale in place of the track id.
      reader.Skip(3 + (version == 1 ? 16 : 8));
      track.timescale = reader.U32();
      return reader.ok();
    }
    if (type == "hdlr") {
      // Skips version, flags and 4 more bytes to reach the handler type.
      reader.Skip(8);
      track.type = reader.Fourcc();
      return reader.ok();
    }
    if (type == "stsd") {
      has_stsd = true;
      // Only remembered here; the pointer stays valid because it points into the buffer that the
      // caller of Mp4ParseMoov holds.
      stsd = body;
      stsd_size = body_size;
      return true;
    }
    // Every other box goes to ParseTable, which reads only the sample tables and accepts the rest
    // unread.
    return ParseTable(type, body, body_size, &tables);
  };
  // A track needs a nonzero id and a nonzero timescale.
  if (!ForEachBox(data, size, visit) || track.id == 0 || track.timescale == 0) return false;
  // The sample description is read once the handler type is known.
  if (has_stsd && !ParseStsd(stsd, stsd_size, &track)) return false;
  if (!BuildSamples(tables, &track)) return false;
  // A track without "stsd" is still added, with an empty format.
  file->tracks.push_back(std::move(track));
  return true;
}
}  // namespace

bool Mp4ParseMoov(const uint8_t* body, size_t size, Mp4FileData* file) {
  // "mvhd" supplies the movie timescale, and 0 is rejected; any track that fails to parse fails
  // the whole "moov".
  return ForEachBox(body, size, [file](const std::string& type, const uint8_t* data, size_t data_size) {
    if (type == "mvhd") {
      Reader reader(data, data_size);
      uint8_t version = reader.U8();
      reader.Skip(3 + (version == 1 ? 16 : 8));
      file->timescale = reader.U32();
      return reader.ok() && file->timescale > 0;
    }
    if (type == "trak") return ParseTrak(data, data_size, file);
    return true;
  });
}

MP4FileHandle MP4Read(const char* fileName) {
  if (fileName == nullptr) return MP4_INVALID_FILE_HANDLE;
  FILE* in = fopen(fileName, "rb");
  if (in == nullptr) return MP4_INVALID_FILE_HANDLE;
  // The file size is found by seeking to the end.
  if (fseeko(in, 0, SEEK_END) != 0) {
    fclose(in);
    return MP4_INVALID_FILE_HANDLE;
  }
  uint64_t file_size = static_cast<uint64_t>(ftello(in));
  uint64_t at = 0;
  Bytes moov;
  bool found = false;
  // Walks the top-level boxes by their sizes until "moov" is found or the headers run out.
  while (!found && at + 8 <= file_size) {
    uint8_t header[16];
    if (fseeko(in, static_cast<off_t>(at), SEEK_SET) != 0 || fread(header, 1, 8, in) != 8) break;
    // The 32-bit big-endian size from the first four header bytes.
    uint64_t size = static_cast<uint64_t>(header[0]) << 24 | header[1] << 16 | header[2] << 8 | header[3];
    uint64_t header_size = 8;
    // A size of 1 means a 64-bit size follows, making the header 16 bytes.
    if (size == 1) {
      if (fread(header + 8, 1, 8, in) != 8) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | header[i];
      header_size = 16;
    } else if (size == 0) {
      // A size of 0 means the box runs to the end of the file.
      size = file_size - at;
    }
    // A malformed box stops the scan, and without "moov" the open fails.
    if (size < header_size || size > file_size - at) break;
    if (memcmp(header + 4, "moov", 4) == 0) {
      // A "moov" body larger than kMaxMoov is refused.
      if (size - header_size > kMaxMoov) break;
      moov.resize(static_cast<size_t>(size - header_size));
      if (fread(moov.data(), 1, moov.size(), in) != moov.size()) break;
      found = true;
    }
    // Moves on to the next box's header.
    at += size;
  }
  auto* file = new Mp4FileData;
  // The stream is handed to the data first, so MP4Close closes it on every failure path too.
  file->file = in;
  if (!found || !Mp4ParseMoov(moov.data(), moov.size(), file)) {
    MP4Close(file, 0);
    return MP4_INVALID_FILE_HANDLE;
  }
  // Samples must lie inside the file.
  for (const Mp4Track& track : file->tracks) {
    for (size_t i = 0; i < track.sizes.size(); ++i) {
      // Checked without overflow: the offset is compared first, then the size with the room left
      // after it. For a 1000-byte file, offset 990 with size 20 is rejected.
      if (track.offsets[i] > file_size || track.sizes[i] > file_size - track.offsets[i]) {
        MP4Close(file, 0);
        return MP4_INVALID_FILE_HANDLE;
      }
    }
  }
  return file;
}
