#include "serve/http_server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "base/numbers.h"
#include "serve/http_session.h"
#include "serve/refusal_log.h"

namespace telvmon {
namespace {

// Each connection holds a descriptor: the soft limit of open files (often 1024, below the
// connection cap) is raised towards the hard one. Windows has no such limit on sockets.
void RaiseOpenFileLimit(size_t connections) {
#ifndef _WIN32
  constexpr rlim_t kSpare = 64;  // the adapter, the configuration file, the standard streams
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) + kSpare;
  if (files.rlim_cur >= wanted) return;
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &files);
#else
  (void)connections;
#endif
}

}  // namespace

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The I/O context of the server's thread, its listening socket, and the state its connections
// share. Destroying it closes every connection still open.
class HttpServer::Impl {
 public:
  Impl(HttpServerState state, HttpServer::LogFn log)
      : state_(std::move(state)),
        table_(state_.limits.max_connections, state_.limits.max_connections_per_peer),
        log_(state_.dropped, std::move(log), state_.limits.drop_log_quiet_ms) {
    state_.table = &table_;
  }

  bool Listen(const std::string& host, int port, int* bound, std::string* why) {
    boost::system::error_code error;
    tcp::resolver resolver(io_);
    const auto found = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty()) {
      *why = error ? error.message() : "no such address";
      return false;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), error);
#ifndef _WIN32
    // A restarted server binds again while the old connections are in TIME_WAIT. (On Windows
    // this option would let a second server take the port, so it is left off there.)
    if (!error) acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(state_.limits.backlog, error);
    if (error) {
      *why = error.message();
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return false;
    }
    *bound = acceptor_.local_endpoint().port();
    return true;
  }

  void Run() {
    log_.Start();
    Accept();
    io_.run();
    log_.Stop();
  }

  // From another thread: closes the listening socket and ends the I/O thread's loop.
  void Stop() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      io_.stop();
    });
  }

 private:
  void Count(ConnectionDrop kind) { (*state_.dropped)[static_cast<size_t>(kind)].fetch_add(1); }

  // g++ 12 at -O3 takes `why`, filled by Admit through a pointer, for a pointer left dangling
  // in the handler (-Wdangling-pointer); it is a plain value read in its own scope.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        // Out of descriptors or memory: the waiting connection stays in the queue. An idle
        // connection gives its descriptor up; without one, try again shortly instead of
        // spinning.
        Count(ConnectionDrop::kAcceptError);
        if (table_.EvictLongestIdle()) {
          // Its descriptor is closed already: the waiting connection can be taken now.
          Count(ConnectionDrop::kEvicted);
          Accept();
          return;
        }
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](boost::system::error_code cancelled) {
          if (!cancelled) Accept();
        });
        return;
      }
      boost::system::error_code no_peer;
      const asio::ip::address peer = socket.remote_endpoint(no_peer).address();
      bool evicted = false;
      ConnectionDrop why{};
      if (no_peer) {
        // Gone before it was served: nothing to count.
      } else if (!table_.Admit(peer, &evicted, &why)) {
        // No room: closed at once (counted first, so that a client that sees the close sees
        // the count), the others go on.
        Count(why);
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        if (evicted) Count(ConnectionDrop::kEvicted);
        std::make_shared<HttpSession>(std::move(socket), peer, state_)->Run();
      }
      Accept();
    });
  }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

  HttpServerState state_;
  ConnectionTable table_;
  RefusalLog log_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};
};

bool SplitListen(const std::string& listen, std::string* host, int* port) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  std::string name = listen.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  long number = 0;
  if (!ParseInteger(listen.substr(colon + 1), &number) || number < 0 || number > 65535)
    return false;
  *host = name.empty() ? "0.0.0.0" : name;
  *port = static_cast<int>(number);
  return true;
}

HttpServer::HttpServer(SnapshotFn snapshots) : snapshots_(std::move(snapshots)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Bind(const std::string& listen, std::string* error) {
  std::string host;
  int port = 0;
  if (!SplitListen(listen, &host, &port)) {
    *error = "--listen: '" + listen + "' is not ADDRESS:PORT, such as 127.0.0.1:9781";
    return false;
  }
  RaiseOpenFileLimit(limits_.max_connections);
  impl_ = std::make_unique<Impl>(
      HttpServerState{limits_, snapshots_, &requests_, &connections_, &dropped_, nullptr}, log_);
  std::string why;
  if (!impl_->Listen(host, port, &port_, &why)) {
    impl_.reset();
    *error = "cannot listen on " + listen + " (" + why + ")";
    return false;
  }
  return true;
}

void HttpServer::Start() {
  if (!impl_ || thread_.joinable()) return;
  thread_ = std::thread([this] { impl_->Run(); });
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  impl_->Stop();
  thread_.join();
  impl_.reset();  // closes the connections still open
}

}  // namespace telvmon
