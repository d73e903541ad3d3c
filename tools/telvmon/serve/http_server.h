// The HTTP side of `telvmon serve`: GET and HEAD of /metrics, /json and / from the latest
// published snapshot, and nothing else. No request can change the chips: there is no handler
// that writes, and a request only renders the snapshot it is given.
//
// Event-driven (Boost.Beast over Boost.Asio): one I/O thread serves every connection, so a
// client that sends nothing, or one byte a second, costs a socket and a timer, never a thread.
// Each connection has one deadline for its whole request head and an idle timeout between
// requests; the number of open connections is capped, for all and for each peer address, and a
// new connection that finds no room takes that of the longest-idle one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "chips/snapshot.h"
#include "serve/http_connections.h"

namespace telvmon {

// What one client may cost. The defaults are what `telvmon serve` runs with; tests shorten the
// times to prove the same behaviour in less time.
struct HttpLimits {
  uint32_t head_timeout_ms = 10000;   // from the first byte of a request (or the connection) to
                                      // the end of its head
  uint32_t idle_timeout_ms = 60000;   // a kept-alive connection waiting for its next request
  uint32_t write_timeout_ms = 10000;  // a client that does not read its answer
  uint32_t linger_ms = 1000;          // after an error answer, input is read and dropped for this
                                      // long before the close, so that the answer is not lost
  size_t max_connections = 2000;      // more take the room of the longest-idle connection, or
                                      // are closed at once when none is idle
  size_t max_connections_per_peer = 256;  // the same for the connections of one address
  uint32_t drop_log_quiet_ms = 2000;      // a burst of drops is logged once it has been quiet
                                          // this long
  int backlog = 1024;                     // the listen queue; the kernel may cap it (somaxconn)
  size_t max_head_bytes = 16384;  // request line and header lines; more is 431 (414 for the line)
  size_t max_header_lines = 100;  // more is 431
};

// "127.0.0.1:9781", "[::1]:9781" or ":9781" (every address) into host and port.
bool SplitListen(const std::string& listen, std::string* host, int* port);

class HttpServer {
 public:
  using SnapshotFn = std::function<std::shared_ptr<const Snapshot>()>;
  explicit HttpServer(SnapshotFn snapshots);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before Bind: replaces the limits.
  void set_limits(const HttpLimits& limits) { limits_ = limits; }
  // Before Start: where the server's own lines go (a burst of dropped connections), one line a
  // call, from a thread of the server's that serves no connection. None: not logged.
  using LogFn = std::function<void(const std::string& line)>;
  void set_log(LogFn log) { log_ = std::move(log); }
  const HttpLimits& limits() const { return limits_; }

  // Binds the address; port 0 takes any free port. False with a message when it cannot.
  bool Bind(const std::string& listen, std::string* error);
  int port() const { return port_; }
  // Serves on a thread of its own until Stop (or the destructor).
  void Start();
  // Closes the listening socket and every connection, and ends the thread.
  void Stop();
  // Requests answered (errors included).
  uint64_t requests() const { return requests_.load(); }
  // Connections open now; connections refused because no room could be made (table full or
  // peer at its limit); each kind of drop (refused, evicted, failed accept).
  size_t connections() const { return connections_.load(); }
  uint64_t refused_connections() const {
    return dropped(ConnectionDrop::kTableFull) + dropped(ConnectionDrop::kPeerLimit);
  }
  uint64_t dropped(ConnectionDrop kind) const { return dropped_[static_cast<size_t>(kind)].load(); }

  class Impl;  // the I/O context, the acceptor and the connections (http_server.cpp)

 private:
  SnapshotFn snapshots_;
  HttpLimits limits_;
  LogFn log_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<uint64_t> requests_{0};
  std::atomic<size_t> connections_{0};
  std::array<std::atomic<uint64_t>, kRefusalKinds> dropped_{};
};

}  // namespace telvmon
