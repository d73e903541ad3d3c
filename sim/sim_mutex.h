// The lock of the simulated host. std::mutex where the C++ runtime has threads; on Windows a slim
// reader/writer lock, since mingw-w64's win32 thread model (which keeps the DLLs free of
// libwinpthread) has no std::mutex.
#pragma once

#if defined(_WIN32)
#include "platform/win32.h"
#else
#include <mutex>
#endif

namespace telv::sim {

#if defined(_WIN32)
class SimMutex {
 public:
  SimMutex() = default;
  SimMutex(const SimMutex&) = delete;
  SimMutex& operator=(const SimMutex&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using SimMutex = std::mutex;
#endif

}  // namespace telv::sim
