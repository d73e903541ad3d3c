// Test support: returns the library's static state to what it is at load. Part of the static
// library that tests, benchmarks and tools link; never exported from the shipped libraries.
#pragma once

namespace telv {

// Releases whatever is initialised (stopping the sampler and closing the device) and clears the
// chip flags, the count, the stop flag, the sample cache and the status caches.
void ResetForTests();

}  // namespace telv
