// What a crash or a power cut in the middle of a settings rewrite leaves
// behind: the rewrite's temporary file beside the settings file. Start-up
// removes them before anything reads or writes the settings.
#pragma once

// Removes the temporaries of our own settings files (by their exact names,
// in their own folders), one log line each. The number removed.
int RemoveStaleWriteTemporaries();
