// The guard process on POSIX: a child forked before the server opens the adapter, joined to it
// by a pipe. The server sends the fail-safe values it drives and, once it has written them at
// its end, "done". The end of the pipe without "done" means that the server died: every
// descriptor it held is closed by then, its adapter lock with them, and the guard writes the
// values itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/options.h"
#include "control/guard.h"

namespace telvmon {
namespace {

// One message: its kind, then for each of the four chips whether it is driven and its value.
constexpr char kValues = 'V';
constexpr char kDone = 'D';
constexpr size_t kMessageBytes = 1 + 2 * static_cast<size_t>(kMaxChips);

void Encode(char kind, const std::vector<FailsafeValue>& values, unsigned char* message) {
  std::memset(message, 0, kMessageBytes);
  message[0] = static_cast<unsigned char>(kind);
  for (const FailsafeValue& v : values) {
    const size_t slot = static_cast<size_t>(v.chip - kFirstChip);
    message[1 + 2 * slot] = 1;
    message[2 + 2 * slot] = v.value;
  }
}

bool Send(int fd, const unsigned char* message) {
  // A message is smaller than PIPE_BUF, so it arrives whole.
  ssize_t n;
  do {
    n = write(fd, message, kMessageBytes);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(kMessageBytes);
}

[[noreturn]] void RunGuard(int fd, pid_t worker, std::vector<FailsafeValue> values) {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  unsigned char message[kMessageBytes];
  for (;;) {
    size_t have = 0;
    while (have < kMessageBytes) {
      const ssize_t n = read(fd, message + have, kMessageBytes - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    if (have < kMessageBytes) break;  // the server is gone
    if (message[0] == kDone) _exit(0);
    values.clear();
    for (uint8_t slot = 0; slot < kMaxChips; ++slot)
      if (message[1 + 2 * slot] != 0)
        values.push_back({static_cast<uint8_t>(kFirstChip + slot), message[2 + 2 * slot]});
  }
  std::fprintf(stderr,
               "telvmon guard: the server (pid %d) ended without writing the fail-safe values; "
               "writing them\n",
               static_cast<int>(worker));
  std::fflush(stderr);
  const bool ok = WriteFailsafeValues(values, kAdapterWaitMs, stderr, stderr);
  _exit(ok ? 0 : 1);
}

}  // namespace

bool Guard::Start(const std::vector<FailsafeValue>& values, std::string* error) {
  int fds[2];
  if (pipe(fds) != 0) {
    *error = std::string("cannot start the guard process: pipe: ") + std::strerror(errno);
    return false;
  }
  // The write end stays with this process alone: a program it starts must not keep the guard
  // waiting.
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  const pid_t worker = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start the guard process: fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[1]);
    RunGuard(fds[0], worker, values);
  }
  close(fds[0]);
  // A guard that died must not take the server with it through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  pipe_ = fds[1];
  pid_ = pid;
  return true;
}

void Guard::Update(const std::vector<FailsafeValue>& values) {
  if (pipe_ < 0) return;
  unsigned char message[kMessageBytes];
  Encode(kValues, values, message);
  Send(pipe_, message);
}

void Guard::Done() {
  if (pipe_ < 0) return;
  unsigned char message[kMessageBytes];
  Encode(kDone, {}, message);
  Send(pipe_, message);
  close(pipe_);
  pipe_ = -1;
  waitpid(pid_, nullptr, 0);
}

Guard::~Guard() {
  // Without Done the guard writes the values itself once the pipe closes.
  if (pipe_ >= 0) {
    close(pipe_);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace telvmon
