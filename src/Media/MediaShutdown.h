// Orderly end of the program on signal 36, SIGINT or SIGTERM.
#pragma once

// Installs MediaSignalHandler for the three signals and starts the thread that
// runs the shutdown when one arrives.
int InstallMediaSignalHandler();
// The signal handler: records the signal only; the shutdown runs on its own thread.
void MediaSignalHandler(int signal_number);
// The shutdown sequence; runs once per process, then ends it with status 0.
void MediaShutdown();
