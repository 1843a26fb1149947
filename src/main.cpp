// doorpanel: the door station's application. Takes no arguments; runs until
// the board reboots or a termination signal ends it.
#include <cstdio>

#include "Common/Startup.h"

int main() {
  // One line per log call, even when the console is a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  DoorpanelStartup();
  MainLoop();
}
