// Tells a service manager how serve is doing, in systemd's notification protocol: a datagram of
// "KEY=value" lines to the AF_UNIX socket that NOTIFY_SOCKET names (a path, or '@' and a name in
// the abstract namespace). "READY=1" once serve listens (Type=notify), "WATCHDOG=1" after each
// pass whose bus calls all returned, when the manager runs a watchdog (WATCHDOG_USEC, for this
// process where WATCHDOG_PID names one), so that a wedged bus owner stops the pings and the
// manager restarts serve; "STOPPING=1" when serve stops. Nothing is sent without NOTIFY_SOCKET,
// and on Windows, whose service manager is told through the service's own status.
#pragma once

#include <cstdint>
#include <string>

namespace telvmon {

class ServiceNotifier {
 public:
  // Reads the environment: on the main thread, before any thread exists.
  ServiceNotifier();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  void Ready() { Send("READY=1"); }
  void Stopping() { Send("STOPPING=1"); }
  // A watchdog ping, when the manager asked for them. Never waits: the bus owner sends it.
  void Alive() {
    if (watchdog_) Send("WATCHDOG=1");
  }
  bool watchdog() const { return watchdog_; }

 private:
  // One datagram, sent without waiting; a full or absent socket loses it.
  void Send(const char* text);

  intptr_t socket_ = -1;
  std::string address_;  // the socket's path, or for the abstract namespace a NUL and the name
  bool watchdog_ = false;
};

}  // namespace telvmon
