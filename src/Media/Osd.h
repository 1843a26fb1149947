// On-screen regions, fonts and the time-stamp thread.
#pragma once

int OSDInit();
void OSDDeInit();
