// Hand-made models for the network-handle and human-detection tests: a
// parameter text and fp32 weights written into the test root, and the
// description that the handle is given for them.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Media/NetworkHandle.h"
#include "TestRoot.h"

inline std::string Float32Bytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A detector whose output map is constant (MemoryData): w x h cells of two
// anchors, per anchor tx, ty, tw, th, objectness and the class scores.
inline ModelDescription WriteConstantDetector(const TestRoot& root, const std::string& name, int w, int h, int classes,
                                              const std::vector<float>& map, int kind) {
  int channels = 2 * (5 + classes);
  root.WriteFile("/customer/model/" + name + ".param",
                 "7767517\n2 2\nInput in 0 1 data\nMemoryData out 0 1 output 0=" + std::to_string(w) +
                     " 1=" + std::to_string(h) + " 2=" + std::to_string(channels) + "\n");
  root.WriteFile("/customer/model/" + name + ".bin", Float32Bytes(map));
  ModelDescription model{};
  snprintf(model.param_path, sizeof(model.param_path), "/customer/model/%s.param", name.c_str());
  snprintf(model.model_path, sizeof(model.model_path), "/customer/model/%s.bin", name.c_str());
  model.kind = kind;
  model.input_channels = 1;
  snprintf(model.input_name, sizeof(model.input_name), "data");
  model.norm[0] = model.norm[1] = model.norm[2] = 1.f;
  model.memory_kb = 64;
  model.output_count = 1;
  snprintf(model.outputs[0].name, sizeof(model.outputs[0].name), "output");
  model.outputs[0].anchor_count = 2;
  model.outputs[0].anchors[0][0] = 32.f;
  model.outputs[0].anchors[0][1] = 64.f;
  model.outputs[0].anchors[1][0] = 64.f;
  model.outputs[0].anchors[1][1] = 128.f;
  model.class_count = classes;
  model.score_threshold = 0.5f;
  model.nms_threshold = 0.6f;
  return model;
}

// One cell's values of a w x h map of `channels` channels.
inline void SetCell(std::vector<float>* map, int w, int h, int x, int y, int first_channel,
                    const std::vector<float>& values) {
  for (size_t k = 0; k < values.size(); ++k)
    (*map)[(static_cast<size_t>(first_channel) + k) * w * h + static_cast<size_t>(y) * w + x] = values[k];
}
