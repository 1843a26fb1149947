// On-screen regions, fonts and the time-stamp thread.
#pragma once

int OSDInit();
void OSDDeInit();
// Set once every region is created and attached; cleared by OSDDeInit.
int OSD_IsInit();
