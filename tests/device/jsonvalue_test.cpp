// JSON value library: parse and serialise rules, object and array access,
// dotted paths, validation, comparison, allocation hooks, and round trips of
// generated documents checked by Python's json module.
#include "Common/JsonValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestRoot.h"

namespace {
// The text is freed with Json_FreeSerializedString, matching the library's own allocator, which
// the hooks case replaces. A null result becomes "<null>", so a failed serialise shows in the
// comparison.
std::string Compact(const JsonValue* value) {
  char* text = Json_SerializeToString(value);
  std::string result = text ? text : "<null>";
  Json_FreeSerializedString(text);
  return result;
}

// This works like Compact but uses the indented form.
std::string Pretty(const JsonValue* value) {
  char* text = Json_SerializeToStringPretty(value);
  std::string result = text ? text : "<null>";
  Json_FreeSerializedString(text);
  return result;
}

// Parses and writes back compactly; "<invalid>" when the text is refused.
std::string Reparse(const std::string& text) {
  // A refused parse returns null and maps to "<invalid>", so accepted and refused texts can share
  // one table.
  JsonValue* value = Json_ParseString(text.c_str());
  if (value == nullptr) return "<invalid>";
  std::string result = Compact(value);
  Json_Free(value);
  return result;
}

// Nested(2) is "[[]]": depth opening brackets, then as many closing ones. The parse rules use it
// to find the nesting limit.
std::string Nested(int depth) {
  size_t count = static_cast<size_t>(depth);
  return std::string(count, '[') + std::string(count, ']');
}

std::string RunPython(const std::string& script_path, const std::string& args) {
  // stderr is merged into the captured output, so a Python error appears in the failed comparison.
  std::string command = "python3 " + script_path + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string output;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
  int status = pclose(pipe);
  // pclose gives the raw wait status. Any nonzero value is appended so the expected string can no
  // longer match.
  if (status != 0) output += "<exit " + std::to_string(status) + ">";
  return output;
}

// Allocation hooks that count, and fail after a budget.
long live_blocks = 0;
// A budget of -1 means unlimited. A positive budget lets that many allocations succeed, and then 0
// makes each next one return null; with a budget of 2, two blocks are handed out and the third
// request fails.
long budget = -1;
void* CountingMalloc(size_t size) {
  if (budget == 0) return nullptr;
  if (budget > 0) --budget;
  // live_blocks rises only for allocations that succeed, so the leak check counts real blocks.
  ++live_blocks;
  return malloc(size);
}
void CountingFree(void* block) {
  // free(NULL) is not counted, matching the malloc side, which never counts a failed allocation.
  if (block) --live_blocks;
  free(block);
}
}  // namespace

// Numbers come back with up to 17 significant digits, so 0.1 prints as 0.10000000000000001 and
// round-trips exactly. -0 keeps its sign, and 1e2 prints as 100.
TEST(JsonValue, ParseAndSerialiseRules) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {" { \"a\" : [ 1 , true , false , null , \"x\" ] } ", "{\"a\":[1,true,false,null,\"x\"]}"},
      {"0.1", "0.10000000000000001"},
      {"-0", "-0"},
      {"1e2", "100"},
      {"-2.5E-3", "-0.0025000000000000001"},
      {"\"a/b\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001F\"", "\"a\\/b\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\""},
      {"\"\\u00e9\\u00E9\\/\"", "\"\xc3\xa9\xc3\xa9\\/\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"\"a\\u0000b\"", "\"a\\u0000b\""},
      {"{\"k\":1,\"k\":2}", "{\"k\":2}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {Nested(2048), Nested(2048)},
      // Refused.
      {Nested(2049), "<invalid>"},
      {"", "<invalid>"},
      {"   ", "<invalid>"},
      {"[1,]", "<invalid>"},
      {"{\"a\":1,}", "<invalid>"},
      {"{\"a\" 1}", "<invalid>"},
      {"{1:1}", "<invalid>"},
      {"tru", "<invalid>"},
      {"nul", "<invalid>"},
      {"1.5e", "<invalid>"},
      {"0x10", "<invalid>"},
      {"1e400", "<invalid>"},
      {"NaN", "<invalid>"},
      {"[1] x", "<invalid>"},
      {"\"abc", "<invalid>"},
      {"\"\\x\"", "<invalid>"},
      {"\"\\u12g4\"", "<invalid>"},
      {"\"\\u12\"", "<invalid>"},
      {"\"\\ud800\"", "<invalid>"},
      {"\"\\udc00\"", "<invalid>"},
      {"[\"\t\"]", "<invalid>"},
      {"{\"a\\u0000\":1}", "<invalid>"},
      {"/* c */ 1", "<invalid>"},
  };
  // Only the first 60 characters are printed, which keeps failures of the 4098-character nesting
  // cases readable.
  for (const Case& c : cases) EXPECT_EQ(Reparse(c.text), c.expected) << c.text.substr(0, 60);
}

TEST(JsonValue, CommentsAndPrettyPrinting) {
  JsonValue* value = Json_ParseStringWithComments(
      "/* settings */ {\"a\": [1, 2], // two\n \"s\": \"/* kept */ // kept\", \"b\": {}, \"c\": {\"d\": []}}");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(Pretty(value),
            "{\n    \"a\": [\n        1,\n        2\n    ],\n    \"s\": \"\\/* kept *\\/ \\/\\/ kept\",\n"
            "    \"b\": {},\n    \"c\": {\n        \"d\": []\n    }\n}");
  // Both size functions count the terminating zero, hence the +1.
  EXPECT_EQ(Json_SerializationSizePretty(value), Pretty(value).size() + 1);
  EXPECT_EQ(Json_SerializationSize(value), Compact(value).size() + 1);
  char small[8];
  // An 8-byte buffer is too small and is refused with -1. A buffer of exactly the reported size
  // succeeds.
  EXPECT_EQ(Json_SerializeToBuffer(value, small, sizeof(small)), -1);
  std::vector<char> exact(Json_SerializationSize(value));
  ASSERT_EQ(Json_SerializeToBuffer(value, exact.data(), exact.size()), 0);
  EXPECT_EQ(std::string(exact.data()), Compact(value));
  Json_Free(value);
  // An unterminated block comment makes the whole parse fail.
  EXPECT_EQ(Json_ParseStringWithComments("[1, /* unterminated"), nullptr);
}

TEST(JsonValue, ObjectsByNameAndByDottedPath) {
  JsonValue* root = Json_CreateObject();
  JsonObject* object = Json_AsObject(root);
  ASSERT_EQ(Json_ObjectSetString(object, "name", "door"), 0);
  ASSERT_EQ(Json_ObjectSetNumber(object, "count", 3), 0);
  ASSERT_EQ(Json_ObjectSetBoolean(object, "on", 1), 0);
  ASSERT_EQ(Json_ObjectSetNull(object, "none"), 0);
  // The dotted setters create the missing objects a and a.b on the way.
  ASSERT_EQ(Json_ObjectDotSetNumber(object, "a.b.c", 5), 0);
  ASSERT_EQ(Json_ObjectDotSetString(object, "a.b.d", "x"), 0);
  EXPECT_EQ(Compact(root),
            "{\"name\":\"door\",\"count\":3,\"on\":true,\"none\":null,\"a\":{\"b\":{\"c\":5,\"d\":\"x\"}}}");
  EXPECT_STREQ(Json_ObjectGetString(object, "name"), "door");
  EXPECT_EQ(Json_ObjectGetNumber(object, "count"), 3);
  EXPECT_EQ(Json_ObjectGetBoolean(object, "on"), 1);
  // The typed getters return -1 or null when the member holds another type.
  EXPECT_EQ(Json_ObjectGetBoolean(object, "name"), -1);
  EXPECT_EQ(Json_ObjectGetString(object, "count"), nullptr);
  EXPECT_EQ(Json_ObjectDotGetNumber(object, "a.b.c"), 5);
  EXPECT_STREQ(Json_ObjectDotGetString(object, "a.b.d"), "x");
  EXPECT_NE(Json_ObjectDotGetObject(object, "a.b"), nullptr);
  // A path lookup fails both where a member is missing and where the path runs through a
  // non-object.
  EXPECT_EQ(Json_ObjectDotGetValue(object, "a.x.c"), nullptr);
  EXPECT_EQ(Json_ObjectDotGetValue(object, "name.x"), nullptr);
  EXPECT_EQ(Json_ObjectDotHasValueOfType(object, "a.b.c", JSON_NUMBER), 1);
  EXPECT_EQ(Json_ObjectDotHasValueOfType(object, "a.b.c", JSON_STRING), 0);
  EXPECT_EQ(Json_ObjectHasValue(object, "none"), 1);
  EXPECT_EQ(Json_ObjectHasValueOfType(object, "none", JSON_NULL), 1);
  EXPECT_EQ(Json_ObjectHasValue(object, "missing"), 0);
  // A path through a member that is no object fails and changes nothing.
  EXPECT_EQ(Json_ObjectDotSetNumber(object, "name.x", 1), -1);
  EXPECT_EQ(Json_ObjectDotSetNumber(object, "a.b.c.d", 1), -1);
  // Replacing keeps the member's place.
  ASSERT_EQ(Json_ObjectSetString(object, "count", "three"), 0);
  // There are still five members, with count at index 1, where it was first set.
  EXPECT_EQ(Json_ObjectGetCount(object), 5u);
  EXPECT_STREQ(Json_ObjectGetName(object, 1), "count");
  EXPECT_STREQ(Json_AsString(Json_ObjectGetValueAt(object, 1)), "three");
  EXPECT_EQ(Json_ObjectGetName(object, 5), nullptr);
  EXPECT_EQ(Json_ObjectDotRemove(object, "a.b.c"), 0);
  // Removing a path that is already gone returns -1.
  EXPECT_EQ(Json_ObjectDotRemove(object, "a.b.c"), -1);
  EXPECT_EQ(Json_ObjectRemove(object, "on"), 0);
  EXPECT_EQ(Compact(root), "{\"name\":\"door\",\"count\":\"three\",\"none\":null,\"a\":{\"b\":{\"d\":\"x\"}}}");
  // Every value knows its parent.
  JsonValue* b = Json_ObjectDotGetValue(object, "a.b");
  EXPECT_EQ(Json_Parent(Json_ObjectDotGetValue(object, "a.b.d")), b);
  // Parents lead up through the containers: b's parent is a, and a's parent is root.
  EXPECT_EQ(Json_Parent(Json_Parent(b)), root);
  EXPECT_EQ(Json_Parent(root), nullptr);
  EXPECT_EQ(Json_ObjectClear(object), 0);
  EXPECT_EQ(Compact(root), "{}");
  Json_Free(root);
}

TEST(JsonValue, ValuesBelongToOneContainerAndNoCycleCanBeMade) {
  JsonValue* root = Json_CreateObject();
  JsonValue* child = Json_CreateObject();
  ASSERT_EQ(Json_ObjectSetValue(Json_AsObject(root), "child", child), 0);
  // Already owned, or an ancestor of the target: refused.
  EXPECT_EQ(Json_ObjectSetValue(Json_AsObject(root), "again", child), -1);
  // child already sits inside root, so placing root inside child would close a loop. Compact then
  // shows that none of the refused calls, the dotted one included, changed anything.
  EXPECT_EQ(Json_ObjectSetValue(Json_AsObject(child), "loop", root), -1);
  EXPECT_EQ(Json_ObjectSetValue(Json_AsObject(root), "self", root), -1);
  EXPECT_EQ(Json_ObjectDotSetValue(Json_AsObject(child), "x.y", root), -1);
  EXPECT_EQ(Compact(root), "{\"child\":{}}");
  Json_Free(child);  // owned by root: not freed here
  // Non-finite numbers are refused, both when set on an object and when created.
  EXPECT_EQ(Json_ObjectSetNumber(Json_AsObject(root), "n", NAN), -1);
  EXPECT_EQ(Json_CreateNumber(INFINITY), nullptr);
  Json_Free(root);
}

TEST(JsonValue, Arrays) {
  JsonValue* value = Json_CreateArray();
  JsonArray* array = Json_AsArray(value);
  ASSERT_EQ(Json_ArrayAppendNumber(array, 1), 0);
  ASSERT_EQ(Json_ArrayAppendString(array, "two"), 0);
  ASSERT_EQ(Json_ArrayAppendBoolean(array, 0), 0);
  ASSERT_EQ(Json_ArrayAppendNull(array), 0);
  ASSERT_EQ(Json_ArrayAppendValue(array, Json_CreateObject()), 0);
  ASSERT_EQ(Json_ArrayAppendValue(array, Json_CreateArray()), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Json_ArrayAppendNumber(array, i), 0);  // grows past its first capacity
  // The 6 mixed items plus 20 numbers make 26.
  EXPECT_EQ(Json_ArrayGetCount(array), 26u);
  EXPECT_EQ(Json_ArrayGetNumber(array, 0), 1);
  EXPECT_STREQ(Json_ArrayGetString(array, 1), "two");
  EXPECT_EQ(Json_ArrayGetBoolean(array, 2), 0);
  EXPECT_EQ(Json_Type(Json_ArrayGetValue(array, 3)), JSON_NULL);
  EXPECT_NE(Json_ArrayGetObject(array, 4), nullptr);
  EXPECT_NE(Json_ArrayGetArray(array, 5), nullptr);
  EXPECT_EQ(Json_ArrayGetValue(array, 26), nullptr);
  // Past the end the getter returns null, and Json_Type of null is JSON_ERROR.
  EXPECT_EQ(Json_Type(Json_ArrayGetValue(array, 26)), JSON_ERROR);
  EXPECT_EQ(Json_Parent(Json_ArrayGetValue(array, 1)), value);
  EXPECT_EQ(Json_ArrayRemove(array, 0), 0);  // later items move down
  EXPECT_STREQ(Json_ArrayGetString(array, 0), "two");
  EXPECT_EQ(Json_ArrayReplaceString(array, 1, "false"), 0);
  EXPECT_EQ(Json_ArrayReplaceNumber(array, 2, 7), 0);
  EXPECT_EQ(Json_ArrayReplaceBoolean(array, 3, 1), 0);
  EXPECT_EQ(Json_ArrayReplaceNull(array, 4), 0);
  // After one removal the count is 25, so index 25 is one past the last item.
  EXPECT_EQ(Json_ArrayReplaceNull(array, 25), -1);
  EXPECT_EQ(Json_ArrayRemove(array, 25), -1);
  while (Json_ArrayGetCount(array) > 5) ASSERT_EQ(Json_ArrayRemove(array, 5), 0);
  EXPECT_EQ(Compact(value), "[\"two\",\"false\",7,true,null]");
  EXPECT_EQ(Json_ArrayClear(array), 0);
  EXPECT_EQ(Compact(value), "[]");
  Json_Free(value);
}

// A null template accepts anything, and a scalar template checks only the type, never the value.
// An object template needs each of its keys with the template's type and lets extra keys pass,
// while an empty array template accepts any items. [0] needs every item to be a number, and [0,""]
// accepts [1,"2","3"] but refuses ["1"], whose first item is not a number.
TEST(JsonValue, ValidationAgainstATemplate) {
  struct Case {
    const char* schema;
    const char* value;
    int expected;
  } cases[] = {
      {"null", "{\"a\":1}", 0},
      {"null", "7", 0},
      {"1", "\"1\"", -1},
      {"\"\"", "\"anything\"", 0},
      {"0", "-5.5", 0},
      {"true", "false", 0},
      {"{}", "{\"x\":1}", 0},
      {"{\"a\":0,\"b\":\"\"}", "{\"a\":3,\"b\":\"x\",\"c\":[]}", 0},
      {"{\"a\":0,\"b\":\"\"}", "{\"a\":3}", -1},
      {"{\"a\":0,\"b\":\"\"}", "{\"a\":3,\"c\":\"x\"}", -1},
      {"{\"a\":0}", "{\"a\":\"3\"}", -1},
      {"{\"a\":{\"b\":null}}", "{\"a\":{\"b\":[1]}}", 0},
      {"{\"a\":{\"b\":null}}", "{\"a\":{}}", -1},
      {"[]", "[1,\"x\"]", 0},
      {"[0]", "[1,2,3]", 0},
      {"[0]", "[1,\"2\"]", -1},
      {"[0,\"\"]", "[1,\"2\",\"3\"]", 0},
      {"[0,\"\"]", "[\"1\"]", -1},
      {"[{\"id\":0}]", "[{\"id\":1},{\"id\":2,\"x\":1}]", 0},
      {"[{\"id\":0}]", "[{\"id\":1},{}]", -1},
  };
  for (const Case& c : cases) {
    JsonValue* schema = Json_ParseString(c.schema);
    JsonValue* value = Json_ParseString(c.value);
    ASSERT_NE(schema, nullptr) << c.schema;
    ASSERT_NE(value, nullptr) << c.value;
    EXPECT_EQ(Json_Validate(schema, value), c.expected) << c.schema << " / " << c.value;
    Json_Free(schema);
    Json_Free(value);
  }
  // Null arguments are refused, not treated as matching.
  EXPECT_EQ(Json_Validate(nullptr, nullptr), -1);
}

// Object equality ignores member order, but array equality does not. Numbers 5e-7 apart count as
// equal and 2e-6 apart do not. Strings are compared past an embedded NUL.
TEST(JsonValue, DeepEqualityAndCopies) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"{\"a\":1,\"b\":[1,2]}", "{\"b\":[1,2],\"a\":1}", 1},
      {"[1,2]", "[2,1]", 0},
      {"1", "1.0000005", 1},
      {"1", "1.000002", 0},
      {"\"a\\u0000b\"", "\"a\\u0000c\"", 0},
      {"{\"a\":1}", "{\"a\":1,\"b\":2}", 0},
      {"null", "false", 0},
      {"true", "true", 1},
  };
  for (const Case& c : cases) {
    JsonValue* a = Json_ParseString(c.a);
    JsonValue* b = Json_ParseString(c.b);
    EXPECT_EQ(Json_Equals(a, b), c.expected) << c.a << " / " << c.b;
    // A deep copy must equal its source and serialise to the same text.
    JsonValue* copy = Json_DeepCopy(a);
    EXPECT_EQ(Json_Equals(a, copy), 1) << c.a;
    EXPECT_EQ(Compact(a), Compact(copy));
    Json_Free(a);
    Json_Free(b);
    Json_Free(copy);
  }
}

TEST(JsonValue, FilesOnDevicePaths) {
  TestRoot root;
  JsonValue* value = Json_ParseString("{\"bridge\":{\"nmk\":\"abc\",\"list\":[1,2]}}");
  // The file written under its device path is the same file that root.ReadFile reads back.
  ASSERT_EQ(Json_SerializeToFilePretty(value, "/tmp/rufa.conf"), 0);
  JsonValue* back = Json_ParseFile("/tmp/rufa.conf");
  EXPECT_EQ(Json_Equals(value, back), 1);
  Json_Free(back);
  ASSERT_EQ(Json_SerializeToFile(value, "/tmp/rufa.conf"), 0);
  EXPECT_EQ(root.ReadFile("/tmp/rufa.conf"), "{\"bridge\":{\"nmk\":\"abc\",\"list\":[1,2]}}");
  Json_Free(value);
  // A file written with its terminating zero, and one with comments.
  root.WriteFile("/tmp/z.conf", std::string("{\"a\":1}") + '\0' + "junk");
  back = Json_ParseFile("/tmp/z.conf");
  // Parsing stops at the zero, and the junk after it is ignored.
  EXPECT_EQ(Compact(back), "{\"a\":1}");
  Json_Free(back);
  root.WriteFile("/tmp/c.conf", "{\"a\": 1 /* one */}");
  // The plain file parser refuses comments, while the WithComments variant accepts them.
  EXPECT_EQ(Json_ParseFile("/tmp/c.conf"), nullptr);
  back = Json_ParseFileWithComments("/tmp/c.conf");
  EXPECT_EQ(Compact(back), "{\"a\":1}");
  Json_Free(back);
  // A missing file gives null, the same as unparsable text.
  EXPECT_EQ(Json_ParseFile("/tmp/missing.conf"), nullptr);
}

// Whole numbers are checked before they are converted: the answers are the
// ones a 32-bit build gives too (where a cast of 3e9 to long is undefined).
TEST(JsonValue, WholeNumbersAreRangeCheckedBeforeConversion) {
  // Bounds are inclusive: 2147483647 passes an int32 range and 2147483648 does not.
  constexpr int64_t kInt32Min = -2147483648LL, kInt32Max = 2147483647LL;
  constexpr int64_t kUint32Max = 4294967295LL;
  // -0.0 is accepted as 0 and 1.5 is refused as not whole. 2^53 is accepted against INT64_MAX,
  // while 2^64, NaN and both infinities are refused.
  struct Case {
    double number;
    int64_t min, max;
    int64_t expected;  // -1 below with ok false: refused
    bool ok;
  } cases[] = {
      {0, 0, kInt32Max, 0, true},
      {2147483647.0, 0, kInt32Max, kInt32Max, true},
      {2147483648.0, 0, kInt32Max, 0, false},
      {3e9, 0, kInt32Max, 0, false},
      {3e9, 0, kUint32Max, 3000000000LL, true},
      {4294967296.0, 0, kUint32Max, 0, false},
      {-1, 0, kInt32Max, 0, false},
      {-1, kInt32Min, kInt32Max, -1, true},
      {-2147483648.0, kInt32Min, kInt32Max, kInt32Min, true},
      {-2147483649.0, kInt32Min, kInt32Max, 0, false},
      {1.5, 0, 10, 0, false},
      {-0.0, 0, 10, 0, true},
      {1e300, 0, kInt32Max, 0, false},
      {-1e300, kInt32Min, kInt32Max, 0, false},
      {9007199254740992.0, 0, INT64_MAX, 9007199254740992LL, true},
      {18446744073709551616.0, 0, INT64_MAX, 0, false},
      {std::nan(""), kInt32Min, kInt32Max, 0, false},
      {INFINITY, kInt32Min, kInt32Max, 0, false},
      {-INFINITY, kInt32Min, kInt32Max, 0, false},
  };
  for (const Case& c : cases) {
    // 77 is a sentinel: a refused number must leave the output untouched.
    int64_t value = 77;
    int result = Json_WholeNumber(c.number, c.min, c.max, &value);
    EXPECT_EQ(result, c.ok ? 0 : -1) << c.number;
    EXPECT_EQ(value, c.ok ? c.expected : 77) << c.number;  // untouched when refused
  }
  // A null output pointer is refused.
  EXPECT_EQ(Json_WholeNumber(1, 0, 1, nullptr), -1);

  // Text must be plain decimal digits with an optional leading minus. A leading space, a plus
  // sign, a fraction, an exponent, trailing characters, an empty string, a lone minus and a
  // 20-digit overflow are all refused.
  struct TextCase {
    const char* text;
    int64_t min, max;
    int64_t expected;
    bool ok;
  } texts[] = {
      {"2147483647", 0, kInt32Max, kInt32Max, true},
      {"2147483648", 0, kInt32Max, 0, false},
      {"3000000000", 0, kUint32Max, 3000000000LL, true},
      {"-1", kInt32Min, kInt32Max, -1, true},
      {"-1", 0, kInt32Max, 0, false},
      {"99999999999999999999", 0, INT64_MAX, 0, false},
      {"1.5", 0, 10, 0, false},
      {"1e3", 0, 10000, 0, false},
      {"", 0, 10, 0, false},
      {"-", 0, 10, 0, false},
      {" 5", 0, 10, 0, false},
      {"+5", 0, 10, 0, false},
      {"5x", 0, 10, 0, false},
  };
  for (const TextCase& c : texts) {
    int64_t value = 77;
    EXPECT_EQ(Json_WholeText(c.text, c.min, c.max, &value), c.ok ? 0 : -1) << c.text;
    EXPECT_EQ(value, c.ok ? c.expected : 77) << c.text;
  }
  int64_t value = 0;
  // Null text is refused as well.
  EXPECT_EQ(Json_WholeText(nullptr, 0, 10, &value), -1);
}

TEST(JsonValue, AllocationHooksAreUsedAndFailuresLeakNothing) {
  // From here on, every allocation and free the library makes goes through the counting hooks.
  Json_SetAllocationFunctions(CountingMalloc, CountingFree);
  const char* text = "{\"a\":{\"b\":[1,\"two\",{\"c\":null}]},\"d\":\"\\u00e9\",\"e\":[[],{}]}";
  JsonValue* value = Json_ParseString(text);
  ASSERT_NE(value, nullptr);
  EXPECT_GT(live_blocks, 0);
  Json_Free(value);
  EXPECT_EQ(live_blocks, 0);
  // Every allocation may fail: parse, copy, serialise and dotted set give up cleanly.
  for (long allowed = 0; allowed < 60; ++allowed) {
    // Each pass lets the parse make only allowed allocations, from 0 to 59. Passes where the parse
    // fails must still leave live_blocks at zero.
    budget = allowed;
    JsonValue* parsed = Json_ParseString(text);
    // Setting -1 between steps lets the checks and frees run without a budget. The copy, serialise
    // and dotted set then share a fresh budget of allowed.
    budget = -1;
    if (parsed) {
      budget = allowed;
      JsonValue* copy = Json_DeepCopy(parsed);
      char* serialised = Json_SerializeToString(parsed);
      int set = Json_ObjectDotSetNumber(Json_AsObject(parsed), "x.y.z", 1);
      budget = -1;
      // A failed dotted set must leave no partly built x behind.
      if (set != 0) {
        EXPECT_EQ(Json_ObjectHasValue(Json_AsObject(parsed), "x"), 0) << allowed;
      }
      Json_FreeSerializedString(serialised);
      Json_Free(copy);
      Json_Free(parsed);
    }
    // Each budget must end with every block given back.
    EXPECT_EQ(live_blocks, 0) << allowed;
  }
  Json_SetAllocationFunctions(nullptr, nullptr);
}

TEST(JsonValue, RoundTripsAgreeWithPython) {
  // random.seed fixes the 400 documents, so each run checks the same set. json.dumps escapes every
  // control character, NUL included, so a raw NUL never occurs inside a document and can serve as
  // the separator.
  TestRoot root;
  // Documents generated by Python's json module, in every output style it has.
  root.WriteFile("/gen.py", R"PY(
import json, random, sys
random.seed(1151)
chars = ['a', 'Z', ' ', '"', '\\', '/', '\n', '\t', '\b', '\f', '\r', '\x01', '\x1f', '\x7f',
         '\u00e9', '\u4e2d', '\U0001f600', '\u2028', '.']
def text(allow_nul):
    pool = chars + (['\x00'] if allow_nul else [])
    return ''.join(random.choice(pool) for _ in range(random.randrange(9)))
def number():
    return random.choice([0, -1, 7, 1.5, 0.1, -2.5e-7, 1e300, 5e-324, 2**53, -(2**31),
                          3.141592653589793, random.uniform(-1e6, 1e6), random.random()])
def value(depth):
    kind = random.randrange(7 if depth < 6 else 4)
    if kind == 0: return None
    if kind == 1: return random.random() < 0.5
    if kind == 2: return number()
    if kind == 3: return text(True)
    if kind == 4: return [value(depth + 1) for _ in range(random.randrange(6))]
    return {text(False): value(depth + 1) for _ in range(random.randrange(6))}
docs = []
for i in range(400):
    doc = value(0) if i % 4 else {'root': value(0)}
    docs.append(json.dumps(doc, ensure_ascii=bool(i % 2), indent=(4 if i % 3 == 0 else None),
                           separators=(None if i % 5 else (',', ':'))))
sys.stdout.buffer.write('\0'.join(docs).encode('utf-8'))
)PY");
  // check.py splits both files at NUL and fails on a count mismatch. It compares documents as
  // parsed values, with integers read as floats, and prints at most three mismatches.
  root.WriteFile("/check.py", R"PY(
import json, sys
def load(path):
    return open(path, 'rb').read().decode('utf-8').split('\0')
originals, ours = load(sys.argv[1]), load(sys.argv[2])
if len(originals) != len(ours):
    print('count %d %d' % (len(originals), len(ours))); sys.exit(1)
bad = 0
for i, (a, b) in enumerate(zip(originals, ours)):
    # Integers and floats compare as numbers: the library holds doubles.
    if json.loads(a, parse_int=float) != json.loads(b, parse_int=float):
        bad += 1
        if bad < 4: print('mismatch %d: %r -> %r' % (i, a[:200], b[:200]))
print('checked %d bad %d' % (len(ours), bad))
sys.exit(1 if bad else 0)
)PY");
  // The arguments go through the shell, so the generator's output is redirected into docs.bin. The
  // captured stdout and stderr must then be empty.
  std::string generated = RunPython(root.Host("/gen.py"), "> " + root.Host("/docs.bin"));
  ASSERT_EQ(generated, "");
  std::string docs = root.ReadFile("/docs.bin");
  std::vector<std::string> originals;
  size_t start = 0;
  // The test start <= size keeps the piece after the last NUL, so 399 separators give 400
  // documents.
  while (start <= docs.size()) {
    size_t end = docs.find('\0', start);
    if (end == std::string::npos) end = docs.size();
    originals.push_back(docs.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(originals.size(), 400u);
  std::string compact, pretty;
  for (size_t i = 0; i < originals.size(); ++i) {
    JsonValue* value = Json_ParseString(originals[i].c_str());
    ASSERT_NE(value, nullptr) << originals[i];
    // Our own text parses back to an equal tree.
    JsonValue* again = Json_ParseString(Pretty(value).c_str());
    EXPECT_EQ(Json_Equals(value, again), 1) << originals[i];
    Json_Free(again);
    // Outputs are joined with NUL, like docs.bin, so check.py splits them the same way.
    compact += (i ? std::string(1, '\0') : "") + Compact(value);
    pretty += (i ? std::string(1, '\0') : "") + Pretty(value);
    Json_Free(value);
  }
  root.WriteFile("/compact.bin", compact);
  root.WriteFile("/pretty.bin", pretty);
  // Both the compact and the pretty outputs must match the originals for all 400 documents.
  EXPECT_EQ(RunPython(root.Host("/check.py"), root.Host("/docs.bin") + " " + root.Host("/compact.bin")),
            "checked 400 bad 0\n");
  EXPECT_EQ(RunPython(root.Host("/check.py"), root.Host("/docs.bin") + " " + root.Host("/pretty.bin")),
            "checked 400 bad 0\n");
}
