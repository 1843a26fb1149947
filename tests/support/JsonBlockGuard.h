// For the whole of a test program that links it, cJSON allocates blocks that
// malloc did not hand out (a header in front). With the cloud on, cJSON
// allocates from the SDK's pools, so whatever cJSON made must be released
// with cJSON_free or cJSON_Delete, never free(): here such a free() aborts the
// test that reaches it, in either build (glibc and AddressSanitizer both
// refuse a pointer into the middle of a block).
#pragma once

// True when the pointer is a live block that cJSON allocated under the guard.
bool IsJsonGuardBlock(void* pointer);
