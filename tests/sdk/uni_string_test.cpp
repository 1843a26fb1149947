// String helpers of the SDK.
#include "orvi_adapter/utilities/uni_string.h"

#include <gtest/gtest.h>

#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"

namespace {

// Each case fixes uni_strncasecmp's result. Texts whose first n characters match, ignoring case,
// give 0. Otherwise the result is the difference of the first pair that differs, as 'd' - 'e' for
// "abcd" and "ABCE" with n 4, or 0 - 'c' when "ab" ends first. Equal texts shorter than n expect
// -1, not 0.
TEST(UniStringTest, CompareCaseInsensitively) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int expected;
  } cases[] = {
      {"abc", "ABC", 10, -1},   // equal texts shorter than n
      {"abc", "ABC", 3, 0},
      {"abcd", "ABCE", 3, 0},
      {"abcd", "ABCE", 4, 'd' - 'e'},
      {"Content-Length", "content-length", 14, 0},
      {"ab", "abc", 3, -'c'},
      {"", "", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, uni_strncasecmp(c.a, c.b, c.n)) << c.a << " " << c.b;
  const char* same = "xyz";
  // The same pointer passed twice gives 0 even with n past the end, unlike the equal but separate
  // texts of the first case.
  EXPECT_EQ(0, uni_strncasecmp(same, same, 10));
}

TEST(UniStringTest, CopyTextAlwaysTerminatesAndZeroesTheRest) {
  struct Case {
    const char* text;
    int fitted;
    const char* kept;
  } cases[] = {{"abc", 1, "abc"}, {"abcdefg", 1, "abcdefg"}, {"abcdefgh", 0, "abcdefg"},
               {"abcdefghijk", 0, "abcdefg"}, {"", 1, ""}, {nullptr, 1, ""}};
  for (const auto& c : cases) {
    char field[10];
    // The 'x' filling shows both the zeroed tail and any byte written past the 8 given to the
    // copy.
    memset(field, 'x', sizeof(field));
    // With 8 bytes, up to 7 characters fit and give 1. Longer texts are cut to 7 characters and
    // give 0. A null text gives an empty field and 1.
    EXPECT_EQ(c.fitted, uni_copy_text(field, 8, c.text)) << c.kept;
    EXPECT_STREQ(c.kept, field);
    for (size_t i = strlen(c.kept); i < 8; ++i) EXPECT_EQ('\0', field[i]) << c.kept << " byte " << i;
    EXPECT_EQ('x', field[8]) << c.kept;  // nothing past the field
  }
  // A one-byte field has room only for the terminator, so even "a" is cut to an empty text.
  char one[1] = {'x'};
  EXPECT_EQ(0, uni_copy_text(one, sizeof(one), "a"));
  EXPECT_EQ('\0', one[0]);
}

TEST(UniStringTest, CompareBytes) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {{"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1}, {"ab", "abc", -1},
               {"\xff", "a", 1}, {"", "", 0}};
  // "\xff" ranks above "a", so bytes compare as unsigned, and the cases expect just -1, 0 or 1.
  for (const auto& c : cases) EXPECT_EQ(c.expected, uni_strcmp(c.a, c.b)) << c.a << " " << c.b;
}

// A valid version is one to six fields of one to eight digits, joined by single dots, 20
// characters at most. "12345678.0" passes, but "123456789.1" fails on its nine-digit field, and
// "111111.22222222.33333" fails on its 21 characters alone.
TEST(UniStringTest, ValidVersions) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"1.2.3", 1},        {"1", 1},          {"12345678.0", 1},   {"1.2.3.4.5.6", 1},
               {"1..2", 0},         {".1", 0},         {"1.2.", 0},         {"", 0},
               {"123456789.1", 0},  {"1.2.3.4.5.6.7", 0}, {"1.a.2", 0},     {"1.2-3", 0},
               {"1.2.3.4.5.678901234", 0},   // a field of 9 digits
               {"11111111.22222222.3", 1},   // 19 characters
               {"1.1.1.1.1.1111111111", 0},  // 20 characters, a field of 10 digits
               {"111111.22222222.3333", 1},  // 20 characters
               {"111111.22222222.33333", 0}};  // 21 characters
  for (const auto& c : cases) EXPECT_EQ(c.expected, uni_is_valid_version(c.text)) << c.text;
  EXPECT_EQ(0, uni_is_valid_version(nullptr));
}

// The result is the index of the last ch among the characters left once skip are dropped from the
// end: "/a/b/" with skip 1 searches "/a/b" and gives 2. No match gives OPRT_INVALID_PARM, but
// nothing left to search (skip 3 of "abc", an empty or a null text) gives -1.
TEST(UniStringTest, FindLastChar) {
  struct Case {
    const char* text;
    int skip;
    char ch;
    int expected;
  } cases[] = {{"/a/b/c.cpp", 0, '/', 4}, {"/a/b/", 0, '/', 4}, {"/a/b/", 1, '/', 2},
               {"abc", 0, '/', OPRT_INVALID_PARM}, {"abc", 3, 'a', -1}, {"", 0, 'a', -1}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, uni_find_last_char(c.text, c.skip, c.ch)) << c.text;
  EXPECT_EQ(-1, uni_find_last_char(nullptr, 0, 'a'));
}

TEST(UniStringTest, HexConversions) {
  const uint8_t bytes[] = {0x00, 0x1f, 0xa0, 0xff};
  char out[16];
  memset(out, 'x', sizeof(out));
  // Output is uppercase, two characters per byte, then a terminator; a length of 0 writes only the
  // terminator.
  uni_bytes_to_hex(out, bytes, 4);
  EXPECT_STREQ("001FA0FF", out);
  uni_bytes_to_hex(out, bytes, 0);
  EXPECT_STREQ("", out);
  struct Case {
    char c;
    uint8_t value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', 0}, {' ', 0}};
  // Characters that are not hex digits give 0, the same value as '0'.
  for (const auto& c : cases) EXPECT_EQ(c.value, uni_hex_char_value(c.c)) << c.c;
}

TEST(UniStringTest, StrdupCopiesIntoSdkMemory) {
  // A null source gives null; a real copy is released with Free, the SDK's own release.
  EXPECT_EQ(nullptr, uni_strdup(nullptr));
  char* copy = uni_strdup("door");
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("door", copy);
  Free(copy);
}

}  // namespace
