#include "serve/http_session.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <iterator>
#include <limits>
#include <string_view>

#include "serve/http_gzip.h"

namespace telvmon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using std::chrono::milliseconds;

// Input read and dropped after an error answer, at most.
constexpr size_t kMaxLingerBytes = size_t{256} * 1024;
// The room a connection's buffer has beyond one head: the start of a pipelined next request.
constexpr size_t kPipelineSlack = 4096;

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

HttpSession::HttpSession(asio::ip::tcp::socket socket, const asio::ip::address& peer,
                         const HttpServerState& state)
    : state_(state),
      stream_(std::move(socket)),
      buffer_(state.limits.max_head_bytes + kPipelineSlack) {
  state_.connections->fetch_add(1);
  state_.table->Join(this, peer);
  beast::error_code ignored;
  // Head and body leave in one write; a pipelining client gets each answer without delay.
  stream_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
}

HttpSession::~HttpSession() {
  state_.table->Leave(this);
  state_.connections->fetch_sub(1);
}

// A fresh connection is idle until its first byte, within the deadline of a whole head.
void HttpSession::Run() { WaitForRequest(true); }

void HttpSession::Close() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void HttpSession::ReadHead() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(state_.limits.max_head_bytes));
  // The body is never read: a request that announces one is refused after its head, whatever
  // its length. (No limit here, not boost::none: this Beast compares a length with none as
  // larger.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code error, size_t) { self->OnHead(error); });
}

void HttpSession::OnHead(beast::error_code error) {
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    // The request line alone over the limit (the parser never got its target) is a target too
    // long; otherwise the header lines are too large.
    const bool line_ended = !parser_->get().target().empty();
    Answer(line_ended ? Refusal(431, "request head too large")
                      : Refusal(414, "request target too long"),
           false, false);
    return;
  }
  // A deadline passed, the client went away, or the socket failed: nothing to answer.
  if (error == http::error::end_of_stream || error == http::error::partial_message ||
      (error && error.category() != http::make_error_code(http::error::bad_method).category())) {
    return;  // the last handler lets go of the session, which closes the socket
  }
  if (error) {
    Answer(Refusal(400, "malformed request"), false, false);
    return;
  }

  const auto& request = parser_->get();
  const size_t lines = static_cast<size_t>(std::distance(request.begin(), request.end()));
  const unsigned version = request.version();
  if (lines > state_.limits.max_header_lines) {
    Answer(Refusal(431, "too many header lines"), false, false);
  } else if (request.count(http::field::transfer_encoding) > 0) {
    Answer(Refusal(400, "a request with a body is refused"), false, false);
  } else if (parser_->content_length().value_or(0) > 0) {
    Answer(Refusal(413, "a request with a body is refused"), false, false);
  } else if (version == 11 && request.count(http::field::host) != 1) {
    Answer(Refusal(400, "HTTP/1.1 needs one Host header"), false, false);
  } else {
    // Range, conditionals and anything else a client may ask for are ignored: the whole page.
    ServerMetrics server;
    server.now_ms = NowMs();
    for (size_t kind = 0; kind < kRefusalKinds; ++kind)
      server.connections_refused.emplace_back(kRefusalNames[kind], (*state_.dropped)[kind].load());
    HttpAnswer answer =
        Route(View(request.method_string()), request.method() != http::verb::unknown,
              View(request.target()), View(request[http::field::accept]), state_.snapshots, server);
    if (answer.compressible) {
      // One page, two encodings: caches must tell them apart.
      response_.set(http::field::vary, "Accept-Encoding");
      std::string gzipped;
      if (AcceptsGzip(View(request[http::field::accept_encoding])) && Gzip(answer.body, &gzipped)) {
        answer.body = std::move(gzipped);
        response_.set(http::field::content_encoding, "gzip");
      }
    }
    const bool keep_alive = request.keep_alive() && answer.status < 400;
    response_.version(version);
    Answer(std::move(answer), request.method() == http::verb::head, keep_alive);
  }
}

void HttpSession::Answer(HttpAnswer answer, bool head_only, bool keep_alive) {
  state_.requests->fetch_add(1);
  parser_.reset();  // the head's fields are not kept while the answer is written
  response_.result(static_cast<unsigned>(answer.status));
  response_.set(http::field::content_type, answer.content_type);
  if (answer.allow != nullptr) response_.set(http::field::allow, answer.allow);
  // HTTP/1.1: "Connection: close" on every error; HTTP/1.0: "keep-alive" when kept.
  response_.keep_alive(keep_alive);
  response_.content_length(answer.body.size());
  // HEAD: the length of the page, without the page.
  if (!head_only) response_.body() = std::move(answer.body);
  stream_.expires_after(milliseconds(state_.limits.write_timeout_ms));
  http::async_write(stream_, response_,
                    [self = shared_from_this(), keep_alive](beast::error_code error, size_t) {
                      self->OnWritten(error, keep_alive);
                    });
}

void HttpSession::OnWritten(beast::error_code error, bool keep_alive) {
  response_ = {};
  if (error) return;
  if (keep_alive) {
    WaitForRequest(false);
  } else {
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(milliseconds(state_.limits.linger_ms));
    Linger();
  }
}

void HttpSession::WaitForRequest(bool fresh) {
  if (buffer_.size() > 0) {  // a pipelined request is there already
    stream_.expires_after(milliseconds(state_.limits.head_timeout_ms));
    ReadHead();
    return;
  }
  // An idle connection keeps no buffer. A kept-alive one waits up to the idle timeout and its
  // head deadline starts with the first byte; a fresh one has the head deadline from now.
  buffer_.shrink_to_fit();
  stream_.expires_after(
      milliseconds(fresh ? state_.limits.head_timeout_ms : state_.limits.idle_timeout_ms));
  state_.table->SetIdle(this, true);
  stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this(), fresh](
                                                    beast::error_code error, size_t got) {
    self->state_.table->SetIdle(self.get(), false);
    if (error) return;
    self->buffer_.commit(got);
    if (!fresh) self->stream_.expires_after(milliseconds(self->state_.limits.head_timeout_ms));
    self->ReadHead();
  });
}

// After an error answer: what the client still sends is read and dropped until it closes, the
// linger time passes, or too much came, so that closing with unread input does not reset the
// connection before the client has read the answer.
void HttpSession::Linger() {
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code error, size_t got) {
                            self->lingered_ += got;
                            if (error || self->lingered_ > kMaxLingerBytes) return;
                            self->buffer_.clear();
                            self->Linger();
                          });
}

}  // namespace telvmon
