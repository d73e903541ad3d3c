/*
 * Reads a running server's reading back into a Snapshot with one HTTP/1.1 GET of its /json page.
 * FetchSnapshot normalises the address it is given, SplitUrl cuts it into host, port and path
 * prefix, and then resolve, connect, write and read run one after another. Step drives each
 * asynchronous operation on a private io_context until it completes, so the exchange behaves like
 * blocking calls bounded by the stream's deadline. DefaultServerUrl turns a listen setting into
 * the address a client should use.
 */
#include "serve/remote.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "render/render.h"

namespace telvmon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A reading is a few kilobytes; anything far larger is not a telvmon server.
constexpr uint64_t kMaxBodyBytes = uint64_t{4} * 1024 * 1024;

// "http://host:port/prefix" into host, port and path prefix; false when it is not such a URL.
bool SplitUrl(const std::string& base, std::string* host, std::string* port, std::string* prefix) {
  const std::string rest = base.substr(7);  // after "http://"
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  *prefix = slash == std::string::npos ? "" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  // A bracketed IPv6 host can hold colons of its own, so the port colon is looked for only after
  // ']'. For "[::1]:9781": close is 4, host is "::1", colon is 5, and port is "9781".
  if (!authority.empty() && authority.front() == '[') {  // [::1]:9781
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    *host = authority.substr(1, close - 1);
    colon = authority.find(':', close);
  } else {
    *host = authority.substr(0, colon);
  }
  *port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  return !host->empty() && !port->empty();
}

// Runs one asynchronous step of the exchange to its end; the stream's deadline bounds it.
template <class Start>
beast::error_code Step(asio::io_context& io, Start start) {
  beast::error_code result;
  // The handler only stores the error; run returns once no work is left, which is after the
  // handler has run.
  start([&result](beast::error_code error, auto&&...) { result = error; });
  // restart is needed because a previous run left the context stopped, and run would then return
  // at once.
  io.restart();
  io.run();
  return result;
}

}  // namespace

std::string DefaultServerUrl(const std::string& listen) {
  std::string host_port = listen;
  // A server that listens on every address answers on the loopback address too.
  if (host_port.rfind("0.0.0.0:", 0) == 0) host_port = "127.0.0.1" + host_port.substr(7);
  if (host_port.rfind("[::]:", 0) == 0) host_port = "[::1]" + host_port.substr(4);
  if (host_port.rfind(':', 0) == 0) host_port = "127.0.0.1" + host_port;
  return "http://" + host_port;
}

bool FetchSnapshot(const std::string& url, Snapshot* snapshot, std::string* error) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The address of either page of the server stands for the server.
  for (const std::string page : {"/metrics", "/json"})
    if (base.size() > page.size() &&
        base.compare(base.size() - page.size(), page.size(), page) == 0)
      base.resize(base.size() - page.size());
  if (base.find("://") == std::string::npos) base = "http://" + base;
  std::string host, port, prefix;
  if (base.rfind("http://", 0) != 0) {
    *error = url + ": only http:// URLs are served by telvmon";
    return false;
  }
  if (!SplitUrl(base, &host, &port, &prefix)) {
    *error = url + ": not a URL of the form http://HOST:PORT";
    return false;
  }
  auto unanswered = [&](const beast::error_code& why) {
    *error = "no telvmon serve answers at " + base + " (" + why.message() + ")";
    return false;
  };

  asio::io_context io;
  beast::error_code failed;
  const tcp::resolver::results_type found = tcp::resolver(io).resolve(host, port, failed);
  if (failed) return unanswered(failed);
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(2));
  failed = Step(io, [&](auto done) { stream.async_connect(found, done); });
  if (failed) return unanswered(failed);

  http::request<http::empty_body> request(http::verb::get, prefix + "/json", 11);
  request.set(http::field::host, host);
  request.set(http::field::connection, "close");
  // This one 5-second deadline covers both the write and the read, since it is not set again
  // between them.
  stream.expires_after(std::chrono::seconds(5));
  failed = Step(io, [&](auto done) { http::async_write(stream, request, done); });
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> reply;
  // A longer body fails the read and is reported as no answer.
  reply.body_limit(kMaxBodyBytes);
  if (!failed) failed = Step(io, [&](auto done) { http::async_read(stream, buffer, reply, done); });
  if (failed) return unanswered(failed);

  if (reply.get().result_int() != 200) {
    *error = base + "/json answered " + std::to_string(reply.get().result_int());
    return false;
  }
  std::string why;
  if (!ParseJson(reply.get().body(), snapshot, &why)) {
    *error = base + "/json is not a telvmon reading: " + why;
    return false;
  }
  snapshot->adapter += " via " + base;
  return true;
}

}  // namespace telvmon
