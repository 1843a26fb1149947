// Tools mailbox (not built yet).
#include "ComWithTools.h"

// (not built yet)
int StartToolsMailbox() { return 0; }
