// The network-handle interface over the inference runner: load a model
// (parameter and model files) as a handle, feed it a picture, and read its
// results as boxes (detectors), class probabilities (classifiers) or a
// feature vector (feature extractors). Every call prints what went wrong and
// returns 0 (or a count) on success, a negative result on failure. A handle
// belongs to one thread (the alarm thread's human detector).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kModelClassifier = 0;
constexpr int kModelDetector = 2;          // class scores normalised by their exponential sum
constexpr int kModelDetectorLogistic = 3;  // class scores each through the logistic function
constexpr int kModelFeature = 10;
constexpr int kModelMaxOutputs = 3;
constexpr int kModelMaxAnchors = 6;

// One output map of a detector: a grid of cells, each with per anchor the
// box offsets x, y (logistic, within the cell), the sizes w, h (exponential
// times the anchor, in network-input pixels), the objectness and the class
// scores: channel (anchor * (5 + classes) + k).
struct ModelOutput {
  char name[32];
  int anchor_count;
  float anchors[kModelMaxAnchors][2];  // width, height
};

// What the handle knows of a model.
struct ModelDescription {
  char param_path[128];  // device paths
  char model_path[128];
  int kind;
  int input_channels;  // 1 grey, 3 RGB
  char input_name[32];
  uint32_t min_area, max_area;  // input area limits in pixels; 0: none
  float mean[3];
  float norm[3];
  uint32_t memory_kb;  // what loading and running it needs
  int output_count;
  ModelOutput outputs[kModelMaxOutputs];
  int class_count;
  float score_threshold;
  float nms_threshold;
};

struct NetworkConfig {
  int result_slots;   // boxes GetBBox may return
  int network_index;  // entry of the model table
  // A model of the caller's in place of the table entry (tests); null for the table.
  const ModelDescription* model;
};

// One box in the coordinates of the picture given to GetBBox (16 bytes).
struct NetworkResult {
  int16_t x0, y0, x1, y1;
  float score;
  int32_t class_id;
};

struct NetworkInternal;
struct NetworkHandle {
  NetworkConfig* config;  // the caller's
  NetworkInternal* internal;
  NetworkResult* results;  // config->result_slots entries
};

// The models by network index: 0 the human detector (files under
// "/customer/model/"); no other model is installed.
const ModelDescription* GetModelDescription(int network_index);

int Init_Network(NetworkHandle** handle, NetworkConfig* config);
// pixels: height rows of width pixels of `channels` bytes (1 grey, 3 RGB), rows `stride` bytes apart.
int Forward_Network(NetworkHandle* handle, const uint8_t* pixels, int height, int width, int channels, int stride);
// Boxes of the last forward in a picture of width x height, into handle->results; their count.
int GetBBox(NetworkHandle* handle, int width, int height);
// Classifiers: the class probabilities (at most `count`); the number written.
int Get_Prob(NetworkHandle* handle, float* probabilities, int count);
// Feature extractors: the feature vector (at most `count` values); the number written.
int Get_Feature(NetworkHandle* handle, float* feature, int count);
int Get_Feature_Size(NetworkHandle* handle);
int Get_Class_Count(NetworkHandle* handle);
int Change_Network(NetworkHandle* handle, int network_index);
int Set_Area_Limits(NetworkHandle* handle, int min_area, int max_area);
int ReleaseNetwork(NetworkHandle** handle);

// Non-maximum suppression over boxes sorted by nothing: keeps the best of
// boxes of one class that overlap by more than threshold (intersection over
// union), at most max_count; the boxes kept, best first.
struct NetworkBox {
  int class_id;
  float score;
  float x0, y0, x1, y1;
};
int NetworkSuppress(NetworkBox* boxes, int count, float threshold, int max_count);
