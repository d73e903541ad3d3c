// telvmon serve's HTTP side: the paths and methods it answers, the framing of requests (heads too
// large, bodies refused, pipelining, HEAD, Range, Host), the deadlines and the connection cap
// (with short limits, the defaults checked apart), one snapshot for all requests, no request
// that writes to a chip, and --from (explicit, and when the adapter is held by the server).
// cpp-httplib is the client: an HTTP implementation other than the server's.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "chips/chip_session.h"
#include "commands/monitor.h"
#include "config/config.h"
#include "fixture.h"
#include "render/render.h"
#include "serve/http_gzip.h"
#include "serve/http_server.h"
#include "serve/remote.h"
#include "serve/snapshot_cache.h"
#include "telvmon/capture.h"

namespace telvmon {
namespace {

using Clock = std::chrono::steady_clock;

// One working chip with fixed readings and one that stopped answering.
Snapshot FixedSnapshot() {
  Snapshot snapshot;
  snapshot.time_ms = 1797318000000;
  snapshot.adapter = "test adapter";
  ChipSnapshot chip;
  chip.addr = 0x2C;
  for (int ch = 0; ch < kVoltageChannels; ++ch) {
    chip.in[ch] = 192;
    chip.in_low[ch] = 173;
    chip.in_high[ch] = 211;
  }
  chip.temp = 41;
  chip.temp_limit[0] = 60;
  chip.temp_limit[1] = 50;
  chip.fan_count[0] = 112;
  chip.fan_count[1] = 255;
  chip.fan_limit[0] = chip.fan_limit[1] = 225;
  chip.fan_divisor[0] = chip.fan_divisor[1] = 2;
  chip.status1 = 0x80;  // fan1
  snapshot.chips.push_back(chip);
  ChipSnapshot silent;
  silent.addr = 0x2D;
  silent.result = 1117;
  silent.failed_call = "TelvVoltLimitGet";
  snapshot.chips.push_back(silent);
  snapshot.read_seconds = 0.002;
  return snapshot;
}

// A connection from the loopback address `from` (127.0.0.2 and on are peers of their own).
int Connect(int port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from != nullptr) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` over a fresh connection and returns the head of the answer, or what came
// before the server closed the connection or `wait_ms` passed.
std::string RawExchange(int port, const std::string& request, int wait_ms = 3000) {
  const int fd = Connect(port);
  if (fd < 0) return "connect failed";
  timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read everything
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  for (ssize_t n; reply.find("\r\n\r\n") == std::string::npos &&
                  (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// Reads until the server closes the connection or `wait_ms` passes. `closed`: the server closed
// it (end of stream or reset).
std::string ReadUntilClosed(int fd, int wait_ms, bool* closed) {
  timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    reply.append(buffer, static_cast<size_t>(n));
  *closed = n == 0 || (n < 0 && errno == ECONNRESET);
  return reply;
}

// Sends `request` whole, then reads everything the server answers until it closes or `wait_ms`
// passes.
std::string Converse(int port, const std::string& request, bool* closed, int wait_ms = 2000) {
  const int fd = Connect(port);
  if (fd < 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = ReadUntilClosed(fd, wait_ms, closed);
  ::close(fd);
  return reply;
}

// The status lines of every answer in `replies`, in order.
std::vector<int> Statuses(const std::string& replies) {
  std::vector<int> statuses;
  for (size_t at = replies.find("HTTP/1."); at != std::string::npos;
       at = replies.find("HTTP/1.", at + 1))
    if ((at == 0 || replies[at - 1] == '\n') && at + 12 <= replies.size() &&
        std::isdigit(static_cast<unsigned char>(replies[at + 9])))
      statuses.push_back(std::atoi(replies.c_str() + at + 9));
  return statuses;
}

int StatusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(reply.c_str() + 9);
}

class TelvmonHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Start([] { return FixedSnapshot(); });
  }
  // Serves again with other limits (shorter times, a smaller cap).
  void Restart(const HttpLimits& limits) {
    TearDown();
    Start([] { return FixedSnapshot(); }, limits);
  }
  void Start(std::function<Snapshot()> read, const HttpLimits& limits = HttpLimits{}) {
    cache = std::make_unique<SnapshotCache>(
        [this, read] {
          reads.fetch_add(1);
          return read();
        },
        1000);
    server = std::make_unique<HttpServer>([this] { return cache->Get(); });
    server->set_limits(limits);
    std::string error;
    ASSERT_TRUE(server->Bind("127.0.0.1:0", &error)) << error;
    server->Start();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(5, 0);
  }
  void TearDown() override {
    client.reset();
    if (server) server->Stop();
  }
  std::atomic<int> reads{0};
  std::unique_ptr<SnapshotCache> cache;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(TelvmonHttpTest, KnownPathsAnswerGetAndHeadOnly) {
  struct Case {
    const char* method;
    const char* path;
    const char* accept;
    int status;
    const char* type;  // start of Content-Type; empty: not checked
    const char* body;  // part of the body
  };
  const Case cases[] = {
      {"GET", "/metrics", "", 200, "text/plain; version=0.0.4", "telv_chip_up{chip=\"0x2d\"} 0\n"},
      {"GET", "/metrics", "application/openmetrics-text;version=1.0.0,text/plain;q=0.5", 200,
       "application/openmetrics-text; version=1.0.0", "# UNIT telv_voltage_volts volts\n"},
      {"GET", "/json", "", 200, "application/json", "\"chip\":\"0x2d\",\"name\":\"lm81-bus-2d\""},
      {"GET", "/", "", 200, "text/html", "href=\"/metrics\""},
      {"GET", "/metrics/", "", 404, "", "not found"},
      {"GET", "/favicon.ico", "", 404, "", "not found"},
      {"POST", "/metrics", "", 405, "", "only GET and HEAD"},
      {"PUT", "/json", "", 405, "", "only GET and HEAD"},
      {"DELETE", "/metrics", "", 405, "", "only GET and HEAD"},
      {"PATCH", "/", "", 405, "", "only GET and HEAD"},
      {"OPTIONS", "/metrics", "", 405, "", "only GET and HEAD"},
      {"POST", "/set", "", 404, "", "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    if (c.accept[0] != '\0') request.set_header("Accept", c.accept);
    const httplib::Result result = client->send(request);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    if (c.type[0] != '\0')
      EXPECT_EQ(result->get_header_value("Content-Type").rfind(c.type, 0), 0u)
          << result->get_header_value("Content-Type");
    EXPECT_NE(result->body.find(c.body), std::string::npos) << result->body;
    if (c.status == 405) EXPECT_EQ(result->get_header_value("Allow"), "GET, HEAD");
  }
  const httplib::Result head = client->Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  const httplib::Result open_metrics =
      client->Get("/metrics", {{"Accept", "application/openmetrics-text"}});
  ASSERT_TRUE(open_metrics);
  EXPECT_EQ(open_metrics->body.substr(open_metrics->body.size() - 6), "# EOF\n");
}

TEST_F(TelvmonHttpTest, MetricsCarryTheSnapshotInBaseUnitsWithLabels) {
  const httplib::Result result = client->Get("/metrics");
  ASSERT_TRUE(result);
  const char* samples[] = {
      "telv_chip_up{chip=\"0x2c\"} 1\n",
      "telv_chip_last_result{chip=\"0x2d\"} 1117\n",
      // The kernel's names: temp1 with its max (register 0x39), in1 is Vccp1, fans 1 and 2.
      "telv_temperature_celsius{chip=\"0x2c\",sensor=\"temp1\"} 41\n",
      "telv_temperature_limit_celsius{chip=\"0x2c\",sensor=\"temp1\",limit=\"max\"} 50\n",
      "telv_temperature_limit_celsius{chip=\"0x2c\",sensor=\"temp1\",limit=\"reg38\"} 60\n",
      "telv_voltage_volts{chip=\"0x2c\",sensor=\"in4\",label=\"+12V\"} 12\n",
      // Rounded to the millivolt, without binary noise (10.8125, 2.9671875 unrounded).
      "telv_voltage_min_volts{chip=\"0x2c\",sensor=\"in4\",label=\"+12V\"} 10.813\n",
      "telv_voltage_max_volts{chip=\"0x2c\",sensor=\"in1\",label=\"Vccp1\"} 2.967\n",
      "telv_voltage_min_volts{chip=\"0x2c\",sensor=\"in0\",label=\"+2.5V\"} 2.253\n",
      "telv_fan_rpm{chip=\"0x2c\",sensor=\"fan1\"} 3013\n",
      "telv_fan_rpm{chip=\"0x2c\",sensor=\"fan2\"} 0\n",
      "telv_fan_min_rpm{chip=\"0x2c\",sensor=\"fan1\"} 1500\n",
      "telv_fan_divisor{chip=\"0x2c\",sensor=\"fan2\"} 4\n",
      "telv_alarm{chip=\"0x2c\",sensor=\"fan2\"} 1\n",
      "telv_alarm{chip=\"0x2c\",sensor=\"temp1\"} 0\n",
      "telv_vid_code{chip=\"0x2c\"} 0\n",
      "telv_build_info{version=\"",
      "telv_scrape_duration_seconds 0.002\n",
      "# TYPE telv_voltage_volts gauge\n",
  };
  for (const char* sample : samples)
    EXPECT_NE(result->body.find(sample), std::string::npos) << sample << result->body;
  EXPECT_EQ(result->body.find("telv_temperature_celsius{chip=\"0x2d\"}"), std::string::npos)
      << "a chip that failed has no readings";
  const httplib::Result json = client->Get("/json");
  ASSERT_TRUE(json);
  std::string expected;
  RenderJson(FixedSnapshot(), &expected);
  EXPECT_EQ(json->body, expected) << "/json is what telvmon --json prints";
}

TEST_F(TelvmonHttpTest, RequestsAreFramedStrictlyAndEveryErrorClosesTheConnection) {
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  std::string lines_100 = get;
  for (int i = 0; i < 99; ++i) lines_100 += "X-" + std::to_string(i) + ": y\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
      {"control bytes", "\x01\x02\x03 / HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /metrics\r\n\r\n", 400},
      {"unknown method", "BREW /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"unknown method, unknown path", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"HTTP/1.1 without Host", "GET /metrics HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", get + "Host: y\r\n\r\n", 400},
      {"HTTP/2.0 as text", "GET /metrics HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.2", "GET /metrics HTTP/1.2\r\nHost: x\r\n\r\n", 400},
      // A body is refused after the head and never read: its bytes are no request of their own.
      {"body of a POST",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 41\r\n\r\n" + get + "\r\n", 413},
      {"body of a GET", get + "Content-Length: 5\r\n\r\nhello", 413},
      {"large body", get + "Content-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 413},
      {"chunked",
       "PUT /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get +
           "\r\n",
       400},
      {"chunked GET, bad chunk", get + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"Transfer-Encoding and Content-Length",
       get + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"URI too long", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"head over 16 KiB", get + "X-Big: " + std::string(16400, 'b') + "\r\n\r\n", 431},
      {"head of 200 KB", get + "X-Big: " + std::string(200000, 'b') + "\r\n\r\n", 431},
      {"101 header lines", lines_100 + "X-Last: y\r\n\r\n", 431},
      {"2,700 Range parts",
       get + "Range: bytes=" +
           [] {
             std::string parts;
             for (int i = 0; i < 2700; ++i)
               parts += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5) + ",";
             return parts;
           }() +
           "0-1\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string replies = Converse(server->port(), c.request, &closed);
    EXPECT_EQ(Statuses(replies), std::vector<int>{c.status}) << replies.substr(0, 300);
    EXPECT_NE(replies.find("\r\nConnection: close\r\n"), std::string::npos)
        << replies.substr(0, 300);
    EXPECT_TRUE(closed) << "the server closes the connection after an error";
    const httplib::Result after = client->Get("/metrics");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
}

TEST_F(TelvmonHttpTest, AcceptedFormsOfRequestAreAnsweredWhole) {
  const httplib::Result whole = client->Get("/metrics");
  ASSERT_TRUE(whole);
  const std::string length = "\r\nContent-Length: " + std::to_string(whole->body.size()) + "\r\n";
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  std::string lines_100 = get;
  for (int i = 0; i < 99; ++i) lines_100 += "X-" + std::to_string(i) + ": y\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::vector<int> statuses;
    bool with_body;  // the page follows the head (not for HEAD)
  };
  const Case cases[] = {
      {"HTTP/1.0 without Host", "GET /metrics HTTP/1.0\r\n\r\n", {200}, true},
      {"100 header lines", lines_100 + "\r\n", {200}, true},
      {"Content-Length: 0", get + "Content-Length: 0\r\n\r\n", {200}, true},
      {"Range is ignored", get + "Range: bytes=0-10,20-30\r\n\r\n", {200}, true},
      // The absolute form, which a server must accept as it would the path.
      {"absolute form",
       "GET http://127.0.0.1:9781/metrics HTTP/1.1\r\nHost: 127.0.0.1:9781\r\n\r\n",
       {200},
       true},
      {"absolute form with a query, HTTP/1.0",
       "GET HTTP://example.net/metrics?x=1 HTTP/1.0\r\n\r\n",
       {200},
       true},
      // Twenty requests in one write: answered one after another in order, none refused.
      {"twenty pipelined",
       [&] {
         std::string many;
         for (int i = 0; i < 19; ++i) many += get + "\r\n";
         return many + get + "Connection: close\r\n\r\n";
       }(),
       std::vector<int>(20, 200), true},
      {"HEAD: the length without the page",
       "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       {200},
       false},
      // Three requests in one write: three answers, in order, on the same connection.
      {"pipelined",
       "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n" + get +
           "\r\n",
       {200, 404},
       true},
      {"pipelined, all served",
       get + "\r\n" + "HEAD /json HTTP/1.1\r\nHost: x\r\n\r\n" + get + "Connection: close\r\n\r\n",
       {200, 200, 200},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string replies = Converse(server->port(), c.request, &closed, 500);
    EXPECT_EQ(Statuses(replies), c.statuses) << replies.substr(0, 300);
    EXPECT_NE(replies.find(length), std::string::npos) << replies.substr(0, 300);
    EXPECT_EQ(replies.find("Content-Range"), std::string::npos);
    EXPECT_EQ(replies.find("# TYPE") != std::string::npos, c.with_body) << replies.substr(0, 300);
  }
  // The pipelined answers come in the order asked: /metrics, then /json's head, then /metrics.
  bool closed = false;
  const std::string replies =
      Converse(server->port(),
               get + "\r\nHEAD /json HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
               &closed, 500);
  const size_t metrics = replies.find("text/plain; version=0.0.4");
  const size_t json = replies.find("application/json");
  const size_t index = replies.find("text/html");
  EXPECT_LT(metrics, json);
  EXPECT_LT(json, index);
  EXPECT_NE(index, std::string::npos) << replies.substr(0, 300);
}

// A gzip member back into text; empty when it is not one.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  std::string text(data.size() * 20 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(text.data());
  z.avail_out = static_cast<uInt>(text.size());
  const int result = inflate(&z, Z_FINISH);
  text.resize(z.total_out);
  inflateEnd(&z);
  return result == Z_STREAM_END ? text : "";
}

TEST(TelvmonHttpGzip, AcceptEncodingIsRead) {
  const struct {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"deflate, gzip;q=1.0, br", true},
      {"x-gzip", true},
      {"*", true},
      {" gzip ; q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"identity", false},
      {"br, deflate", false},
      {"", false},
      {"gzipped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

// Prometheus asks for gzip: /metrics and /json come compressed to a client that accepts it, and
// whole to one that does not; HEAD gives the length of what GET would send.
TEST_F(TelvmonHttpTest, PagesAreGzippedForClientsThatAcceptIt) {
  const auto head_of = [](const std::string& reply) {
    return reply.substr(0, reply.find("\r\n\r\n"));
  };
  const auto body_of = [](const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
  };
  struct Case {
    const char* path;
    const char* accept_encoding;  // empty: no header
    bool gzipped;
    const char* text;  // in the (inflated) page
  };
  const Case cases[] = {
      {"/metrics", "gzip", true, "telv_chip_up{chip=\"0x2d\"} 0\n"},
      {"/metrics", "gzip;q=0, identity", false, "telv_chip_up{chip=\"0x2d\"} 0\n"},
      {"/metrics", "", false, "telv_chip_up{chip=\"0x2d\"} 0\n"},
      {"/json", "deflate, gzip", true, "\"chip\":\"0x2d\""},
      {"/", "gzip", false, "href=\"/metrics\""},
      {"/nothing", "gzip", false, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " Accept-Encoding: " + c.accept_encoding);
    std::string request = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n";
    if (c.accept_encoding[0] != '\0')
      request += std::string("Accept-Encoding: ") + c.accept_encoding + "\r\n";
    bool closed = false;
    const std::string reply =
        Converse(server->port(), request + "Connection: close\r\n\r\n", &closed);
    const std::string head = head_of(reply);
    const std::string body = body_of(reply);
    EXPECT_EQ(head.find("\r\nContent-Encoding: gzip") != std::string::npos, c.gzipped) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size())), std::string::npos)
        << head;
    const std::string text = c.gzipped ? Gunzip(body) : body;
    EXPECT_NE(text.find(c.text), std::string::npos) << head;
    if (c.gzipped) EXPECT_LT(body.size() * 2, text.size()) << "at most half the page";
    if (std::string(c.path) == "/metrics" || std::string(c.path) == "/json")
      EXPECT_NE(head.find("\r\nVary: Accept-Encoding"), std::string::npos) << head;
  }
  // HEAD: the length of the gzipped page, without it.
  bool closed = false;
  const std::string get = Converse(
      server->port(),
      "GET /json HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n",
      &closed);
  const std::string head = Converse(
      server->port(),
      "HEAD /json HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n",
      &closed);
  EXPECT_NE(head.find("\r\nContent-Encoding: gzip"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body_of(get).size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(body_of(head), "");
}

TEST(TelvmonHttpLimits, TheDefaultsAreTheOperatorsLimits) {
  const HttpLimits limits;
  EXPECT_EQ(limits.head_timeout_ms, 10000u);
  EXPECT_EQ(limits.idle_timeout_ms, 60000u);
  EXPECT_GE(limits.max_connections, 2000u);
  EXPECT_GE(limits.backlog, 1024);
  EXPECT_EQ(limits.max_head_bytes, 16384u);
  EXPECT_EQ(limits.max_header_lines, 100u);
}

TEST_F(TelvmonHttpTest, SilentAndSlowClientsAreDroppedAtTheHeadDeadlineAndHoldUpNobody) {
  HttpLimits limits;
  limits.head_timeout_ms = 1000;
  limits.idle_timeout_ms = 2000;
  Restart(limits);
  // Silent clients, clients that send a byte of the head every 100 ms (which must not extend
  // the deadline), and one that asked once and keeps the connection open.
  struct Client {
    const char* kind;
    int fd;
  };
  std::vector<Client> clients;
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i)
    clients.push_back({i % 2 == 0 ? "silent" : "slow", Connect(server->port())});
  const int kept = Connect(server->port());
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(kept, get.data(), get.size(), MSG_NOSIGNAL);
  const std::string slow = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: 123456789012345678901234";
  std::vector<double> closed_at(clients.size(), -1);
  for (size_t step = 0; step < 25 && std::count(closed_at.begin(), closed_at.end(), -1) > 0;
       ++step) {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (closed_at[i] >= 0) continue;
      if (std::string(clients[i].kind) == "slow")
        ::send(clients[i].fd, &slow[step], 1, MSG_NOSIGNAL);
      char byte;
      const ssize_t n = ::recv(clients[i].fd, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        closed_at[i] = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // Meanwhile others are served at once.
    const auto asked = Clock::now();
    const httplib::Result result = client->Get("/metrics");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (step + 1)));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(std::string(clients[i].kind) + " client " + std::to_string(i));
    EXPECT_GE(closed_at[i], 0.9);
    EXPECT_LE(closed_at[i], 2.0);
    ::close(clients[i].fd);
  }
  // The kept-alive connection lives on past the head deadline, until its idle timeout.
  bool closed = false;
  const std::string answer = ReadUntilClosed(kept, 3000, &closed);
  const double kept_for = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(kept);
  EXPECT_EQ(Statuses(answer), std::vector<int>{200});
  EXPECT_TRUE(closed);
  EXPECT_GE(kept_for, 1.9);
  EXPECT_LE(kept_for, 3.5);
}

// Waits until the server holds `count` connections (at most 1 s).
void WaitForConnections(const HttpServer& server, size_t count) {
  for (int i = 0; i < 100 && server.connections() != count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One GET on `fd`, kept alive; its answer read whole. The connection is idle afterwards.
bool AskOnce(int fd) {
  const std::string get = "GET /json HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size()))
    return false;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (reply.find("\r\n\r\n") == std::string::npos || reply.back() != '\n') &&
                  (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<size_t>(n));
  return StatusOf(reply) == 200;
}

// True when the server has closed `fd` (within `wait_ms`).
bool ClosedByServer(int fd, int wait_ms = 1000) {
  bool closed = false;
  ReadUntilClosed(fd, wait_ms, &closed);
  return closed;
}

// Busy connections: each has sent the start of a head, so none is idle and none can make room.
TEST_F(TelvmonHttpTest, ConnectionsOverTheCapAreClosedAtOnceWhenNoneIsIdle) {
  HttpLimits limits;
  limits.max_connections = 20;
  Restart(limits);
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(Connect(server->port(), i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    ::send(held.back(), "GET /m", 6, MSG_NOSIGNAL);
  }
  WaitForConnections(*server, 20);
  ASSERT_EQ(server->connections(), 20u);
  const auto asked = Clock::now();
  bool closed = false;
  EXPECT_EQ(Converse(server->port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));
  EXPECT_EQ(server->refused_connections(), 1u);
  EXPECT_EQ(server->dropped(ConnectionDrop::kTableFull), 1u);
  EXPECT_EQ(server->dropped(ConnectionDrop::kEvicted), 0u);
  // One held connection goes; a new one is served.
  ::close(held.back());
  held.pop_back();
  WaitForConnections(*server, 19);
  const std::string replies = Converse(
      server->port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &closed);
  EXPECT_EQ(Statuses(replies), std::vector<int>{200});
  for (int fd : held) ::close(fd);
}

// A full table, or a peer at its limit, makes room by closing the longest-idle connection (the
// peer's own when the peer is at its limit); a peer whose connections are all busy is refused.
// Each drop is counted on /metrics by reason and the burst is logged in one line.
TEST_F(TelvmonHttpTest, IdleConnectionsMakeRoomAndEachPeerIsCapped) {
  TearDown();
  std::mutex lines_mu;
  std::vector<std::string> lines;
  HttpLimits limits;
  limits.max_connections = 8;
  limits.max_connections_per_peer = 4;
  limits.drop_log_quiet_ms = 1500;
  cache = std::make_unique<SnapshotCache>([] { return FixedSnapshot(); }, 1000);
  server = std::make_unique<HttpServer>([this] { return cache->Get(); });
  server->set_limits(limits);
  server->set_log([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.push_back(line);
  });
  std::string error;
  ASSERT_TRUE(server->Bind("127.0.0.1:0", &error)) << error;
  server->Start();
  const int port = server->port();

  // Peer .2 asks once on each of four connections, which then sit idle, the first longest.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Connect(port, "127.0.0.2"));
    ASSERT_TRUE(AskOnce(idle.back()));
  }
  // Its fifth takes the room of its own longest-idle connection.
  const int fifth = Connect(port, "127.0.0.2");
  EXPECT_TRUE(AskOnce(fifth));
  EXPECT_TRUE(ClosedByServer(idle[0]));
  EXPECT_FALSE(ClosedByServer(idle[1], 100));
  EXPECT_EQ(server->dropped(ConnectionDrop::kEvicted), 1u);

  // Peer .3 holds four busy connections (a head begun): its fifth is refused at once.
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(Connect(port, "127.0.0.3"));
    ::send(busy.back(), "GET /m", 6, MSG_NOSIGNAL);
  }
  WaitForConnections(*server, 8);
  ASSERT_EQ(server->connections(), 8u);
  const int refused = Connect(port, "127.0.0.3");
  EXPECT_TRUE(ClosedByServer(refused));
  EXPECT_EQ(server->dropped(ConnectionDrop::kPeerLimit), 1u);

  // The table is full (4 + 4): a new peer takes the room of the longest idle, .2's second.
  const int scraper = Connect(port, "127.0.0.4");
  EXPECT_TRUE(AskOnce(scraper));
  EXPECT_TRUE(ClosedByServer(idle[1]));
  EXPECT_EQ(server->dropped(ConnectionDrop::kEvicted), 2u);
  EXPECT_EQ(server->dropped(ConnectionDrop::kTableFull), 0u);
  EXPECT_EQ(server->connections(), 8u);

  // The counts on /metrics, from a peer with room of its own.
  const int metrics = Connect(port, "127.0.0.5");
  WaitForConnections(*server, 8);
  bool closed = false;
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(metrics, get.data(), get.size(), MSG_NOSIGNAL);
  const std::string page = ReadUntilClosed(metrics, 2000, &closed);
  EXPECT_NE(page.find("# TYPE telv_http_connections_refused_total counter\n"), std::string::npos);
  for (const char* line : {"telv_http_connections_refused_total{reason=\"evicted\"} 3\n",
                           "telv_http_connections_refused_total{reason=\"peer_limit\"} 1\n",
                           "telv_http_connections_refused_total{reason=\"table_full\"} 0\n",
                           "telv_http_connections_refused_total{reason=\"accept_error\"} 0\n"})
    EXPECT_NE(page.find(line), std::string::npos) << line << page;

  // The whole burst in one line, once it has been quiet.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  {
    std::lock_guard<std::mutex> lock(lines_mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("3 idle connections closed to make room (evicted)"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("1 refused: the peer at its limit"), std::string::npos) << lines[0];
  }
  for (const std::vector<int>* fds : {&idle, &busy})
    for (int fd : *fds) ::close(fd);
  for (int fd : {fifth, refused, scraper, metrics}) ::close(fd);
}

// The log of dropped connections may block (a stalled stderr): the server answers on.
TEST_F(TelvmonHttpTest, AStalledLogHoldsUpNoAnswer) {
  TearDown();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  HttpLimits limits;
  limits.max_connections = 2;
  limits.drop_log_quiet_ms = 50;
  cache = std::make_unique<SnapshotCache>([] { return FixedSnapshot(); }, 1000);
  server = std::make_unique<HttpServer>([this] { return cache->Get(); });
  server->set_limits(limits);
  server->set_log([&](const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  });
  std::string error;
  ASSERT_TRUE(server->Bind("127.0.0.1:0", &error)) << error;
  server->Start();
  // Two busy connections fill the table; a third is refused, and its line blocks the log.
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(Connect(server->port()));
    ::send(busy.back(), "GET /m", 6, MSG_NOSIGNAL);
  }
  WaitForConnections(*server, 2);
  const int refused = Connect(server->port());
  EXPECT_TRUE(ClosedByServer(refused));
  ::close(refused);
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(2), [&] { return calls == 1; }));
  }
  // With the log stuck: the busy ones finish their requests and are answered at once.
  const auto asked = Clock::now();
  for (int fd : busy) {
    const std::string rest = "etrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ(Statuses(ReadUntilClosed(fd, 2000, &closed)), std::vector<int>{200});
    ::close(fd);
  }
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(1000));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // The log callback uses this body's locals: the server and its log thread end before they do.
  server->Stop();
  server.reset();
}

TEST_F(TelvmonHttpTest, ManyRequestsShareOneSnapshotASecond) {
  // One request on this thread first: cpp-httplib's client keeps function-local statics (a
  // compiled regex) whose guarded initialisation, inside the uninstrumented library, a thread
  // sanitizer build cannot see; made here, before the clients start, it is ordered for them.
  ASSERT_TRUE(client->Get("/metrics"));
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  const auto start = Clock::now();
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([this, &ok] {
      httplib::Client mine("127.0.0.1", server->port());
      for (int i = 0; i < 25; ++i)
        if (auto r = mine.Get(i % 2 == 0 ? "/metrics" : "/json"); r && r->status == 200) ++ok;
    });
  for (std::thread& t : clients) t.join();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(ok.load(), 200);
  // One read at the start, and one more for each full second that passed.
  EXPECT_LE(reads.load(), 1 + static_cast<int>(elapsed.count() / 1000)) << elapsed.count() << " ms";
  EXPECT_GE(reads.load(), 1);
}

TEST(TelvmonSnapshotCache, TheKeeperReadsOncePerPeriodWithoutRequests) {
  std::atomic<int> reads{0};
  SnapshotCache cache(
      [&] {
        ++reads;
        return FixedSnapshot();
      },
      200);
  cache.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < 100; ++i) cache.Get();
  cache.Stop();
  // Reads at 0, 200-210, 400-420, ... ms: at most six in 1.1 s, none for the requests (four
  // or more even on a busy machine).
  EXPECT_GE(reads.load(), 4);
  EXPECT_LE(reads.load(), 6);
  const int stopped = reads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reads.load(), stopped) << "nothing reads after Stop";
}

// A stop does not wait for ever on a read that never returns (a bus call stuck in the driver):
// StopWithin says so, and once the read has returned it stops the keeper as Stop does.
TEST(TelvmonSnapshotCache, AStopWaitsOnlySoLongForAStuckRead) {
  std::mutex mu;
  std::condition_variable cv;
  bool stuck = false;
  bool released = false;
  std::atomic<int> reads{0};
  SnapshotCache cache(
      [&] {
        if (++reads == 2) {
          std::unique_lock<std::mutex> lock(mu);
          stuck = true;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
        }
        return FixedSnapshot();
      },
      50);
  cache.Start();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return stuck; }));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cache.StopWithin(200)) << "the read is stuck";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_GE(waited.count(), 200);
  EXPECT_LT(waited.count(), 2000);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(cache.StopWithin(2000)) << "the read returned: the keeper stops";
  EXPECT_EQ(reads.load(), 2) << "no read after the stop";
}

TEST(TelvmonHttpListen, AddressForms) {
  struct Case {
    const char* listen;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {{"127.0.0.1:9781", true, "127.0.0.1", 9781},
                        {"[::1]:9100", true, "::1", 9100},
                        {":9781", true, "0.0.0.0", 9781},
                        {"localhost", false, "", 0},
                        {"127.0.0.1:65536", false, "", 0},
                        {"127.0.0.1:09", false, "", 0}};
  for (const Case& c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(SplitListen(c.listen, &host, &port), c.ok) << c.listen;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

// Served from the library over the simulated chips: whatever a client sends, no register is
// written.
class TelvmonServeChipsTest : public telv::test::TelvTest {};

TEST_F(TelvmonServeChipsTest, NoRequestWritesToAChip) {
  Config config;
  ChipSession session({0x2C, 0x2D}, false, config);
  std::mutex mu;
  SnapshotCache cache(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return session.Read();
      },
      20);  // the keeper reads the chips all along, beside the requests
  host->ClearLog();
  cache.Start();
  HttpServer server([&] { return cache.Get(); });
  std::string error;
  ASSERT_TRUE(server.Bind("127.0.0.1:0", &error)) << error;
  server.Start();
  httplib::Client client("127.0.0.1", server.port());
  const char* methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};
  const char* paths[] = {"/", "/metrics", "/json", "/set", "/metrics?dac=0"};
  for (const char* method : methods)
    for (const char* path : paths) {
      httplib::Request request;
      request.method = method;
      request.path = path;
      // A body on a GET or HEAD is refused before any page is rendered; the other methods
      // carry one, as a client that meant to write would.
      const bool reads = std::string(method) == "GET" || std::string(method) == "HEAD";
      if (!reads) {
        request.body = "{\"dac\":0}";
        request.set_header("Content-Type", "application/json");
      }
      ASSERT_TRUE(client.send(request)) << method << " " << path;
    }
  server.Stop();
  cache.Stop();
  EXPECT_GE(cache.reads(), 1u);
  size_t reads = 0;
  for (const telv::test::Xfer& x : Transfers()) {
    EXPECT_EQ(x.dir, 'R') << x;
    reads += x.dir == 'R' ? 1 : 0;
  }
  EXPECT_GT(reads, 0u);
}

// --from, explicitly or because the adapter is held (by the server in another process).
TEST_F(TelvmonServeChipsTest, MonitorReadsFromTheServerWhenAskedOrWhenTheAdapterIsHeld) {
  SnapshotCache cache([] { return FixedSnapshot(); }, 1000);
  HttpServer server([&] { return cache.Get(); });
  std::string error;
  ASSERT_TRUE(server.Bind("127.0.0.1:0", &error)) << error;
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  std::string expected;
  Snapshot remote = FixedSnapshot();
  remote.adapter += " via " + url;
  RenderText(remote, false, &expected);

  Options from;
  from.from_url = url + "/";
  Config config;
  Capture out;
  Capture err;
  EXPECT_EQ(RunMonitor(
                from, config, [](uint32_t) { return true; }, false, out.file(), err.file()),
            1)
      << "chip 0x2d is down on the server";
  EXPECT_EQ(out.Text(), expected);

  host->FailOpen(32);
  Options plain;
  config.listen = "127.0.0.1:" + std::to_string(server.port());
  Capture held_out;
  Capture held_err;
  RunMonitor(
      plain, config, [](uint32_t) { return true; }, false, held_out.file(), held_err.file());
  EXPECT_EQ(held_out.Text(), expected) << held_err.Text();

  server.Stop();
  Capture gone_out;
  Capture gone_err;
  EXPECT_EQ(
      RunMonitor(
          plain, config, [](uint32_t) { return true; }, false, gone_out.file(), gone_err.file()),
      1);
  EXPECT_NE(gone_err.Text().find("in use by another program"), std::string::npos);
  EXPECT_NE(gone_err.Text().find("no telvmon serve answers at " + url), std::string::npos)
      << gone_err.Text();
  // With --json the same failure is also one JSON object that carries it.
  Options plain_json = plain;
  plain_json.json = true;
  Capture json_out;
  Capture json_err;
  EXPECT_EQ(RunMonitor(
                plain_json, config, [](uint32_t) { return true; }, false, json_out.file(),
                json_err.file()),
            1);
  EXPECT_NE(json_out.Text().find("\"ok\":false,\"error\":\"/dev/i2c-0: the adapter is in use by "
                                 "another program (32)"),
            std::string::npos)
      << json_out.Text();

  from.from_url = "https://example.org";
  Capture https_err;
  EXPECT_EQ(
      RunMonitor(
          from, config, [](uint32_t) { return true; }, false, gone_out.file(), https_err.file()),
      1);
  EXPECT_NE(https_err.Text().find("only http:// URLs"), std::string::npos);
}

// --from takes the address of either page for the server, and shows only the chips --chip names;
// a chip the server does not read is an error of its own.
TEST_F(TelvmonServeChipsTest, FromTakesPageUrlsAndHonoursChip) {
  SnapshotCache cache([] { return FixedSnapshot(); }, 1000);
  HttpServer server([&] { return cache.Get(); });
  std::string error;
  ASSERT_TRUE(server.Bind("127.0.0.1:0", &error)) << error;
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* page;
    std::vector<uint8_t> chips;
    int status;
    std::vector<const char*> shown;  // chip names in the output, in order
    const char* missing;             // a chip that must not show
  };
  const Case cases[] = {
      {"/metrics", {0x2C}, 0, {"lm81-bus-2c"}, "lm81-bus-2d"},
      {"/json", {0x2C}, 0, {"lm81-bus-2c"}, "lm81-bus-2d"},
      {"", {0x2D, 0x2C}, 1, {"lm81-bus-2d", "lm81-bus-2c"}, nullptr},
      {"/metrics/", {0x2E}, 1, {"lm81-bus-2e"}, "lm81-bus-2c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    Options from;
    from.from_url = url + c.page;
    for (uint8_t addr : c.chips) from.chips[from.chip_count++] = addr;
    Config config;
    Capture out;
    Capture err;
    EXPECT_EQ(RunMonitor(
                  from, config, [](uint32_t) { return true; }, false, out.file(), err.file()),
              c.status)
        << err.Text();
    const std::string text = out.Text();
    size_t at = 0;
    for (const char* name : c.shown) {
      at = text.find(std::string(name) + "\n", at);
      EXPECT_NE(at, std::string::npos) << name << "\n" << text;
    }
    if (c.missing != nullptr) EXPECT_EQ(text.find(c.missing), std::string::npos) << text;
  }
  server.Stop();
}

}  // namespace
}  // namespace telvmon
