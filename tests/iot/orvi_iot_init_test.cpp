// The IoT core's base services: once they are up, the JSON library
// allocates through the SDK allocator (its small blocks from the SDK's
// pools), and what it prints is released with cJSON_free.
#include "orvi_iot_sdk/iot_init/orvi_iot_init.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "sdk_test_env.h"

namespace {

uint32_t FreePoolBlocks() {
  uint32_t total = 0, size = 0, count = 0, free_cnt = 0;
  for (uint32_t i = 0; mem_pool_partition_info(i, &size, &count, &free_cnt) == 0; ++i) total += free_cnt;
  return total;
}

// The hooks stay for the rest of the process, as they do in the program.
TEST(OrviIotInit, JsonAllocatesThroughTheSdkAllocator) {
  sdktest::EnsureBase();
  ASSERT_EQ(0, adapter_platform_init());
  uint32_t before = FreePoolBlocks();
  ASSERT_GT(before, 4u);
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "k", "v");
  EXPECT_LT(FreePoolBlocks(), before);
  char* text = cJSON_PrintUnformatted(obj);
  EXPECT_STREQ("{\"k\":\"v\"}", text);
  cJSON_free(text);
  cJSON_Delete(obj);
  EXPECT_EQ(before, FreePoolBlocks());
}

}  // namespace
