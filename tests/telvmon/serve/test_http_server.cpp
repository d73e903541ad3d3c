// telvmon serve's HTTP side: the paths and methods it answers, malformed and oversized requests,
// clients that connect and send nothing, one snapshot for all requests, no request that writes
// to a chip, and --from (explicit, and when the adapter is held by the server).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "chips/chip_session.h"
#include "commands/monitor.h"
#include "fixture.h"
#include "render/render.h"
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

// Sends `request` over a fresh connection and returns the head of the answer, or what came
// before the server closed the connection or `wait_ms` passed.
std::string RawExchange(int port, const std::string& request, int wait_ms = 3000) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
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

int StatusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(reply.c_str() + 9);
}

class TelvmonHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Start([] { return FixedSnapshot(); });
  }
  void Start(std::function<Snapshot()> read) {
    cache = std::make_unique<SnapshotCache>(
        [this, read] {
          reads.fetch_add(1);
          return read();
        },
        1000);
    server = std::make_unique<HttpServer>([this] { return cache->Get(); });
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
      {"GET", "/json", "", 200, "application/json", "\"chip\":\"0x2d\",\"ok\":false"},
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
    if (std::string(c.method) != "GET") request.body = "dac=0";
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
      "telv_temperature_celsius{chip=\"0x2c\"} 41\n",
      "telv_temperature_limit_celsius{chip=\"0x2c\",limit=\"1\"} 50\n",
      "telv_voltage_volts{chip=\"0x2c\",sensor=\"in4\",label=\"+12V\"} 12\n",
      "telv_voltage_min_volts{chip=\"0x2c\",sensor=\"in4\",label=\"+12V\"} 10.8125\n",
      "telv_voltage_max_volts{chip=\"0x2c\",sensor=\"in0\",label=\"Vccp1\"} 2.9671875\n",
      "telv_fan_rpm{chip=\"0x2c\",sensor=\"fan0\"} 3013\n",
      "telv_fan_rpm{chip=\"0x2c\",sensor=\"fan1\"} 0\n",
      "telv_fan_min_rpm{chip=\"0x2c\",sensor=\"fan0\"} 1500\n",
      "telv_fan_divisor{chip=\"0x2c\",sensor=\"fan1\"} 4\n",
      "telv_alarm{chip=\"0x2c\",sensor=\"fan1\"} 1\n",
      "telv_alarm{chip=\"0x2c\",sensor=\"temp\"} 0\n",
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

TEST_F(TelvmonHttpTest, MalformedAndOversizedRequestsAreRefusedAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: no answer; the server drops the connection after its timeout
  };
  const Case cases[] = {
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 0},
      {"control bytes", "\x01\x02\x03 / HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /metrics\r\n\r\n", 400},
      {"unknown method", "BREW /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // A body is refused with the method, before it is read.
      {"body too large",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
           std::string(100000, 'x'),
       405},
      {"URI too long", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"header too long",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'b') + "\r\n\r\n", 400},
      {"bad chunked body",
       "PUT /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n",
       405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusOf(RawExchange(server->port(), c.request, c.status == 0 ? 1000 : 3000)),
              c.status);
    const httplib::Result after = client->Get("/metrics");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
}

TEST_F(TelvmonHttpTest, ClientsThatSendNothingDoNotHoldUpTheOthers) {
  // More silent connections than a thread pool the size of the machine would have.
  std::vector<std::thread> silent;
  std::vector<std::string> replies(12);
  const auto start = Clock::now();
  for (size_t i = 0; i < replies.size(); ++i)
    silent.emplace_back([this, i, &replies] {
      replies[i] = RawExchange(server->port(), i % 2 == 0 ? "" : "GET /metr", 10000);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) {
    const auto asked = Clock::now();
    httplib::Client other("127.0.0.1", server->port());
    const httplib::Result result = other.Get("/metrics");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));
  }
  for (std::thread& t : silent) t.join();
  // The server drops them after its timeout, not after ours of 10 s.
  const auto held = Clock::now() - start;
  EXPECT_LT(held, std::chrono::seconds(kServerTimeoutSeconds + 3));
  EXPECT_GE(held, std::chrono::seconds(kServerTimeoutSeconds - 1));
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
      request.body = "{\"dac\":0}";
      request.set_header("Content-Type", "application/json");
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

  from.from_url = "https://example.org";
  Capture https_err;
  EXPECT_EQ(
      RunMonitor(
          from, config, [](uint32_t) { return true; }, false, gone_out.file(), https_err.file()),
      1);
  EXPECT_NE(https_err.Text().find("only http:// URLs"), std::string::npos);
}

}  // namespace
}  // namespace telvmon
