/*
 * Sends service-manager notices as AF_UNIX datagrams. The constructor reads NOTIFY_SOCKET and the
 * watchdog variables once, then opens the socket and keeps the target address. Send rebuilds the
 * sockaddr_un from that address for each message.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "os/notify.h"

namespace telvmon {

ServiceNotifier::ServiceNotifier() {
  // Read once on the main thread, before any thread exists.
  const char* where = std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  if (where == nullptr || (where[0] != '/' && where[0] != '@')) return;
  address_ = where;
  // A name that fills sun_path leaves no room for a NUL; socket_ stays -1, so every Send returns
  // at once.
  if (address_.size() >= sizeof(sockaddr_un::sun_path)) return;
  // A leading NUL marks the abstract namespace; address_ keeps its full length.
  if (address_[0] == '@') address_[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  socket_ = fd;
  const char* usec = std::getenv("WATCHDOG_USEC");  // NOLINT(concurrency-mt-unsafe)
  const char* pid = std::getenv("WATCHDOG_PID");    // NOLINT(concurrency-mt-unsafe)
  // WATCHDOG_USEC of "0" or non-numeric text parses to 0 and turns pings off.
  watchdog_ = usec != nullptr && std::strtoull(usec, nullptr, 10) > 0 &&
              (pid == nullptr || std::strtol(pid, nullptr, 10) == static_cast<long>(getpid()));
}

ServiceNotifier::~ServiceNotifier() {
  if (socket_ >= 0) close(static_cast<int>(socket_));
}

void ServiceNotifier::Send(const char* text) {
  if (socket_ < 0) return;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.data(), address_.size());
  // A path counts its NUL (zeroed by to{}); an abstract name counts only its bytes, since a
  // trailing NUL would belong to the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                             (address_[0] == '\0' ? 0 : 1));
  // MSG_DONTWAIT: a manager that does not read never holds serve up.
  (void)sendto(static_cast<int>(socket_), text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&to), length);
}

}  // namespace telvmon
