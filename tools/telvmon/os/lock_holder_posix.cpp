#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "os/lock_holder.h"

namespace telvmon {
namespace {

// /proc/PID/cmdline with its NUL separators as spaces; /proc/PID/comm when that is empty (a
// kernel thread, a zombie).
std::string CommandOf(int64_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  if (!text.empty()) return text;
  std::ifstream comm(dir + "/comm");
  std::getline(comm, text);
  return text;
}

}  // namespace

bool FindLockHolder(const std::string& path, LockHolder* holder) {
  struct stat node {};
  if (stat(path.c_str(), &node) != 0) return false;
  // A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 4711 00:19:1234 0 EOF"; waiters carry "->"
  // after the number and hold nothing. The device is the file system's, major:minor in hex.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, kind, advisory, mode, where;
    int64_t pid = 0;
    if (!(words >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
    if (!(words >> advisory >> mode >> pid >> where)) continue;
    unsigned major_id = 0;
    unsigned minor_id = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_id, &minor_id, &inode) != 3) continue;
    if (major_id != major(node.st_dev) || minor_id != minor(node.st_dev) || inode != node.st_ino)
      continue;
    holder->pid = pid;
    holder->command = CommandOf(pid);
    return true;
  }
  return false;
}

}  // namespace telvmon
