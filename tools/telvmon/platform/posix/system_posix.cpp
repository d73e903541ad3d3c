/*
 * POSIX side of system.h: the signal handlers only set two sig_atomic_t flags, which
 * StopRequested, TakeReloadRequest and WaitReal read from ordinary code, so InstallSignalHandlers
 * must run before Ctrl-C, SIGTERM or SIGHUP can reach them. ReplaceFile writes a mkstemp file
 * beside the target, syncs it and renames it over the target. The library is linked in, so
 * BindLibrary has nothing to bind.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/system.h"
#include "render/render.h"

#include "platform/adapters.h"
#include "platform/host_diagnostics.h"

namespace telvmon {
namespace {

// Written by the handlers and read by the polling functions; sig_atomic_t keeps each read and
// write whole inside a handler.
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

bool StopRequested() { return stop_requested != 0; }

// Reading and then clearing folds several SIGHUPs that come before one call into a single request.
bool TakeReloadRequest() {
  if (reload_requested == 0) return false;
  reload_requested = 0;
  return true;
}

// Example: ms = 120 sleeps 50, 50, then 20; a stop that comes during the wait is seen within one
// step, since a handled signal also cuts nanosleep short.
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
  // Milliseconds are cut to whole seconds; %Z appends the zone's abbreviation.
  const time_t seconds = static_cast<time_t>(time_ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

bool ReplaceFile(const std::string& path, const std::string& text, std::string* error) {
  const std::filesystem::path target(path);
  std::error_code ec;
  // Failures here are held in ec and not reported; a folder that still does not exist shows up as
  // a mkstemp failure.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // mkstemp fills in the six Xs and opens the file 0600; beside the target, the rename stays
  // within one file system.
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat old {};
  // A target that does not exist yet gets 0644.
  fchmod(fd, stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A zero count or an error other than EINTR ends the loop; the short count then makes ok
    // false.
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == text.size() && fsync(fd) == 0;
  const int saved_errno = errno;
  close(fd);
  // On any failure the temporary file is unlinked, so the target keeps its old contents.
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(ok ? errno : saved_errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

void SetEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

bool BindLibrary(bool /*simulate*/, std::string* /*error*/) { return true; }

AdapterWords Adapter() {
  std::string choice;
  std::string why;
  // An empty name from ResolveAdapterChoice means no adapter was chosen; only then does `why`
  // become the refusal.
  const bool named = !telv::platform::ResolveAdapterChoice(&choice, &why).empty();
  return {AdapterInUse(),
          "does not exist (no SMBus adapter, or i2c-dev not loaded); `telvmon adapters` lists them",
          "run as root or join its group", named ? std::string() : why};
}

}  // namespace telvmon
