// The command line that starts this test program again, for cases that need
// a fresh process (death tests, fresh-process checks), or one of the build's
// helper programs. A cross build runs the test programs in an emulator
// (qemu-user), and the kernel cannot start a program of the target's machine
// by itself: there the command goes through the emulator that CTest runs the
// tests with.
#pragma once

#include <string>
#include <vector>

// The emulator's arguments (none on the host), then this program's path.
std::vector<std::string> SelfCommand();
// The same for another program of this build (a helper the test starts): the
// emulator's arguments, then the program's path.
std::vector<std::string> ProgramCommand(const std::string& path);
// 1 when this program runs in the cross build's emulator.
bool UnderEmulator();
// Makes GoogleTest's death tests start their process with SelfCommand(); the
// test main calls it after InitGoogleTest.
void StartDeathTestsThroughSelfCommand();
