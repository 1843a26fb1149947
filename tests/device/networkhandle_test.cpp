// The network-handle interface over the inference runner: loading with the
// memory check, feeding pictures, decoding detector outputs into boxes, and
// the calls that do not fit a model's kind.
#include "Media/NetworkHandle.h"

#include <gtest/gtest.h>

#include <cmath>

#include "NetworkTestModels.h"
#include "TestRoot.h"

namespace {
constexpr float kHigh = 10.f;  // a raw value whose logistic is about 1

TEST(NetworkHandle, LoadsAModelAndRefusesMissingFilesAndASecondInit) {
  TestRoot root;
  std::vector<float> map(12, -kHigh);
  ModelDescription model = WriteConstantDetector(root, "det", 1, 1, 1, map, kModelDetectorLogistic);
  NetworkConfig config{5, 0, &model};
  NetworkHandle* handle = nullptr;
  ASSERT_EQ(Init_Network(&handle, &config), 0);
  ASSERT_NE(handle, nullptr);
  NetworkHandle* kept = handle;
  EXPECT_EQ(Init_Network(&handle, &config), -1);  // already made: left as it is
  EXPECT_EQ(handle, kept);
  EXPECT_EQ(ReleaseNetwork(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ReleaseNetwork(&handle), -1);
  EXPECT_EQ(ReleaseNetwork(nullptr), -1);

  ModelDescription missing = model;
  snprintf(missing.model_path, sizeof(missing.model_path), "/customer/model/none.bin");
  config.model = &missing;
  EXPECT_EQ(Init_Network(&handle, &config), -1);
  EXPECT_EQ(handle, nullptr);
  // The built-in human detector's files are not installed in a fresh root.
  NetworkConfig builtin{5, 0, nullptr};
  EXPECT_EQ(Init_Network(&handle, &builtin), -1);
  NetworkConfig wrong{5, 7, nullptr};
  EXPECT_EQ(Init_Network(&handle, &wrong), -1);
  EXPECT_EQ(Init_Network(nullptr, &builtin), -1);
}

TEST(NetworkHandle, MemoryAvailableDecidesWhetherAModelLoads) {
  TestRoot root;
  std::vector<float> map(12, -kHigh);
  ModelDescription model = WriteConstantDetector(root, "det", 1, 1, 1, map, kModelDetectorLogistic);
  model.memory_kb = 4096;
  NetworkConfig config{5, 0, &model};
  NetworkHandle* handle = nullptr;
  root.WriteFile("/proc/meminfo", "MemTotal: 65536 kB\nMemFree: 2000 kB\nMemAvailable: 5000 kB\n");
  EXPECT_EQ(Init_Network(&handle, &config), -1);  // 4096 KB + 1024 KB margin
  root.WriteFile("/proc/meminfo", "MemTotal: 65536 kB\nMemAvailable: 5120 kB\n");
  ASSERT_EQ(Init_Network(&handle, &config), 0);
  ReleaseNetwork(&handle);
}

TEST(NetworkHandle, DetectorOutputsBecomeBoxesInThePicture) {
  TestRoot root;
  // 2 x 2 cells over a 64 x 64 input: cells of 32 pixels.
  std::vector<float> map(2 * 2 * 12, -kHigh);
  for (float& value : map) value = -kHigh;
  // Cell (1, 0), anchor 0: centre (1.5, 0.75) cells, width 2 x 32, height 64.
  SetCell(&map, 2, 2, 1, 0, 0, {0.f, std::log(3.f), std::log(2.f), 0.f, kHigh, kHigh});
  // Cell (0, 1), anchor 1: a lower score over much the same place... far away, kept.
  SetCell(&map, 2, 2, 0, 1, 6, {0.f, 0.f, -std::log(4.f), -std::log(4.f), 1.f, kHigh});
  // Cell (1, 1), anchor 0: objectness below the threshold.
  SetCell(&map, 2, 2, 1, 1, 0, {0.f, 0.f, 0.f, 0.f, -0.1f, kHigh});
  ModelDescription model = WriteConstantDetector(root, "det", 2, 2, 1, map, kModelDetectorLogistic);
  NetworkConfig config{5, 0, &model};
  NetworkHandle* handle = nullptr;
  ASSERT_EQ(Init_Network(&handle, &config), 0);
  EXPECT_EQ(GetBBox(handle, 64, 64), -1);  // nothing forwarded yet
  std::vector<uint8_t> picture(64 * 64, 0);
  ASSERT_EQ(Forward_Network(handle, picture.data(), 64, 64, 1, 64), 0);
  // Boxes scaled to a picture twice the input's size.
  ASSERT_EQ(GetBBox(handle, 128, 128), 2);
  const NetworkResult& first = handle->results[0];
  EXPECT_EQ(first.x0, 32);   // (48 - 32) x 2
  EXPECT_EQ(first.x1, 127);  // (48 + 32) x 2 = 160, inside the picture
  EXPECT_EQ(first.y0, 0);    // (24 - 32) x 2 < 0
  EXPECT_EQ(first.y1, 112);  // (24 + 32) x 2
  EXPECT_GT(first.score, 0.99f);
  EXPECT_EQ(first.class_id, 0);
  const NetworkResult& second = handle->results[1];
  EXPECT_NEAR(second.score, 1.f / (1.f + std::exp(-1.f)), 1e-3);
  EXPECT_EQ(second.x0, 16);  // centre (16, 48), 16 x 32
  EXPECT_EQ(second.x1, 48);
  EXPECT_EQ(second.y0, 64);
  EXPECT_EQ(second.y1, 127);
  // At most the configured number of boxes.
  config.result_slots = 1;
  EXPECT_EQ(GetBBox(handle, 128, 128), 1);
  config.result_slots = 0;
  EXPECT_EQ(GetBBox(handle, 128, 128), 0);
  ReleaseNetwork(&handle);
}

TEST(NetworkHandle, ExponentialSumClassScoresAndSuppression) {
  TestRoot root;
  std::vector<float> map(1 * 1 * 14, -kHigh);
  // Two classes: raw 0 and ln 3 give 1/4 and 3/4; objectness about 1.
  SetCell(&map, 1, 1, 0, 0, 0, {0.f, 0.f, 0.f, 0.f, kHigh, 0.f, std::log(3.f)});
  ModelDescription model = WriteConstantDetector(root, "soft", 1, 1, 2, map, kModelDetector);
  NetworkConfig config{5, 0, &model};
  NetworkHandle* handle = nullptr;
  ASSERT_EQ(Init_Network(&handle, &config), 0);
  std::vector<uint8_t> picture(32 * 32, 0);
  ASSERT_EQ(Forward_Network(handle, picture.data(), 32, 32, 1, 32), 0);
  ASSERT_EQ(GetBBox(handle, 32, 32), 1);
  EXPECT_EQ(handle->results[0].class_id, 1);
  EXPECT_NEAR(handle->results[0].score, 0.75f, 1e-3);
  EXPECT_EQ(Get_Class_Count(handle), 2);
  EXPECT_EQ(Get_Prob(handle, nullptr, 0), -1);  // not a classifier
  EXPECT_EQ(Get_Feature_Size(handle), -1);
  float feature[4];
  EXPECT_EQ(Get_Feature(handle, feature, 4), -1);
  ReleaseNetwork(&handle);

  NetworkBox boxes[] = {
      {0, 0.6f, 0, 0, 10, 10},
      {0, 0.9f, 1, 1, 11, 11},    // overlap 81/119: the weaker goes
      {1, 0.8f, 1, 1, 11, 11},    // another class stays
      {0, 0.7f, 20, 20, 30, 30},  // apart: stays
  };
  ASSERT_EQ(NetworkSuppress(boxes, 4, 0.6f, 10), 3);
  EXPECT_FLOAT_EQ(boxes[0].score, 0.9f);
  EXPECT_FLOAT_EQ(boxes[1].score, 0.8f);
  EXPECT_FLOAT_EQ(boxes[2].score, 0.7f);
}

// A feature extractor that averages the whole input: the picture as the
// network saw it (grey, mean-subtracted, normalised).
ModelDescription WriteAverager(const TestRoot& root) {
  root.WriteFile("/customer/model/avg.param", "7767517\n2 2\nInput in 0 1 data\nPooling avg 1 1 data output 0=1 4=1\n");
  root.WriteFile("/customer/model/avg.bin", "");
  ModelDescription model{};
  snprintf(model.param_path, sizeof(model.param_path), "/customer/model/avg.param");
  snprintf(model.model_path, sizeof(model.model_path), "/customer/model/avg.bin");
  model.kind = kModelFeature;
  model.input_channels = 1;
  snprintf(model.input_name, sizeof(model.input_name), "data");
  model.mean[0] = 10.f;
  model.norm[0] = 0.5f;
  model.output_count = 1;
  snprintf(model.outputs[0].name, sizeof(model.outputs[0].name), "output");
  return model;
}

TEST(NetworkHandle, PicturesAreConvertedResizedAndChecked) {
  TestRoot root;
  ModelDescription model = WriteAverager(root);
  NetworkConfig config{1, 0, &model};
  NetworkHandle* handle = nullptr;
  ASSERT_EQ(Init_Network(&handle, &config), 0);
  // Grey rows with padding at their ends: only the picture counts.
  std::vector<uint8_t> grey(40 * 20, 255);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) grey[y * 40 + x] = 110;
  ASSERT_EQ(Forward_Network(handle, grey.data(), 20, 30, 1, 40), 0);
  ASSERT_EQ(Get_Feature_Size(handle), 1);
  float feature = 0.f;
  ASSERT_EQ(Get_Feature(handle, &feature, 1), 1);
  EXPECT_NEAR(feature, (110.f - 10.f) * 0.5f, 1e-3);
  // RGB pictures become grey for a grey model.
  std::vector<uint8_t> rgb(8 * 8 * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 100, rgb[i + 2] = 50;
  ASSERT_EQ(Forward_Network(handle, rgb.data(), 8, 8, 3, 24), 0);
  ASSERT_EQ(Get_Feature(handle, &feature, 1), 1);
  EXPECT_NEAR(feature, ((299.f * 200 + 587.f * 100 + 114.f * 50) / 1000.f - 10.f) * 0.5f, 1e-2);
  // A picture larger than the area limit is scaled down: the same average.
  ASSERT_EQ(Set_Area_Limits(handle, 0, 100), 0);
  ASSERT_EQ(Forward_Network(handle, grey.data(), 20, 30, 1, 40), 0);
  ASSERT_EQ(Get_Feature(handle, &feature, 1), 1);
  EXPECT_NEAR(feature, 50.f, 1e-3);
  // Wrong arguments.
  EXPECT_EQ(Forward_Network(handle, grey.data(), 20, 30, 1, 29), -1);  // stride below the width
  EXPECT_EQ(Forward_Network(handle, grey.data(), 20, 30, 2, 80), -1);
  EXPECT_EQ(Forward_Network(handle, nullptr, 20, 30, 1, 40), -1);
  EXPECT_EQ(Get_Feature_Size(handle), -1);  // the failed forward left no output
  EXPECT_EQ(Set_Area_Limits(handle, -1, 0), -1);
  EXPECT_EQ(Set_Area_Limits(handle, 200, 100), -1);
  EXPECT_EQ(Set_Area_Limits(handle, 100, 0), 0);
  EXPECT_EQ(GetBBox(handle, 10, 10), -1);  // not a detector
  EXPECT_EQ(Get_Class_Count(handle), -1);
  EXPECT_EQ(Change_Network(handle, 5), -1);  // no such model: the old one stays
  EXPECT_EQ(Change_Network(handle, 0), -1);  // the human detector is not installed
  ASSERT_EQ(Forward_Network(handle, grey.data(), 20, 30, 1, 40), 0);
  ReleaseNetwork(&handle);
  // Without a handle every call fails.
  EXPECT_EQ(Forward_Network(nullptr, grey.data(), 20, 30, 1, 40), -1);
  EXPECT_EQ(GetBBox(nullptr, 10, 10), -1);
}

}  // namespace
