// Tools mailbox "/dev/ToolsMsg": an outside maintenance tool that has
// rewritten the customer configuration creates this file; its presence is the
// message, its content is not read. The mailbox thread reloads and applies the
// configuration and removes the file.
#pragma once

constexpr const char* kToolsMailbox = "/dev/ToolsMsg";

// Starts the mailbox thread (detached, once); called by InitCustomerConfig. 0 or -1.
int StartToolsMailbox();
// One look at the mailbox (the thread's pass without its sleep): 1 when a
// message was taken, else 0.
int ToolsMailboxCheckOnce();
