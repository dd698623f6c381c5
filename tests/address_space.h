// What the tests that run under a limit of the address space (ulimit -v) share: whether such a
// limit can be had here, this process's address space, and a test of the binary run again in a
// process of its own, so that the limit meets a process whose threads and plans are not yet made.
#pragma once

#include <string>

// AddressSanitizer reserves terabytes of address space for its shadow: no limit can be had there.
bool AddressSpaceLimitsWork();

// This process's address space, in bytes (VmSize).
double AddressSpaceOfThisProcess();

// Limits this process's address space to what it has now and `room` bytes more; false where the
// limit cannot be set.
bool LimitAddressSpaceTo(double room);

// Runs the (disabled) test `name` of this binary in a child process of its own, and says how it
// ended: empty when it passed, else what went wrong (its exit code or signal, or that it did not
// end within `seconds`).
std::string RunTestAlone(const std::string& name, int seconds);
