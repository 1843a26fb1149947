// Tools mailbox "/dev/ToolsMsg": an outside maintenance tool announces a
// rewritten customer configuration.
#pragma once

// Starts the mailbox thread (detached).
int StartToolsMailbox();
