// Logger lines and block pools; the local IPv4 address.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/BlockPools.h"
#include "rtsp/LocalAddress.h"
#include "rtsp/Logger.h"

using namespace rtsp;

// A Log line is expected to carry a bracketed timestamp, then the priority, then
// "file:function:line" in brackets, then the formatted message and a newline. Before OpenLogFile
// it goes only to standard output.
TEST(Logger, LinesGoToStandardOutputAndTheOpenedFile) {
  testing::internal::CaptureStdout();
  Logger::Instance().Log(Priority::kWarning, "src/RTSPServer/RtspPusher", "OpenUrl", 42,
                         "rtsp url(%s) was illegal.", "bad");
  std::string before_file = testing::internal::GetCapturedStdout();
  EXPECT_NE(before_file.find("][WARNING][src/RTSPServer/RtspPusher:OpenUrl:42] rtsp url(bad) was illegal.\n"),
            std::string::npos);
  EXPECT_EQ(before_file[0], '[');
  // The index 20 check holds only if the timestamp always has the fixed width shown in the
  // comment, which is 21 characters counting both brackets.
  EXPECT_EQ(before_file[20], ']');  // "[YYYY-MM-DD HH:MM:SS]"

  char path[] = "/tmp/rtsp_logger_XXXXXX";
  // mkstemp replaces the XXXXXX with a unique name and creates the file. Only the path goes to the
  // logger, so the descriptor is closed at once.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Logger::Instance().OpenLogFile(path);
  testing::internal::CaptureStdout();
  Logger::Instance().LogPlain(Priority::kInfo, "plain %d", 7);
  std::string out = testing::internal::GetCapturedStdout();
  // The file is read only after CloseLogFile, so the comparison sees everything the logger wrote
  // up to closing.
  Logger::Instance().CloseLogFile();
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  // The file must hold exactly what standard output got while it was open. The earlier Log line,
  // written before OpenLogFile, must not be in it.
  EXPECT_EQ(content.str(), out);
  EXPECT_NE(out.find("][INFO] plain 7\n"), std::string::npos);
  unlink(path);
}

TEST(Logger, UnopenableFileIsReportedAndLoggingGoesOn) {
  testing::internal::CaptureStderr();
  Logger::Instance().OpenLogFile("/nonexistent-dir/rtsp.log");
  // The failure is reported on standard error with exactly this text. The next lines check that
  // logging to standard output still works afterwards.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open logfile.\n");
  testing::internal::CaptureStdout();
  Logger::Instance().LogPlain(Priority::kError, "still here");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERROR] still here"), std::string::npos);
}

TEST(BlockPools, SizesPickTheirPoolAndExhaustedPoolsFallBack) {
  struct Case {
    size_t size;
    int pool;
  };
  // 4096, 40960 and 102400 are the largest sizes of pools 0, 1 and 2. One byte more moves a
  // request to the next pool, and above 102400 it comes from the heap, where BlockPoolIndex gives
  // -1.
  const Case cases[] = {{1, 0}, {4096, 0}, {4097, 1}, {40960, 1}, {40961, 2}, {102400, 2}, {102401, -1}};
  for (const Case& c : cases) {
    void* block = AllocBlock(c.size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(BlockPoolIndex(block), c.pool) << c.size;
    memset(block, 0xAB, c.size);  // the whole size is usable
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(max_align_t), 0u);
    FreeBlock(block);
  }
  std::vector<void*> blocks;
  // The blocks from the loop above were all freed. The test therefore expects pool 0 to hold
  // exactly 50 blocks, all handed out here.
  for (int i = 0; i < 50; ++i) {
    blocks.push_back(AllocBlock(100));
    EXPECT_EQ(BlockPoolIndex(blocks.back()), 0);
  }
  void* extra = AllocBlock(100);  // the 51st: from the heap
  EXPECT_EQ(BlockPoolIndex(extra), -1);
  FreeBlock(extra);
  FreeBlock(blocks.back());  // one back: the next comes from the pool again
  blocks.pop_back();
  void* again = AllocBlock(100);
  EXPECT_EQ(BlockPoolIndex(again), 0);
  blocks.push_back(again);
  for (void* block : blocks) FreeBlock(block);
  // Freeing a null pointer is expected to return without effect.
  FreeBlock(nullptr);
}

TEST(LocalAddress, OnlyLoopbackGivesZeroAddress) {
  std::string address = GetLocalIPv4();
  EXPECT_NE(address, "127.0.0.1");
  // In a network namespace of its own a thread sees only "lo" (a thread, not
  // a forked child: the other threads' locks would stay held in a child).
  std::string text;
  // unshare affects only the calling thread, and this thread ends at join, so the test's main
  // thread keeps its namespace. If unshare fails, "skip" marks that the check can't run.
  std::thread alone([&text] { text = unshare(CLONE_NEWNET) == 0 ? GetLocalIPv4() : std::string("skip"); });
  alone.join();
  if (text == "skip") GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(text, "0.0.0.0");
}
