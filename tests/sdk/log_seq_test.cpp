// Online-log sequences: recording, overwriting, freezing on an error, the
// repeat count and the rendered line for each value type.
#include "orvi_iot_sdk/log_seq/log_seq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "sdk_test_env.h"

namespace {

struct Calls {
  std::vector<uint32_t> repeats;
};
// Record has no context argument, so it reaches the running fixture's record through this pointer;
// it is set only between SetUp and TearDown, and calls made while it is null are dropped.
Calls* g_calls = nullptr;

// Record is the callback given to create_log_seq; the expected vectors below show one call per
// accepted insert_error_log_seq, carrying that error's repeat count.
void Record(LogSeq*, uint32_t, uint32_t repeat) {
  if (g_calls != nullptr) g_calls->repeats.push_back(repeat);
}

class LogSeqRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    g_calls = &calls_;
  }
  void TearDown() override {
    g_calls = nullptr;
    destroy_log_seq(seq_);
  }
  LogSeq* Make(const char* name) {
    EXPECT_EQ(0, create_log_seq(name, Record, &seq_));
    return seq_;
  }
  // Copies the rendered line and releases the buffer with the pool's Free; a null buffer gives an
  // empty string. Rendering succeeds only once an error has frozen the sequence, as the NOT_FROZEN
  // check in the second test shows.
  std::string Render() {
    char* text = nullptr;
    EXPECT_EQ(0, make_log_seq_string(seq_, &text));
    std::string out = text != nullptr ? text : "";
    Free(text);
    return out;
  }
  // The part after the time and repeat count.
  std::string Entries() {
    std::string text = Render();
    // Returns everything from the first '[' on, or the whole line when there is none.
    size_t at = text.find('[');
    return at == std::string::npos ? text : text.substr(at);
  }
  Calls calls_;
  LogSeq* seq_ = nullptr;
};

TEST_F(LogSeqRecord, EachValueTypeRendersInItsForm) {
  Make("router");
  struct tm tm = {};
  // The expected time entry uses the same local-time conversion as the renderer, so it follows the
  // host's time zone; step 5, then two-digit month, day, hour, minute and second.
  uni_get_local_tm(1700000000u, &tm);
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "5:%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  struct Case {
    LogSeqEntry entry;
    std::string text;
  } cases[] = {
      {log_seq_entry(1), "1"},
      {log_seq_entry_int(2, -7), "2:-7"},
      {log_seq_entry_hex(3, 0xBEEF), "3:0xbeef"},
      {log_seq_entry_text(4, "abc"), "4:abc"},
      {log_seq_entry_time(5, 1700000000u), stamp},
      // A full 20-byte text has no terminator: exactly its 20 bytes print.
      {log_seq_entry_text(6, "0123456789abcdefghijKLMN"), "6:0123456789abcdefghij"},
  };
  // Entries are joined with " | ", and the separator is skipped only while expect still holds just
  // the opening bracket.
  std::string expect = "[";
  for (const Case& c : cases) {
    ASSERT_EQ(0, insert_log_seq(seq_, &c.entry));
    if (expect.size() > 1) expect += " | ";
    expect += c.text;
  }
  // The entry is built as an int, but with type 9 only its step is expected to print, so ":99"
  // must not appear.
  LogSeqEntry unknown = log_seq_entry_int(7, 99);
  unknown.type = 9;  // an unknown type prints like a step
  ASSERT_EQ(0, insert_error_log_seq(seq_, &unknown));
  expect += " | 7]";
  EXPECT_EQ(expect, Entries());
  // The name must open the line, followed by " | 30.01 | ".
  EXPECT_EQ(0u, Render().find("router | 30.01 | "));
  EXPECT_NE(std::string::npos, Render().find(" | erc:0 | ["));
}

TEST_F(LogSeqRecord, FrozenUntilClearedAndRepeatsCounted) {
  Make("def");
  char* text = nullptr;
  // Rendering before any error has been recorded is refused.
  EXPECT_EQ(LOG_SEQ_ERR_NOT_FROZEN, make_log_seq_string(seq_, &text));
  LogSeqEntry a = log_seq_entry_int(10, 6);
  LogSeqEntry b = log_seq_entry_int(10, 7);
  ASSERT_EQ(0, insert_log_seq(seq_, &a));
  ASSERT_EQ(0, insert_log_seq(seq_, &b));  // same step and type: the newer value stays
  LogSeqEntry err = log_seq_entry_int(11, 5);
  ASSERT_EQ(0, insert_error_log_seq(seq_, &err));
  EXPECT_EQ("[10:7 | 11:5]", Entries());
  // Once an error has frozen the sequence, both plain and error inserts are refused until
  // clear_log_seq.
  EXPECT_EQ(LOG_SEQ_ERR_FROZEN, insert_log_seq(seq_, &a));
  EXPECT_EQ(LOG_SEQ_ERR_FROZEN, insert_error_log_seq(seq_, &err));
  // The same error again after a clear raises the repeat count; another one restarts it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(0, clear_log_seq(seq_));
    ASSERT_EQ(0, insert_error_log_seq(seq_, &err));
  }
  ASSERT_EQ(0, clear_log_seq(seq_));
  LogSeqEntry other = log_seq_entry_int(11, 3);
  ASSERT_EQ(0, insert_error_log_seq(seq_, &other));
  // Traced: the first error reports 0, the five re-inserts of the same error after each clear
  // report 1 to 5, and the different value 3 restarts at 0.
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 0}), calls_.repeats);
  EXPECT_NE(std::string::npos, Render().find(" | erc:0 | [11:3]"));
  EXPECT_EQ(OPRT_INVALID_PARM, insert_log_seq(nullptr, &a));
  EXPECT_EQ(OPRT_INVALID_PARM, clear_log_seq(nullptr));
}

TEST_F(LogSeqRecord, NotedErrorsStartAFreshTraceOnceTheLastWasReported) {
  Make("note");
  log_seq_note_int(seq_, 1, 4);
  log_seq_note_error_int(seq_, 20, -803);
  EXPECT_EQ("[1:4 | 20:-803]", Entries());
  log_seq_note_error_int(seq_, 21, -5);   // frozen: cleared, then recorded
  EXPECT_EQ("[21:-5]", Entries());
  EXPECT_EQ((std::vector<uint32_t>{0, 0}), calls_.repeats);
  // The note helpers return nothing; with a null sequence they must simply return.
  log_seq_note_int(nullptr, 1, 1);
  log_seq_note_error_int(nullptr, 1, 1);
}

TEST_F(LogSeqRecord, MoreThanTenEntriesKeepTheNewestOldestFirst) {
  Make("ap_cfg");
  // Thirteen steps plus the error make 14 entries; only ten are kept, so steps 1 to 4 are dropped
  // and the rest print oldest first.
  for (uint8_t step = 1; step <= 13; ++step) {
    LogSeqEntry e = log_seq_entry(step);
    ASSERT_EQ(0, insert_log_seq(seq_, &e));
  }
  LogSeqEntry err = log_seq_entry_int(14, -1);
  ASSERT_EQ(0, insert_error_log_seq(seq_, &err));
  // The provisioning sequences carry neither time nor repeat count.
  EXPECT_EQ("ap_cfg | 30.01 | [5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 13 | 14:-1]", Render());
}

TEST_F(LogSeqRecord, TheLineIsCutAt241Characters) {
  Make("long");
  // Each text entry prints as "NNN:" plus 20 characters, 24 in all; ten of them with nine
  // separators, brackets and the 15-character prefix come to at least 284 characters, well over
  // LOG_SEQ_TEXT_MAX, so the line is cut to exactly that length.
  for (uint8_t step = 100; step < 109; ++step) {
    LogSeqEntry e = log_seq_entry_text(step, "xxxxxxxxxxxxxxxxxxxx");
    ASSERT_EQ(0, insert_log_seq(seq_, &e));
  }
  LogSeqEntry err = log_seq_entry_text(200, "yyyyyyyyyyyyyyyyyyyy");
  ASSERT_EQ(0, insert_error_log_seq(seq_, &err));
  std::string text = Render();
  EXPECT_EQ(static_cast<size_t>(LOG_SEQ_TEXT_MAX), text.size());
  EXPECT_EQ(0u, text.find("long | 30.01 | "));
}

}  // namespace
