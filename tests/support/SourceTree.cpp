// The source tree's path comes from the build, not from __FILE__, which the
// compiler may be given relative to the build folder.
#include "SourceTree.h"

std::string SourceTree() { return DOORPANEL_SOURCE_DIR; }
