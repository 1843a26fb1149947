// The runner's reference cases (made by make_cases.py at build time): a
// network, its inputs and the outputs numpy computed for them.
#pragma once

#include <stdint.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ncnn/mat.h"

#ifndef NCNN_CASES_DIR
#error "NCNN_CASES_DIR must name the folder of the reference cases"
#endif

// One blob of a case file: an input to feed the network when expected is false, or an output the
// network must reproduce when it is true.
struct NcnnBlob {
  bool expected = false;
  std::string name;
  ncnn::Mat value;
};

// Joins the cases folder, the case name and a suffix such as ".param", ".bin" or ".io".
inline std::string NcnnCasePath(const std::string& name, const char* suffix) {
  return std::string(NCNN_CASES_DIR) + "/" + name + suffix;
}

// Reads cases.txt one name per line and skips blank lines; a missing file yields an empty list, so
// the parameterised suite gets no cases.
inline std::vector<std::string> NcnnCaseNames() {
  std::vector<std::string> names;
  std::ifstream in(NcnnCasePath("cases", ".txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) names.push_back(line);
  }
  return names;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
inline std::vector<uint8_t> NcnnReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The blobs of <case>.io; empty when the file is broken.
inline std::vector<NcnnBlob> NcnnReadIo(const std::string& name) {
  std::vector<uint8_t> bytes = NcnnReadBytes(NcnnCasePath(name, ".io"));
  std::vector<NcnnBlob> blobs;
  size_t at = 0;
  // Copies size bytes at the cursor and advances it, or returns false if fewer remain; comparing
  // against the remainder means at + size is never computed and cannot overflow.
  auto take = [&](void* out, size_t size) {
    if (bytes.size() - at < size) return false;
    memcpy(out, bytes.data() + at, size);
    at += size;
    return true;
  };
  char magic[4];
  int32_t count = 0;
  // The file must begin with "NCIO" and a blob count; a count of zero or less leaves the loop
  // unrun, and the empty result looks the same as a broken file.
  if (!take(magic, 4) || memcmp(magic, "NCIO", 4) != 0 || !take(&count, 4)) return {};
  for (int32_t i = 0; i < count; ++i) {
    int32_t kind, length, dims, w, h, c;
    // Name lengths outside 0..256 are refused before the name is resized.
    if (!take(&kind, 4) || !take(&length, 4) || length < 0 || length > 256) return {};
    NcnnBlob blob;
    blob.expected = kind == 1;
    blob.name.resize(static_cast<size_t>(length));
    if (!take(blob.name.data(), blob.name.size()) || !take(&dims, 4) || !take(&w, 4) || !take(&h, 4) || !take(&c, 4))
      return {};
    // Any dims value other than 1 or 2 is read as three-dimensional.
    bool made = dims == 1 ? blob.value.create(w) : dims == 2 ? blob.value.create(w, h) : blob.value.create(w, h, c);
    // The payload must hold exactly total() floats, copied in the host's byte order.
    if (!made || !take(blob.value.data.data(), blob.value.total() * sizeof(float))) return {};
    blobs.push_back(std::move(blob));
  }
  return blobs;
}
