// Network loading (parameter text, model weights) and extraction.
#include "ncnn/net.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "Layer.h"

namespace ncnn {
namespace {
// These are limits checked while parsing. kMaxFileBytes, 256 MiB, bounds both files read through
// ReadWholeFile.
constexpr int kMagic = 7767517;
constexpr int kMaxLayers = 10000;
constexpr int kMaxBlobs = 20000;
constexpr int kMaxLayerBlobs = 64;
constexpr size_t kMaxFileBytes = size_t(256) << 20;

void Complain(const std::string& what) { fprintf(stderr, "ncnn: %s\n", what.c_str()); }

// Splits on any whitespace, so runs of spaces and tabs count as one separator.
std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::istringstream in(line);
  std::string token;
  while (in >> token) tokens.push_back(token);
  return tokens;
}

// Accepts only a whole base-10 number within plus or minus one billion; "12x", an empty string and
// out-of-range values fail.
bool ToInt(const std::string& text, int* out) {
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < -1000000000L || value > 1000000000L) return false;
  *out = static_cast<int>(value);
  return true;
}

// Reads the whole file at once. A file larger than kMaxFileBytes fails, and an empty file succeeds
// with empty text.
bool ReadWholeFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0 || static_cast<size_t>(size) > kMaxFileBytes) return false;
  in.seekg(0, std::ios::beg);
  out->resize(static_cast<size_t>(size));
  return static_cast<bool>(in.read(out->data(), size)) || size == 0;
}
}  // namespace

// bottoms and tops hold blob indices into blob_names_, not names.
struct Net::LayerSlot {
  std::string type;
  std::string name;
  std::unique_ptr<Layer> layer;
  std::vector<int> bottoms;
  std::vector<int> tops;
};

Net::Net() = default;
Net::~Net() = default;

// Resets to the unloaded state. ParseParam calls it on every error, so a rejected file leaves no
// partial network behind.
void Net::clear() {
  layers_.clear();
  blob_names_.clear();
  blob_producer_.clear();
  param_loaded_ = false;
  model_loaded_ = false;
}

int Net::load_param(const char* path) {
  std::string text;
  if (path == nullptr || !ReadWholeFile(path, &text)) {
    Complain(std::string("cannot read parameter file ") + (path ? path : "(null)"));
    return -1;
  }
  return ParseParam(text);
}

int Net::load_param_mem(const char* text) {
  if (text == nullptr) {
    Complain("no parameter text");
    return -1;
  }
  return ParseParam(text);
}

// By the checks below, the text is a line with only the magic number, then a line with the layer
// and blob counts, then exactly one line per layer. Each layer line holds type, name, bottom
// count, top count, the bottom and top blob names, and the rest as settings for ParamDict. Blank
// lines are dropped before counting.
int Net::ParseParam(const std::string& text) {
  clear();
  std::istringstream in(text);
  std::string line;
  std::vector<std::vector<std::string>> lines;
  while (std::getline(in, line)) {
    std::vector<std::string> tokens = Tokens(line);
    if (!tokens.empty()) lines.push_back(tokens);
  }
  int layer_count = 0, blob_count = 0;
  if (lines.size() < 2 || lines[0].size() != 1 || lines[0][0] != std::to_string(kMagic)) {
    Complain("parameter file has no magic number " + std::to_string(kMagic));
    return -1;
  }
  if (lines[1].size() != 2 || !ToInt(lines[1][0], &layer_count) || !ToInt(lines[1][1], &blob_count) ||
      layer_count <= 0 || layer_count > kMaxLayers || blob_count <= 0 || blob_count > kMaxBlobs) {
    Complain("bad layer and blob counts");
    return -1;
  }
  if (lines.size() != static_cast<size_t>(layer_count) + 2) {
    Complain("parameter file has " + std::to_string(lines.size() - 2) + " layer lines, not " +
             std::to_string(layer_count));
    return -1;
  }
  std::map<std::string, int> blob_index;
  for (int index = 0; index < layer_count; ++index) {
    const std::vector<std::string>& tokens = lines[index + 2];
    int bottoms = 0, tops = 0;
    if (tokens.size() < 4 || !ToInt(tokens[2], &bottoms) || !ToInt(tokens[3], &tops) || bottoms < 0 || tops < 0 ||
        bottoms > kMaxLayerBlobs || tops > kMaxLayerBlobs || tokens.size() < 4 + static_cast<size_t>(bottoms + tops)) {
      Complain("bad layer line " + std::to_string(index + 1));
      clear();
      return -1;
    }
    LayerSlot slot;
    slot.type = tokens[0];
    slot.name = tokens[1];
    slot.layer = CreateLayer(slot.type);
    if (!slot.layer) {
      Complain("layer " + slot.name + ": unknown type " + slot.type);
      clear();
      return -1;
    }
    // A negative count from the layer means any number, but at least one.
    int want_bottoms = slot.layer->bottom_count(), want_tops = slot.layer->top_count();
    if ((want_bottoms >= 0 && bottoms != want_bottoms) || (want_bottoms < 0 && bottoms < 1) ||
        (want_tops >= 0 && tops != want_tops) || (want_tops < 0 && tops < 1)) {
      Complain("layer " + slot.name + ": wrong number of blobs for " + slot.type);
      clear();
      return -1;
    }
    for (int b = 0; b < bottoms; ++b) {
      auto found = blob_index.find(tokens[4 + b]);
      if (found == blob_index.end()) {
        // Layers run in file order: a blob is used only after the layer that makes it.
        Complain("layer " + slot.name + ": blob " + tokens[4 + b] + " is not made by an earlier layer");
        clear();
        return -1;
      }
      slot.bottoms.push_back(found->second);
    }
    for (int t = 0; t < tops; ++t) {
      const std::string& name = tokens[4 + bottoms + t];
      if (blob_index.count(name)) {
        Complain("layer " + slot.name + ": blob " + name + " is made twice");
        clear();
        return -1;
      }
      // Blobs are numbered in the order their producing layers appear. blob_producer_ records the
      // producing layer's index for the backward walk in extract.
      int blob = static_cast<int>(blob_names_.size());
      blob_index[name] = blob;
      blob_names_.push_back(name);
      blob_producer_.push_back(index);
      slot.tops.push_back(blob);
    }
    ParamDict pd;
    std::string error;
    std::vector<std::string> settings(tokens.begin() + 4 + bottoms + tops, tokens.end());
    if (!pd.parse(settings, &error) || !slot.layer->load_param(pd, &error)) {
      Complain("layer " + slot.name + ": " + error);
      clear();
      return -1;
    }
    layers_.push_back(std::move(slot));
  }
  // The declared blob count must equal the number of top names, since every blob has exactly one
  // producer.
  if (blob_names_.size() != static_cast<size_t>(blob_count)) {
    Complain("parameter file declares " + std::to_string(blob_count) + " blobs but has " +
             std::to_string(blob_names_.size()));
    clear();
    return -1;
  }
  // This is set only after every layer has parsed, so load_model refuses a partial network.
  param_loaded_ = true;
  return 0;
}

int Net::load_model(const char* path) {
  std::string bytes;
  if (path == nullptr || !ReadWholeFile(path, &bytes)) {
    Complain(std::string("cannot read model file ") + (path ? path : "(null)"));
    return -1;
  }
  return load_model(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// All layers read from one ModelBin in file order, so the model file must hold the weights in the
// same order as the layer lines. On error model_loaded_ is false, and extract refuses to run.
int Net::load_model(const unsigned char* data, size_t size) {
  if (!param_loaded_) {
    Complain("load the parameters before the model");
    return -1;
  }
  if (data == nullptr && size > 0) return -1;
  ModelBin mb(data, size);
  for (LayerSlot& slot : layers_) {
    std::string error;
    if (!slot.layer->load_model(mb, &error)) {
      Complain("layer " + slot.name + ": " + error);
      model_loaded_ = false;
      return -1;
    }
  }
  model_loaded_ = true;
  return 0;
}

// Linear search by name; gives -1 for null or unknown names.
int Net::find_blob_index_by_name(const char* name) const {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < blob_names_.size(); ++i) {
    if (blob_names_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

Extractor Net::create_extractor() const { return Extractor(this); }

size_t Net::layer_count() const { return layers_.size(); }

// Holds one slot and one ready flag per blob. Results stay in the extractor, so a later extract
// reuses every blob already made.
Extractor::Extractor(const Net* net) : net_(net), blobs_(net->blob_names_.size()), ready_(net->blob_names_.size()) {}

// Any blob may be given here, not only an Input's, and the backward walk in extract stops at it.
int Extractor::input(const char* name, const Mat& in) {
  int blob = net_->find_blob_index_by_name(name);
  if (blob < 0) {
    Complain(std::string("no blob named ") + (name ? name : "(null)"));
    return -1;
  }
  if (in.empty()) {
    Complain(std::string("empty input for ") + name);
    return -1;
  }
  blobs_[blob] = in;
  ready_[blob] = true;
  return 0;
}

int Extractor::extract(const char* name, Mat& out) {
  if (!net_->param_loaded_ || !net_->model_loaded_) {
    Complain("the network is not loaded");
    return -1;
  }
  int target = net_->find_blob_index_by_name(name);
  if (target < 0) {
    Complain(std::string("no blob named ") + (name ? name : "(null)"));
    return -1;
  }
  // The layers needed: walk back from the target through blobs not yet made.
  std::vector<bool> needed(net_->layers_.size(), false);
  std::vector<int> pending;
  // A target that is already ready needs no layers and is returned as it is.
  if (!ready_[target]) pending.push_back(target);
  // Example: Input makes data, Convolution makes c1 from data, and ReLU makes r1 from c1.
  // Extracting r1 with data given marks ReLU, then Convolution, and stops at data, so Input is
  // never run.
  while (!pending.empty()) {
    int blob = pending.back();
    pending.pop_back();
    int producer = net_->blob_producer_[blob];
    // A producer reached through two of its blobs is expanded only once.
    if (needed[producer]) continue;
    needed[producer] = true;
    for (int bottom : net_->layers_[producer].bottoms) {
      if (!ready_[bottom]) pending.push_back(bottom);
    }
  }
  // File order is an order in which every layer's bottoms are made first.
  for (size_t index = 0; index < net_->layers_.size(); ++index) {
    if (!needed[index]) continue;
    const Net::LayerSlot& slot = net_->layers_[index];
    // Other layers with no bottoms, such as MemoryData, still run forward unless all their tops
    // were given.
    if (slot.bottoms.empty()) {
      // An Input layer: its blob must have been given.
      bool given = true;
      for (int top : slot.tops) given = given && ready_[top];
      if (given) continue;
      if (slot.type == "Input") {
        Complain("input " + net_->blob_names_[slot.tops[0]] + " was not given");
        return -1;
      }
    }
    std::vector<const Mat*> bottoms;
    for (int bottom : slot.bottoms) bottoms.push_back(&blobs_[bottom]);
    std::vector<Mat> tops(slot.tops.size());
    std::string error;
    // tops start empty and forward fills them. On failure, blobs already made by earlier layers
    // stay ready in the extractor.
    if (!slot.layer->forward(bottoms, tops, &error)) {
      Complain("layer " + slot.name + ": " + error);
      return -1;
    }
    for (size_t t = 0; t < slot.tops.size(); ++t) {
      blobs_[slot.tops[t]] = std::move(tops[t]);
      ready_[slot.tops[t]] = true;
    }
  }
  // out receives the stored blob, and the extractor keeps its own in blobs_ for later calls.
  out = blobs_[target];
  return 0;
}

}  // namespace ncnn
