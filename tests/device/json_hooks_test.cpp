// The device tests run with cJSON's blocks guarded (JsonBlockGuard.h): a
// free() of cJSON output anywhere in the code they reach aborts.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "JsonBlockGuard.h"

TEST(JsonBlocks, CjsonOutputIsNotAMallocBlockInTheseTests) {
  cJSON* object = cJSON_CreateObject();
  char* text = cJSON_PrintUnformatted(object);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(IsJsonGuardBlock(text));
  cJSON_free(text);
  cJSON_Delete(object);
}
