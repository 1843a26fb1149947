// Runs the running case again in a copy of this test program: alone (no
// shard of a sharded run), with a mark in its environment by which the case
// knows it is the copy, behind a command of its own (a namespace, say). The
// case's result in the first process is the copy's.
//
// In such a case: `if (!InFreshProcess()) return;` first (or another helper
// built on RunCaseInCopy, as InPrivateMounts). It is true in the copy, which
// then runs the case; in the first process it runs the copy and is false.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// 1 when this process is the copy a case started with this mark.
bool IsCaseCopy(const char* mark);

// Runs the copy behind `prefix` (which may be empty) and waits for it; its
// output goes where this program's goes. Its exit status, or -1 when it did
// not end normally.
int RunCaseInCopy(const char* mark, const std::vector<std::string>& prefix);

// A case that forks (to stop a child dead at some step, or kill it) runs
// in a fresh copy: a forked child of a program with threads (the timers,
// workers and links an earlier case left) inherits every lock those threads
// held at that moment, the log's or the allocator's, and may wait on one
// forever. In the copy only the case's own thread runs until it starts more.
bool InFreshProcess();

// True in the fresh copy while no thread has started beside the case's own
// (an emulator's threads, there from the start, aside): a fork is safe then.
bool NoOtherThreadRuns();

}  // namespace test_support
