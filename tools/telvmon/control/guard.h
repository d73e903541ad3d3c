// The guard process: started by `telvmon serve` whenever it controls a DAC (at the start, or when
// a reload adds the first [control] section), it holds no chip and waits for the server (the
// worker). When the worker ends without having written the
// fail-safe values (SIGKILL, a crash, an abort), the guard opens the adapter, which the dead
// worker's lock no longer holds, and writes them. It ignores the stop signals, which reach it
// with the worker's (Ctrl-C in a terminal, a service manager's stop), so that it outlives the
// worker. The server checks each second that its guard still runs and starts a new one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "control/failsafe_write.h"
#include "control/guard_message.h"

namespace telvmon {

class Guard {
 public:
  Guard() = default;
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Starts the guard process (the program itself, started again) with the fail-safe values to
  // write. False with a message where there is no guard.
  bool Start(const std::vector<FailsafeValue>& values, std::string* error);
  // The DACs driven now (after a reload).
  void Update(const std::vector<FailsafeValue>& values);
  // The seconds without a heartbeat after which the guard ends the server (kDefaultWatchdogS
  // until told; again after a reload that changes it: the running guard takes the new time).
  void SetWatchdog(uint32_t seconds);
  // A control step is done: the guard's watchdog starts again. Never waits: on POSIX a message
  // on the non-blocking pipe (a guard that is stopped and has let the pipe fill misses a
  // heartbeat), on Windows an event set.
  void Heartbeat();
  // Every fail-safe value is written: the guard ends without writing.
  void Done();
  // True while the guard started runs; false when none was started or it has ended (then a new
  // one may be started).
  bool Alive();

 private:
  static constexpr intptr_t kNoPipe = -1;
  intptr_t pipe_ = kNoPipe;  // the write end of the pipe to the guard: a descriptor or a handle
  intptr_t process_ = 0;     // the guard: its pid or its process handle
#ifdef _WIN32
  // The event the guard's watchdog waits on: a heartbeat sets it, and setting an event never
  // waits (a write to the pipe may).
  intptr_t heartbeat_ = 0;
#endif
  uint32_t watchdog_s_ = kDefaultWatchdogS;  // sent to each guard started
};

// The guard is `telvmon` started again with the server's command line and a note in its
// environment (the pipe's read end, the server's process id; on Windows also the heartbeat event
// and the server's process handle). True in that process.
bool IsGuardProcess();
// The guard's whole work in that process; its exit status.
int RunGuardProcess(FILE* err);

}  // namespace telvmon
