// Moves the calling test process into a network namespace of its own with a
// dummy "eth0" carrying the given address, so network code can be tested
// without touching the machine's interfaces. Needs root; false when it fails.
#pragma once

bool EnterPrivateNetwork(const char* address_cidr);
