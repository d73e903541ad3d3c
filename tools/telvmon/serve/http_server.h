// The HTTP side of `telvmon serve` (cpp-httplib): GET /metrics and /json from the shared
// snapshot, and nothing else. No request can change the chips: there is no handler that writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "chips/snapshot.h"

namespace httplib {
class Server;
}

namespace telvmon {

// Limits that keep one client from holding up the others.
inline constexpr int kServerThreads = 32;           // connections served at once
inline constexpr int kServerTimeoutSeconds = 5;     // a silent or slow client is dropped after this
inline constexpr size_t kMaxBodyBytes = 1024;       // GET has no body; anything larger is refused
inline constexpr size_t kKeepAliveRequests = 1000;  // requests on one connection before it closes

// "127.0.0.1:9781", "[::1]:9781" or ":9781" (every address) into host and port.
bool SplitListen(const std::string& listen, std::string* host, int* port);

class HttpServer {
 public:
  using SnapshotFn = std::function<std::shared_ptr<const Snapshot>()>;
  explicit HttpServer(SnapshotFn snapshots);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address; port 0 takes any free port. False with a message when it cannot.
  bool Bind(const std::string& listen, std::string* error);
  int port() const { return port_; }
  // Serves on a thread of its own until Stop (or the destructor).
  void Start();
  void Stop();
  uint64_t requests() const { return requests_.load(); }

 private:
  SnapshotFn snapshots_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<uint64_t> requests_{0};
};

}  // namespace telvmon
