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
#include <system_error>

#include "control/guard.h"
#include "control/guard_message.h"

namespace telvmon {
namespace {

bool Send(int fd, GuardMessage kind, const std::vector<FailsafeValue>& values) {
  uint8_t message[kGuardMessageBytes];
  EncodeGuardMessage(kind, values, message);
  ssize_t n;
  do {
    n = write(fd, message, kGuardMessageBytes);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(kGuardMessageBytes);
}

[[noreturn]] void RunGuard(int fd, pid_t worker, std::vector<FailsafeValue> values) {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  const bool done = WaitForServer(
      [fd](uint8_t* buffer, size_t size) -> size_t {
        ssize_t n;
        do {
          n = read(fd, buffer, size);
        } while (n < 0 && errno == EINTR);
        return n > 0 ? static_cast<size_t>(n) : 0;
      },
      &values);
  if (done) _exit(0);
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
    *error = std::string("cannot start the guard process: pipe: ") +
             std::generic_category().message(errno);
    return false;
  }
  // The write end stays with this process alone: a program it starts must not keep the guard
  // waiting.
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  const pid_t worker = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start the guard process: fork: ") +
             std::generic_category().message(errno);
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
  process_ = pid;
  return true;
}

void Guard::Update(const std::vector<FailsafeValue>& values) {
  if (pipe_ != kNoPipe) Send(static_cast<int>(pipe_), GuardMessage::kValues, values);
}

void Guard::Done() {
  if (pipe_ == kNoPipe) return;
  Send(static_cast<int>(pipe_), GuardMessage::kDone, {});
  close(static_cast<int>(pipe_));
  pipe_ = kNoPipe;
  waitpid(static_cast<pid_t>(process_), nullptr, 0);
}

Guard::~Guard() {
  // Without Done the guard writes the values itself once the pipe closes.
  if (pipe_ != kNoPipe) {
    close(static_cast<int>(pipe_));
    waitpid(static_cast<pid_t>(process_), nullptr, 0);
  }
}

// The guard is a forked child here, never a program of its own.
bool IsGuardProcess() { return false; }
int RunGuardProcess(FILE* /*err*/) { return 1; }

}  // namespace telvmon
