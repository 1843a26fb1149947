// Media memory of the simulated SoC: "physical" addresses for heap blocks
// (MI_SYS_MMA_Alloc) and for pictures lent to the program, so that calls that
// take physical addresses (IVE) find the bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A new block of zeroed memory; 0 when it cannot be allocated.
uint64_t SimMemAlloc(size_t size);
// 0, or -1 when phy is not the start of an allocated block.
int SimMemFree(uint64_t phy);
// Gives memory the program does not own (a lent picture) an address.
uint64_t SimMemRegister(void* memory, size_t size);
void SimMemUnregister(uint64_t phy);
// The bytes at phy, when [phy, phy + size) lies inside one block; else null.
void* SimMemLookup(uint64_t phy, size_t size);
