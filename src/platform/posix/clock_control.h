// Control of the platform layer's clock and threads, for tests, benchmarks and the simulated demo.
//
// The real clock is the monotonic system clock. The virtual clock only moves when told: Sleep,
// timed waits and GetTickCount then follow virtual time, and advancing it wakes every waiter whose
// time has come, one deadline after the other, waiting each time until the platform's threads
// have settled (each one ended or blocked in a wait again). That makes a sampler's passes land at
// exact virtual times, with no real waiting. On the virtual clock CreateThread also returns only
// once the new thread has settled.
#pragma once

#include <cstdint>

namespace telv::platform {

// Switches to the virtual clock, which then reads `start_tick` (GetTickCount's value).
void UseVirtualClock(uint32_t start_tick);
// Switches back to the real clock. Call it only while no thread waits on the virtual one.
void UseRealClock();

// Virtual clock only: moves time forward by `ms`, stopping at each waiter's deadline on the way
// and settling there. Returns false when the threads did not settle within a real-time guard.
bool AdvanceClock(uint64_t ms);
// Waits (real time, bounded) until every platform thread has ended or is blocked in a wait.
bool SettleThreads();

// Counters of the platform layer, for tests that check what happened and that nothing leaks.
struct PlatformCounters {
  uint32_t open_handles;    // handles of any kind not yet closed
  uint32_t live_threads;    // threads created and not yet ended
  uint64_t waits_started;   // Sleep and WaitForSingleObject calls so far
  uint64_t threads_created;
};
PlatformCounters Counters();

// Makes the next CreateThread fail (returns null, last error ERROR_NOT_ENOUGH_MEMORY).
void FailNextThreadCreation();

// Moves every handle slot's generation forward by `count`, as that many reuses of each slot would:
// lets a test reach the reuses of a slot that a run could never make.
void AdvanceHandleGenerations(uint64_t count);

}  // namespace telv::platform
