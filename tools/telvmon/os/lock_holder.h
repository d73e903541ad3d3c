// Who holds an adapter: the library opens an adapter node with an exclusive flock, so a second
// process is refused (result 32) while another one has it open. The holder is named from the
// kernel's table of locks.
#pragma once

#include <cstdint>
#include <string>

namespace telvmon {

struct LockHolder {
  int64_t pid = 0;
  std::string command;  // its command line, words separated by spaces; empty when unreadable
};

// The process holding an flock on the file at `path`, from /proc/locks. False when none is
// found (no lock, no /proc, or a system that keeps no such table: Windows).
bool FindLockHolder(const std::string& path, LockHolder* holder);

}  // namespace telvmon
