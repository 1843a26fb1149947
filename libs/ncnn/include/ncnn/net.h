// Loading and running a network: the text parameter file (layers, blobs and
// their settings) and the binary model file (the layers' weights, in layer
// order), each from a file or from memory; an extractor feeds named input
// blobs and computes the named blobs asked for, running only the layers they
// need. Every call returns 0 or -1 and prints what failed on stderr; a broken
// or hostile file gives -1, never a crash.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "mat.h"

namespace ncnn {

class Layer;
class Extractor;

class Net {
 public:
  Net();
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  int load_param(const char* path);
  // text: the parameter file's contents (NUL-terminated).
  int load_param_mem(const char* text);
  // After load_param.
  int load_model(const char* path);
  int load_model(const unsigned char* data, size_t size);
  void clear();

  Extractor create_extractor() const;

  // Names of the blobs and layers, for callers that look them up.
  int find_blob_index_by_name(const char* name) const;
  const std::vector<std::string>& blob_names() const { return blob_names_; }
  size_t layer_count() const;

 private:
  friend class Extractor;
  struct LayerSlot;
  int ParseParam(const std::string& text);

  std::vector<LayerSlot> layers_;
  std::vector<std::string> blob_names_;
  std::vector<int> blob_producer_;  // layer index that makes each blob
  bool param_loaded_ = false;
  bool model_loaded_ = false;
};

class Extractor {
 public:
  // The blob named takes this value (an Input layer's output, or any blob to
  // skip the layers that would make it).
  int input(const char* name, const Mat& in);
  int extract(const char* name, Mat& out);

 private:
  friend class Net;
  explicit Extractor(const Net* net);
  const Net* net_;
  std::vector<Mat> blobs_;
  std::vector<bool> ready_;
};

}  // namespace ncnn
