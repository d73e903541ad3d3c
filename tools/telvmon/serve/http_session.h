// One connection of the HTTP server, from its accept to its close: reads one request head at a
// time within its deadline, refuses what it must, answers in order, and closes on every error.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "serve/http_connections.h"
#include "serve/http_routes.h"
#include "serve/http_server.h"

namespace telvmon {

// What every connection of one server shares; lives as long as the server.
struct HttpServerState {
  HttpLimits limits;
  HttpServer::SnapshotFn snapshots;
  std::atomic<uint64_t>* requests;
  std::atomic<size_t>* connections;
  // Connections closed unserved and failed accepts, by ConnectionDrop.
  std::array<std::atomic<uint64_t>, kRefusalKinds>* dropped;
  ConnectionTable* table;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // Joins the connection table as a connection of `peer`.
  HttpSession(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer,
              const HttpServerState& state);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Starts reading the first request; the head deadline runs from now.
  void Run();
  // Closes the socket (an idle connection evicted to make room); the session ends when its
  // pending read returns.
  void Close();
  ConnectionTable::Membership& membership() { return membership_; }

 private:
  void ReadHead();
  void OnHead(boost::beast::error_code error);
  // Waits, idle, for the first byte of a request, then reads its head: `fresh`, the first
  // request of the connection, within the head deadline; else within the idle timeout.
  void WaitForRequest(bool fresh);
  void Answer(HttpAnswer answer, bool head_only, bool keep_alive);
  void OnWritten(boost::beast::error_code error, bool keep_alive);
  void Linger();

  const HttpServerState& state_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  size_t lingered_ = 0;
  ConnectionTable::Membership membership_;
};

}  // namespace telvmon
