// The network-handle interface: model loading with its memory check, the
// picture fed to the network, and the decoding of its outputs.
#include "NetworkHandle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "Common/DebugLog.h"
#include "ncnn/net.h"
#include "platform/Paths.h"

namespace {
// Kept free beyond each request by MemoryFits: a 4096 KB model needs 5120 KB available.
constexpr uint32_t kMarginKb = 1024;
// Activations of a forward pass, in input planes: a rough bound for the check.
constexpr uint64_t kForwardPlanes = 16;

// The supplied person detector: a grey picture in, one map of two anchors out.
const ModelDescription kModels[] = {
    {"/customer/model/human_detect.param",
     "/customer/model/human_detect.bin",
     kModelDetectorLogistic,
     1,
     "data",
     0,
     480 * 288,
     {0.f, 0.f, 0.f},
     {1.f / 255.f, 1.f / 255.f, 1.f / 255.f},
     4096,
     1,
     {{"output", 2, {{32.f, 64.f}, {64.f, 128.f}}}},
     1,
     0.5f,
     0.6f},
};
// GetModelDescription accepts indices 0 to kModelCount - 1.
constexpr int kModelCount = sizeof(kModels) / sizeof(kModels[0]);

// "MemAvailable:" of /proc/meminfo in KB; -1 when it cannot be read.
long long MemAvailableKb() {
  // Read through Plat_Path; the first line that parses as MemAvailable gives the value, and a
  // missing line leaves -1.
  FILE* file = fopen(Plat_Path("/proc/meminfo").c_str(), "r");
  if (file == nullptr) return -1;
  char line[128];
  long long found = -1;
  while (fgets(line, sizeof(line), file)) {
    unsigned long long value;
    if (sscanf(line, "MemAvailable: %llu", &value) == 1) {
      found = static_cast<long long>(value);
      break;
    }
  }
  fclose(file);
  return found;
}

// True when `need_kb` fits what the system has (or when that is unknown).
bool MemoryFits(uint32_t need_kb) {
  long long available = MemAvailableKb();
  // An unreadable count only warns, and loading goes ahead.
  if (available < 0) {
    LOG_WARN("Warning: Cannot open /proc/meminfo, the amount of free memory is unknown.");
    return true;
  }
  // Compared in unsigned 64 bits, so need plus margin cannot wrap.
  if (static_cast<unsigned long long>(available) < static_cast<unsigned long long>(need_kb) + kMarginKb) {
    LOG_ERROR("Error: Require %u KB + %u KB margin, but only %u KB are available.", need_kb, kMarginKb,
              static_cast<unsigned>(available));
    return false;
  }
  return true;
}

// Maps a raw network output into 0..1.
float Logistic(float x) { return 1.f / (1.f + std::exp(-x)); }

// Intersection over union: [0,0,10,10] and [5,0,15,10] share 50 of 150, giving 0.333; disjoint or
// touching boxes give 0.
float Overlap(const NetworkBox& a, const NetworkBox& b) {
  float width = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
  float height = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  if (width <= 0.f || height <= 0.f) return 0.f;
  float common = width * height;
  float total = (a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - common;
  return total > 0.f ? common / total : 0.f;
}

// One input value at (x, y) of the network input from the picture, bilinear.
float Sample(const uint8_t* pixels, int width, int height, int channels, int stride, float x, float y, int channel) {
  // Clamped to the picture, so edge samples repeat the border pixels; x = 2.25 mixes columns 2 and
  // 3 with weights 0.75 and 0.25.
  x = std::min(std::max(x, 0.f), static_cast<float>(width - 1));
  y = std::min(std::max(y, 0.f), static_cast<float>(height - 1));
  int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  auto at = [&](int px, int py) {
    const uint8_t* p = pixels + static_cast<size_t>(py) * stride + static_cast<size_t>(px) * channels;
    if (channels == 1) return static_cast<float>(p[0]);
    // A non-negative channel reads that channel of a three-channel picture; -1 turns it grey, with
    // weights summing to 1000.
    if (channel >= 0) return static_cast<float>(p[channel]);
    return (299.f * p[0] + 587.f * p[1] + 114.f * p[2]) / 1000.f;  // grey from RGB
  };
  float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
  float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
  return top + (bottom - top) * fy;
}
}  // namespace

// The handle's private state; min_area and max_area start from the model's values and
// Set_Area_Limits may change them.
struct NetworkInternal {
  ncnn::Net net;
  ModelDescription model;
  uint32_t min_area = 0, max_area = 0;
  std::vector<ncnn::Mat> outputs;  // of the last forward
  // Size of the scaled input of the last forward, used by GetBBox to map boxes back to the
  // caller's picture.
  int input_width = 0, input_height = 0;
};

namespace {
// The handle's network; null (logged under the caller's name) when
// Init_Network has made none.
NetworkInternal* Initialised(NetworkHandle* handle, const char* caller) {
  if (handle != nullptr && handle->internal != nullptr) return handle->internal;
  LOG_ERROR_FOR(caller, "Error: Please use Init_Network() first.");
  return nullptr;
}

// Whether a forward left outputs to read; logged when not.
bool Forwarded(const NetworkInternal* internal, const char* caller) {
  if (!internal->outputs.empty()) return true;
  LOG_ERROR_FOR(caller, "Error: Please use Forward_Network() first.");
  return false;
}

// Structure file first, then weights, both through Plat_Path; a nonzero ncnn return is a failure.
bool LoadModel(ncnn::Net* net, const ModelDescription& model) {
  if (net->load_param(Plat_Path(model.param_path).c_str()) != 0) return false;
  return net->load_model(Plat_Path(model.model_path).c_str()) == 0;
}
}  // namespace

const ModelDescription* GetModelDescription(int network_index) {
  if (network_index < 0 || network_index >= kModelCount) return nullptr;
  return &kModels[network_index];
}

int Init_Network(NetworkHandle** handle, NetworkConfig* config) {
  if (handle == nullptr || config == nullptr) {
    LOG_ERROR("Error: Failed to activate model.");
    return -1;
  }
  if (*handle != nullptr) {
    // Building a second one would lose the first.
    LOG_WARN("Warning: The handle is not NULL, it may be already initialized before.");
    return -1;
  }
  // A model given in the config takes precedence over the table index.
  const ModelDescription* model = config->model ? config->model : GetModelDescription(config->network_index);
  if (model == nullptr || config->result_slots < 0 || config->result_slots > 1024) {
    LOG_ERROR("Error: Failed to activate model.");
    return -1;
  }
  if (!MemoryFits(model->memory_kb)) {
    LOG_ERROR("Error: Memory is not enough to activate model.");
    LOG_ERROR("Error: Failed to activate model.");
    return -1;
  }
  // The handle keeps the caller's config pointer; GetBBox and Change_Network read it later.
  NetworkHandle* made = new (std::nothrow) NetworkHandle{config, nullptr, nullptr};
  NetworkInternal* internal = made ? new (std::nothrow) NetworkInternal() : nullptr;
  // One more result than the slots, zero-initialised; each allocation runs only if the one before
  // it succeeded.
  NetworkResult* results = internal ? new (std::nothrow) NetworkResult[config->result_slots + 1]() : nullptr;
  // On any failure everything made so far is deleted (deleting null does nothing) and *handle
  // stays null.
  if (results == nullptr || !LoadModel(&internal->net, *model)) {
    LOG_ERROR("Error: Failed to activate model.");
    delete[] results;
    delete internal;
    delete made;
    return -1;
  }
  internal->model = *model;
  internal->min_area = model->min_area;
  internal->max_area = model->max_area;
  made->internal = internal;
  made->results = results;
  *handle = made;
  LOG_INFO("Network handle (%p) is successfully created.", static_cast<void*>(made));
  return 0;
}

int Forward_Network(NetworkHandle* handle, const uint8_t* pixels, int height, int width, int channels, int stride) {
  NetworkInternal* internal = Initialised(handle, __func__);
  if (internal == nullptr) return -1;
  // Cleared first, so a failed forward leaves no outputs and the readers refuse until a forward
  // succeeds.
  internal->outputs.clear();
  if (pixels == nullptr || width <= 0 || height <= 0 || (channels != 1 && channels != 3)) {
    LOG_ERROR("Error: Failed to do Foward_Network(), something wrong in the library.");
    return -1;
  }
  // stride is in bytes per row and must cover width times channels.
  if (stride < width * channels) {
    LOG_ERROR("Error: stride CANNOT be less than width.");
    return -1;
  }
  // The picture's area brought within the model's limits.
  double area = static_cast<double>(width) * height, scale = 1.0;
  // Scaling keeps the aspect and brings the area to the limit: with max_area 100000 a 400x500
  // picture (200000) scales by sqrt(0.5) to 283x354. When min_area is not above max_area, at most
  // one of the two applies.
  if (internal->max_area > 0 && area > internal->max_area) scale = std::sqrt(internal->max_area / area);
  if (internal->min_area > 0 && area < internal->min_area) scale = std::sqrt(internal->min_area / area);
  int in_width = std::max(1, static_cast<int>(std::lround(width * scale)));
  int in_height = std::max(1, static_cast<int>(std::lround(height * scale)));
  int planes = internal->model.input_channels == 3 ? 3 : 1;
  // Estimated forward memory: a 480x288 single-plane input needs 138240 * 4 * 16 / 1024 = 8640 KB.
  uint64_t need_kb = static_cast<uint64_t>(in_width) * in_height * planes * sizeof(float) * kForwardPlanes / 1024;
  ncnn::Mat input;
  if (need_kb > 0xFFFFFFFFu || !MemoryFits(static_cast<uint32_t>(need_kb)) ||
      !input.create(in_width, in_height, planes)) {
    LOG_ERROR("Error: Memory is not enough to inference %dx%d image by current model.", in_width, in_height);
    return -1;
  }
  // Each input pixel samples the picture at its centre mapped back: with a step of 2, x = 0 reads
  // source x 0.5.
  float step_x = static_cast<float>(width) / in_width, step_y = static_cast<float>(height) / in_height;
  for (int q = 0; q < planes; ++q) {
    // Per-channel planes only when both the model and the picture have three; otherwise every
    // plane gets the grey or single-channel value.
    int channel = planes == 3 && channels == 3 ? q : -1;
    for (int y = 0; y < in_height; ++y) {
      float* line = input.row(q, y);
      float source_y = (y + 0.5f) * step_y - 0.5f;
      for (int x = 0; x < in_width; ++x) {
        float value = Sample(pixels, width, height, channels, stride, (x + 0.5f) * step_x - 0.5f, source_y, channel);
        // Normalised per plane with the model's mean and norm.
        line[x] = (value - internal->model.mean[q]) * internal->model.norm[q];
      }
    }
  }
  ncnn::Extractor extractor = internal->net.create_extractor();
  bool ok = extractor.input(internal->model.input_name, input) == 0;
  // Detectors extract each declared output in order; other kinds read only the first.
  int output_count = internal->model.kind == kModelDetector || internal->model.kind == kModelDetectorLogistic
                         ? internal->model.output_count
                         : 1;
  std::vector<ncnn::Mat> outputs(static_cast<size_t>(std::max(output_count, 0)));
  for (int i = 0; ok && i < output_count; ++i) ok = extractor.extract(internal->model.outputs[i].name, outputs[i]) == 0;
  if (!ok || outputs.empty()) {
    LOG_ERROR("Error: Failed to do Foward_Network(), something wrong in the library.");
    return -1;
  }
  // Outputs and the input size are kept only after every extraction succeeded.
  internal->outputs = std::move(outputs);
  internal->input_width = in_width;
  internal->input_height = in_height;
  return 0;
}

int NetworkSuppress(NetworkBox* boxes, int count, float threshold, int max_count) {
  // Stable, so equal scores keep their order.
  std::stable_sort(boxes, boxes + count, [](const NetworkBox& a, const NetworkBox& b) { return a.score > b.score; });
  int kept = 0;
  // Greedy: a box survives unless a kept box of the same class overlaps it above threshold;
  // survivors are compacted to the array's front, at most max_count of them.
  for (int i = 0; i < count && kept < max_count; ++i) {
    bool suppressed = false;
    for (int k = 0; k < kept && !suppressed; ++k)
      suppressed = boxes[k].class_id == boxes[i].class_id && Overlap(boxes[k], boxes[i]) > threshold;
    if (!suppressed) boxes[kept++] = boxes[i];
  }
  return kept;
}

int GetBBox(NetworkHandle* handle, int width, int height) {
  NetworkInternal* internal = Initialised(handle, __func__);
  if (internal == nullptr) return -1;
  const ModelDescription& model = internal->model;
  if (model.kind == kModelClassifier) {
    LOG_ERROR("Error: It's a classification model. Please use Get_Prob().");
    return -1;
  }
  if (model.kind != kModelDetector && model.kind != kModelDetectorLogistic) {
    LOG_ERROR("Error: Unknown detector.");
    return -1;
  }
  // result_slots from the config caps the number of boxes returned.
  int max_count = handle->config ? handle->config->result_slots : 0;
  if (handle->results == nullptr || max_count <= 0) {
    LOG_WARN("No result obtained because boxes == NULL or max_detection == 0.");
    return 0;
  }
  if (!Forwarded(internal, __func__)) return -1;
  // No picture size or no classes yields no boxes rather than an error.
  if (width <= 0 || height <= 0 || model.class_count <= 0) return 0;
  float threshold = model.score_threshold;
  // Cells whose raw objectness is below this cannot reach the threshold.
  float raw_floor = threshold > 0.f && threshold < 1.f ? std::log(threshold / (1.f - threshold)) : -1e30f;
  // Boxes are found in input pixels and scaled to the caller's width and height.
  float scale_x = static_cast<float>(width) / internal->input_width;
  float scale_y = static_cast<float>(height) / internal->input_height;
  // Each anchor's channels: four box values, objectness at 4, then one per class.
  int per_anchor = 5 + model.class_count;
  std::vector<NetworkBox> boxes;
  for (size_t o = 0; o < internal->outputs.size(); ++o) {
    const ncnn::Mat& map = internal->outputs[o];
    const ModelOutput& layout = model.outputs[o];
    // A map must have anchor_count * per_anchor channels: 2 anchors and 1 class need 12.
    if (map.dims != 3 || map.c != layout.anchor_count * per_anchor) {
      LOG_ERROR("Error: Unknown detector.");
      return -1;
    }
    // Grid cell size in input pixels.
    float cell_w = static_cast<float>(internal->input_width) / map.w;
    float cell_h = static_cast<float>(internal->input_height) / map.h;
    for (int a = 0; a < layout.anchor_count; ++a) {
      int base = a * per_anchor;
      for (int gy = 0; gy < map.h; ++gy) {
        for (int gx = 0; gx < map.w; ++gx) {
          float raw = map.row(base + 4, gy)[gx];
          if (raw < raw_floor) continue;
          float objectness = Logistic(raw);
          int best = 0;
          float best_probability = -1.f, sum = 0.f, top_raw = -1e30f;
          // kModelDetector takes a softmax over the class channels, with the top value subtracted
          // to keep exp finite; the logistic kind scores each class on its own.
          if (model.kind == kModelDetector) {
            for (int k = 0; k < model.class_count; ++k) top_raw = std::max(top_raw, map.row(base + 5 + k, gy)[gx]);
            for (int k = 0; k < model.class_count; ++k) sum += std::exp(map.row(base + 5 + k, gy)[gx] - top_raw);
          }
          for (int k = 0; k < model.class_count; ++k) {
            float value = map.row(base + 5 + k, gy)[gx];
            float probability = model.kind == kModelDetector ? std::exp(value - top_raw) / sum : Logistic(value);
            if (probability > best_probability) {
              best_probability = probability;
              best = k;
            }
          }
          float score = objectness * best_probability;
          if (score < threshold) continue;
          // The centre is the cell plus a logistic offset; the size is the anchor scaled by exp of
          // the raw value, capped at 20 to keep it finite.
          float cx = (gx + Logistic(map.row(base, gy)[gx])) * cell_w;
          float cy = (gy + Logistic(map.row(base + 1, gy)[gx])) * cell_h;
          float bw = std::exp(std::min(map.row(base + 2, gy)[gx], 20.f)) * layout.anchors[a][0];
          float bh = std::exp(std::min(map.row(base + 3, gy)[gx], 20.f)) * layout.anchors[a][1];
          NetworkBox box{best,
                         score,
                         (cx - bw / 2) * scale_x,
                         (cy - bh / 2) * scale_y,
                         (cx + bw / 2) * scale_x,
                         (cy + bh / 2) * scale_y};
          // Clamped to the caller's picture.
          box.x0 = std::max(box.x0, 0.f);
          box.y0 = std::max(box.y0, 0.f);
          box.x1 = std::min(box.x1, static_cast<float>(width - 1));
          box.y1 = std::min(box.y1, static_cast<float>(height - 1));
          boxes.push_back(box);
        }
      }
    }
  }
  // Suppression reorders boxes in place, so its first kept entries are the results.
  int kept = NetworkSuppress(boxes.data(), static_cast<int>(boxes.size()), model.nms_threshold, max_count);
  for (int i = 0; i < kept; ++i) {
    const NetworkBox& box = boxes[i];
    // Coordinates truncate to int16 on the way into the results array.
    handle->results[i] = NetworkResult{static_cast<int16_t>(box.x0),
                                       static_cast<int16_t>(box.y0),
                                       static_cast<int16_t>(box.x1),
                                       static_cast<int16_t>(box.y1),
                                       box.score,
                                       box.class_id};
  }
  return kept;
}

int Get_Prob(NetworkHandle* handle, float* probabilities, int count) {
  if (Initialised(handle, __func__) == nullptr) return -1;
  if (handle->internal->model.kind != kModelClassifier) {
    LOG_ERROR("Error: Current model is not a classifier, cannot use Get_Prob().");
    return -1;
  }
  if (!Forwarded(handle->internal, __func__)) return -1;
  if (probabilities == nullptr || count <= 0) return 0;
  // Softmax of the first output with its largest value subtracted; at most count values are
  // written.
  const std::vector<float>& raw = handle->internal->outputs[0].data;
  float top = *std::max_element(raw.begin(), raw.end()), sum = 0.f;
  for (float value : raw) sum += std::exp(value - top);
  int written = std::min(count, static_cast<int>(raw.size()));
  for (int i = 0; i < written; ++i) probabilities[i] = std::exp(raw[i] - top) / sum;
  return written;
}

int Get_Feature_Size(NetworkHandle* handle) {
  if (Initialised(handle, __func__) == nullptr) return -1;
  if (handle->internal->model.kind != kModelFeature) {
    LOG_ERROR("Error: Only feature extractor can use Get_Feature_Size().");
    return -1;
  }
  if (!Forwarded(handle->internal, __func__)) return -1;
  // Element count of the first output.
  return static_cast<int>(handle->internal->outputs[0].total());
}

int Get_Feature(NetworkHandle* handle, float* feature, int count) {
  if (Initialised(handle, __func__) == nullptr) return -1;
  if (handle->internal->model.kind != kModelFeature) {
    LOG_ERROR("Error: Current model is not a feature extractor, cannot use Get_Feature().");
    return -1;
  }
  // Repeats the checks and gives the size; a negative result passes straight through.
  int size = Get_Feature_Size(handle);
  if (size < 0) return size;
  if (feature == nullptr || count <= 0) return 0;
  int written = std::min(count, size);
  // Copies min(count, size) floats.
  memcpy(feature, handle->internal->outputs[0].data.data(), static_cast<size_t>(written) * sizeof(float));
  return written;
}

int Get_Class_Count(NetworkHandle* handle) {
  if (Initialised(handle, __func__) == nullptr) return -1;
  int kind = handle->internal->model.kind;
  if (kind != kModelClassifier && kind != kModelDetector && kind != kModelDetectorLogistic) {
    LOG_ERROR("Error: Only classifier and detector have the number of classes.");
    return -1;
  }
  return handle->internal->model.class_count;
}

int Change_Network(NetworkHandle* handle, int network_index) {
  if (Initialised(handle, __func__) == nullptr) return -1;
  // Only table models can be chosen here.
  const ModelDescription* model = GetModelDescription(network_index);
  if (model == nullptr) {
    LOG_ERROR("Error: wrong network_index, keep using previous network.");
    return -1;
  }
  if (!MemoryFits(model->memory_kb)) {
    LOG_ERROR("Error: Memory is not enough to changle and activate the specified model.");
    return -1;
  }
  // The new network replaces the old one only once it has loaded.
  NetworkInternal* fresh = new (std::nothrow) NetworkInternal();
  // The old network stays in use when the new one fails to load.
  if (fresh == nullptr || !LoadModel(&fresh->net, *model)) {
    delete fresh;
    LOG_ERROR("Error: Failed to change model.");
    return -1;
  }
  fresh->model = *model;
  // Area limits go back to the new model's values, and its empty outputs mean a forward must come
  // before any read.
  fresh->min_area = model->min_area;
  fresh->max_area = model->max_area;
  delete handle->internal;
  handle->internal = fresh;
  // The new index is written back into the caller's config.
  if (handle->config) handle->config->network_index = network_index;
  LOG_INFO("Successfully changed to model #%d", network_index);
  return 0;
}

int Set_Area_Limits(NetworkHandle* handle, int min_area, int max_area) {
  if (Initialised(handle, __func__) == nullptr) return -1;
  // 0 means no limit on that side.
  if (min_area < 0 || max_area < 0) {
    LOG_ERROR("Error: area must be positive or zero (no constraint).");
    return -1;
  }
  if (min_area > 0 && max_area > 0 && max_area < min_area) {
    LOG_ERROR("Error: if max_area > 0 and min_area > 0, then it should be max_area >= min_area.");
    return -1;
  }
  handle->internal->min_area = static_cast<uint32_t>(min_area);
  handle->internal->max_area = static_cast<uint32_t>(max_area);
  return 0;
}

int ReleaseNetwork(NetworkHandle** handle) {
  if (handle == nullptr || *handle == nullptr) {
    LOG_ERROR("Error: Cannot release NULL handle.");
    return -1;
  }
  NetworkHandle* gone = *handle;
  // The address is only printed, but print it while it still names the handle.
  LOG_INFO("Network handle (%p) is successfully released.", static_cast<void*>(gone));
  // Results, network and handle are freed, and the caller's pointer is nulled so a second release
  // is refused.
  delete[] gone->results;
  delete gone->internal;
  delete gone;
  *handle = nullptr;
  return 0;
}
