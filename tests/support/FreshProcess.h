// Checks that only a process where nothing ran before can make: calls to a
// module before its init, the first id a process hands out. GoogleTest starts
// this test program once more with only the current test (the "threadsafe"
// death-test style re-executes, it does not fork), runs the statements there
// and expects that process to end with no failed check. So these tests pass in
// any order, run whole or one per process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define EXPECT_IN_FRESH_PROCESS(statements)                                                   \
  do {                                                                                        \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                           \
    EXPECT_EXIT(                                                                              \
        {                                                                                     \
          statements;                                                                         \
          std::exit(::testing::Test::HasFailure() ? 1 : 0);                                   \
        },                                                                                    \
        ::testing::ExitedWithCode(0), "")                                                     \
        << "a check failed in the fresh process (its output is above)";                       \
  } while (0)
