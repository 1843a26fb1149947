// Where the source tree lies, for tests that run its tools (tools/mkroot.py).
#pragma once

#include <string>

std::string SourceTree();
