// The guard process on POSIX: the program itself, started again (/proc/self/exe) with the
// server's command line and a note in its environment naming the read end of a pipe, so that it
// can be started after threads exist (a reload that adds the first [control] section, a guard
// that died). It runs in a session and process group of its own and ignores every signal that a
// terminal or a kill of the server's group sends. The server sends the fail-safe values it
// drives and, once it has written them at its end, "done". The end of the pipe without "done"
// means that the server died: every descriptor it held is closed by then, its adapter lock with
// them, and the guard writes the values itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "control/guard.h"
#include "control/guard_message.h"

namespace telvmon {
namespace {

bool SendBytes(int fd, const uint8_t* message) {
  ssize_t n;
  do {
    n = write(fd, message, kGuardMessageBytes);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(kGuardMessageBytes);
}

bool Send(int fd, GuardMessage kind, const std::vector<FailsafeValue>& values) {
  uint8_t message[kGuardMessageBytes];
  EncodeGuardMessage(kind, values, message);
  return SendBytes(fd, message);
}

constexpr char kGuardVariable[] = "TELVMON_GUARD_PIPE";

// The signals a terminal, a service manager's stop or a kill of a process group sends; SIGKILL
// and SIGSTOP cannot be ignored.
constexpr int kDeafTo[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM,
                           SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGVTALRM, SIGPROF, SIGWINCH};

// The guard is deaf to every signal a terminal or a group kill sends. sigaction, which is safe
// between fork and exec.
void IgnoreSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int sig : kDeafTo) sigaction(sig, &ignore, nullptr);
}

// The server's own command line, NUL-separated as /proc keeps it.
std::vector<std::string> OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t at = 0;
  while (at < all.size()) {
    const size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

[[noreturn]] void RunGuard(int fd, pid_t worker, std::vector<FailsafeValue> values) {
  // Once the first message is in, a server that sends nothing for the watchdog's time (stopped,
  // or its bus owner stuck in a call that never returns) counts as gone.
  // The watchdog's time is the server's `watchdog`, which it sends before its values.
  bool armed = false;
  bool silent = false;
  GuardWatchdog watchdog;
  const bool done = WaitForServer(
      [fd, &armed, &silent, &watchdog](uint8_t* buffer, size_t size) -> size_t {
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
          ready = poll(&p, 1, armed ? static_cast<int>(watchdog.WaitMs()) : -1);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
          silent = true;
          return 0;
        }
        ssize_t n;
        do {
          n = read(fd, buffer, size);
        } while (n < 0 && errno == EINTR);
        armed = true;
        return n > 0 ? static_cast<size_t>(n) : 0;
      },
      &values, &watchdog);
  if (done) _exit(0);
  // A silent server still holds the adapter: it is ended first (only while it is this guard's
  // parent, so that no other process of a reused id is hit).
  const bool ended = !done && silent && getppid() == worker;
  if (ended) kill(worker, SIGKILL);
  // The values first, the words after: the server's standard error, which this process shares,
  // may be a pipe that nobody drains.
  std::vector<FailsafeLine> lines;
  const bool ok = WriteFailsafeValues(values, kAdapterWaitMs, &lines);
  if (ended)
    std::fprintf(stderr,
                 "telvmon guard: the server (pid %d) sent no heartbeat for %u ms; ended it\n",
                 static_cast<int>(worker), watchdog.WaitMs());
  std::fprintf(stderr,
               "telvmon guard: the server (pid %d) ended without writing the fail-safe values; "
               "wrote them\n",
               static_cast<int>(worker));
  PrintFailsafeLines(lines, stderr, stderr);
  _exit(ok ? 0 : 1);
}

}  // namespace

bool Guard::Start(const std::vector<FailsafeValue>& values, std::string* error) {
  // Everything the child needs is made before the fork: between fork and exec a process with
  // threads may only make async-signal-safe calls.
  std::vector<std::string> args = OwnCommandLine();
  if (args.empty()) {
    *error = "cannot start the guard process: /proc/self/cmdline is empty";
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    *error = std::string("cannot start the guard process: pipe: ") +
             std::generic_category().message(errno);
    return false;
  }
  // The write end stays with this process alone: a program it starts must not keep the guard
  // waiting.
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  // The bus owner sends on it: a guard that does not read never holds it up.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // inherited by the guard alone, through dup2 below
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, kGuardVariable, sizeof kGuardVariable - 1) != 0) env_text.emplace_back(*e);
  // The read end is descriptor 3 in the guard, and the server's pid follows.
  env_text.push_back(std::string(kGuardVariable) + "=3 " + std::to_string(getpid()));
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start the guard process: fork: ") +
             std::generic_category().message(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    setsid();  // a session and group of its own: no terminal's or group's signal reaches it
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);  // the child has this one thread only
    IgnoreSignals();
    dup2(fds[0], 3);  // dup2 clears close-on-exec on the copy
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  close(fds[0]);
  // A guard that died must not take the server with it through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  pipe_ = fds[1];
  process_ = pid;
  SetWatchdog(watchdog_s_);  // first: the guard's watchdog runs from the first message on
  Update(values);
  return true;
}

bool Guard::Alive() {
  if (pipe_ == kNoPipe) return false;
  if (waitpid(static_cast<pid_t>(process_), nullptr, WNOHANG) == 0) return true;
  close(static_cast<int>(pipe_));  // it is gone: a new guard gets a new pipe
  pipe_ = kNoPipe;
  return false;
}

void Guard::Update(const std::vector<FailsafeValue>& values) {
  if (pipe_ != kNoPipe) Send(static_cast<int>(pipe_), GuardMessage::kValues, values);
}

void Guard::SetWatchdog(uint32_t seconds) {
  watchdog_s_ = seconds;
  if (pipe_ == kNoPipe) return;
  uint8_t message[kGuardMessageBytes];
  EncodeWatchdogMessage(seconds, message);
  SendBytes(static_cast<int>(pipe_), message);
}

void Guard::Heartbeat() {
  if (pipe_ != kNoPipe) Send(static_cast<int>(pipe_), GuardMessage::kHeartbeat, {});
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

// Both read the environment on the main thread at the start, before any thread exists.
bool IsGuardProcess() {
  return std::getenv(kGuardVariable) != nullptr;  // NOLINT(concurrency-mt-unsafe)
}

int RunGuardProcess(FILE* err) {
  IgnoreSignals();
  int fd = -1;
  long worker = 0;
  const char* note = std::getenv(kGuardVariable);  // NOLINT(concurrency-mt-unsafe)
  if (note == nullptr || std::sscanf(note, "%d %ld", &fd, &worker) != 2 || fd < 0) {
    std::fprintf(err, "telvmon guard: no pipe to the server in %s\n", kGuardVariable);
    return 2;
  }
  RunGuard(fd, static_cast<pid_t>(worker), {});
}

}  // namespace telvmon
