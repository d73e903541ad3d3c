#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "os/config_file.h"
#include "os/system.h"

#include "os/adapters.h"
#include "platform/host_diagnostics.h"

namespace telvmon {
namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reload_requested = 0;

void OnStop(int /*signal*/) { stop_requested = 1; }
void OnReload(int /*signal*/) { reload_requested = 1; }

}  // namespace

void InstallSignalHandlers() {
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  struct sigaction reload {};
  reload.sa_handler = OnReload;
  sigaction(SIGHUP, &reload, nullptr);
  // A client that goes away mid-answer must not end the server.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

// The user's locale only long enough to read its character set: numbers keep the "C" locale's
// decimal point in text, JSON and metrics.
void KeepOutputsInOrder() { (void)std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

// Called on the main thread before any other thread starts.
bool OutputIsUtf8() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (std::setlocale(LC_ALL, "") == nullptr) return false;
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  (void)std::setlocale(LC_ALL, "C");  // NOLINT(concurrency-mt-unsafe)
  return utf8;
}

void RequestStop() { stop_requested = 1; }
void RequestReload() { reload_requested = 1; }

bool StopRequested() { return stop_requested != 0; }

bool TakeReloadRequest() {
  if (reload_requested == 0) return false;
  reload_requested = 0;
  return true;
}

bool WaitReal(uint32_t ms) {
  constexpr uint32_t kStepMs = 50;
  for (uint32_t waited = 0; waited < ms && stop_requested == 0; waited += kStepMs) {
    const uint32_t step = ms - waited < kStepMs ? ms - waited : kStepMs;
    timespec pause{0, static_cast<long>(step) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  return stop_requested == 0;
}

bool IsTerminal(FILE* file) { return isatty(fileno(file)) != 0; }

bool OutputClosed(FILE* file) {
  // The writing end of a pipe whose reader has gone reports POLLERR, whatever is asked.
  pollfd watch{fileno(file), 0, 0};
  return poll(&watch, 1, 0) == 1 && (watch.revents & (POLLERR | POLLHUP)) != 0;
}

std::string DefaultConfigPath() { return "/etc/telv/telvmon.toml"; }

bool FileExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::string LocalTimeText(int64_t time_ms) {
  const time_t seconds = static_cast<time_t>(time_ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string SystemText(int error) { return std::generic_category().message(error); }

// Temporary files are named ".NAME.tmp-XXXXXX" beside NAME. One older than this was left by a
// run that was killed: nothing else writes it any more.
constexpr char kTempMark[] = ".tmp-";
constexpr time_t kStaleTempSeconds = 60;

void RemoveStaleTemps(const std::string& folder, const std::string& name) {
  const std::string prefix = "." + name + kTempMark;
  std::error_code ec;
  const time_t now = time(nullptr);
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() != prefix.size() + 6 || file.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info {};
    if (lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        now - info.st_mtime > kStaleTempSeconds)
      unlink(entry.path().c_str());
  }
}

// The signals that end telvmon are held while the temporary file exists, so that Ctrl-C or a
// SIGTERM cannot leave it behind; they are delivered once it is gone or renamed.
class HoldSignals {
 public:
  HoldSignals() {
    sigset_t hold;
    sigemptyset(&hold);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&hold, signal);
    pthread_sigmask(SIG_BLOCK, &hold, &saved_);
  }
  ~HoldSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t saved_{};
};

bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadConfigFile(const std::string& path, uint64_t max_bytes, std::string* text, bool* missing,
                    std::string* error) {
  *missing = false;
  if (!CheckConfigPath(path, error)) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    *error = path + ": cannot be read: " + SystemText(errno);
    return false;
  }
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  if (!ok) {
    *error = path + ": cannot be read: " + SystemText(errno);
  } else if (!S_ISREG(info.st_mode)) {
    *error = path + ": " + KindOf(info.st_mode) + ", not a configuration file";
    ok = false;
  } else {
    ok = CheckConfigSize(path, static_cast<uint64_t>(info.st_size), max_bytes, error);
  }
  // The size is checked again as the file is read: it may grow meanwhile.
  text->clear();
  char buffer[65536];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot be read: " + SystemText(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      ok = AppendConfigText(path, buffer, static_cast<size_t>(n), max_bytes, text, error);
    }
  }
  close(fd);
  return ok;
}

bool ReplaceFile(const std::string& path, const std::string& text, std::string* error) {
  // A symbolic link stays a link: the file it names is replaced.
  std::string target = path;
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      *error =
          path + ": a symbolic link to a file that cannot be reached (" + SystemText(errno) + ")";
      return false;
    }
    target = resolved;
    std::free(resolved);
  }
  const std::filesystem::path target_path(target);
  const std::string folder =
      target_path.has_parent_path() ? target_path.parent_path().string() : std::string(".");
  const std::string name = target_path.filename().string();
  struct stat folder_info {};
  if (stat(folder.c_str(), &folder_info) != 0 || !S_ISDIR(folder_info.st_mode)) {
    *error = "the folder " + folder + " does not exist; create it first (telvmon creates none)";
    return false;
  }
  struct stat old {};
  const bool replacing = stat(target.c_str(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) {
    *error = target + ": " + KindOf(old.st_mode) + ", not replaced";
    return false;
  }
  RemoveStaleTemps(folder, name);

  HoldSignals hold;
  std::string temp = folder + "/." + name + kTempMark + "XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = "cannot create a temporary file beside " + target + ": " + SystemText(errno);
    return false;
  }
  auto fail = [&](const std::string& what, int code) {
    *error = what + ": " + SystemText(code);
    unlink(temp.c_str());
    return false;
  };
  // The new file takes the old one's owner, group and mode; a new file is the caller's, 0644.
  if (replacing) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0 &&
        (old.st_uid != geteuid() || old.st_gid != getegid())) {
      const int code = errno;
      close(fd);
      return fail("cannot keep the owner " + std::to_string(old.st_uid) + ":" +
                      std::to_string(old.st_gid) + " of " + target +
                      " (run as that user or as root)",
                  code);
    }
  }
  if (fchmod(fd, replacing ? (old.st_mode & 07777) : 0644) != 0 || !WriteAll(fd, text) ||
      fsync(fd) != 0) {
    const int code = errno;
    close(fd);
    return fail("cannot write " + temp, code);
  }
  if (close(fd) != 0) return fail("cannot write " + temp, errno);
  if (rename(temp.c_str(), target.c_str()) != 0) return fail("cannot replace " + target, errno);
  // The rename itself reaches the disk with the folder.
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// For start-up only, before the library or any other thread runs: setenv is not safe beside
// threads that read the environment.
void SetEnvironment(const char* name, const std::string& value) {
  (void)setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

bool BindLibrary(bool /*simulate*/, std::string* /*error*/) { return true; }

AdapterWords Adapter() {
  std::string choice;
  std::string why;
  const bool named = !telv::platform::ResolveAdapterChoice(&choice, &why).empty();
  return {AdapterInUse(),
          "does not exist (no SMBus adapter, or i2c-dev not loaded); `telvmon adapters` lists them",
          "run as root or join its group", named ? std::string() : why};
}

}  // namespace telvmon
