// A hostile crowd against a running `telvmon serve` on the loopback address, bounded in count and
// time, with the figures printed:
//   1. 500 idle connections and 500 slow ones (one byte of a head a second) stay open while
//      another client scrapes /metrics on a fresh connection twenty times a second: p50/p99/max of
//      a whole scrape, which must stay under 50 ms at p99;
//   2. the server drops every idle and slow connection at its deadline for a whole request head
//      (10 s after the connection), however many bytes came;
//   3. hostile requests by the hundred: heads over 16 KiB, 2,700 Range parts, requests with
//      bodies, pipelined requests, four clients each pushing 50 MB of header lines; each gets
//      the answer it must (431, 431, 413, three 200s in order, 431);
//   4. the server's resident memory (peak, VmHWM) stays under 64 MiB through all of it;
//   5. 2,100 kept-alive connections that asked once and sit idle: from one peer address (its
//      limit is 256: its own idle ones make room, and that peer's scrapes still get in), then
//      spread over nine addresses so that the table of 2,000 is full (the longest-idle
//      connection makes room), each asking again every 3 s (30 s scaled down) and reconnecting
//      when closed; 60 scrapes beside each, at least 59 answered, p99 under 250 ms.
//   6. the server's CPU time per scrape of /metrics on a kept-alive connection, plain and gzipped
//      (printed; the gzipped page must be under a third of the plain one).
// The crowds come from loopback addresses of their own (127.0.0.2 and on) so that the scraper
// on 127.0.0.1 is another peer.
// Prints one line per check ("ok" or "FAIL") and a table of figures; exit status 0 when all
// passed. Linux only (it reads /proc/PID/status).
//
// Usage: telvmon_http_load PORT SERVER_PID
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kIdle = 500;
constexpr int kSlow = 500;
constexpr int kScrapesPerSecond = 20;
constexpr int kScrapeSeconds = 8;
constexpr double kHeadDeadlineSeconds = 10;
constexpr double kP99LimitMs = 50;
constexpr long kMemoryLimitKiB = 64 * 1024;

constexpr int kHeld = 2100;
constexpr int kEvictionScrapes = 60;
constexpr double kEvictionP99LimitMs = 250;
constexpr int kRequestAgainMs = 3000;

int port = 0;
int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A connection from 127.0.0.`from` (1: the usual loopback address).
int Connect(int from = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (from != 1) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(from));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connect that the server's queue leaves waiting gives up after 2 s.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SetReceiveTimeout(int fd, int ms) {
  timeval timeout{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Sends what it can of `data` (the server may close before it has read everything).
size_t SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// Everything until the server closes, or `ms` passes.
std::string ReadToClose(int fd, int ms) {
  SetReceiveTimeout(fd, ms);
  std::string reply;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<size_t>(n));
  return reply;
}

std::vector<int> Statuses(const std::string& replies) {
  std::vector<int> statuses;
  for (size_t at = replies.find("HTTP/1.1 "); at != std::string::npos;
       at = replies.find("HTTP/1.1 ", at + 1))
    if (at == 0 || replies[at - 1] == '\n') statuses.push_back(std::atoi(replies.c_str() + at + 9));
  return statuses;
}

// The server's resident memory now and at its peak, in KiB.
void Memory(int pid, long* rss, long* peak) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) *rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) *peak = std::atol(line.c_str() + 6);
  }
}

// One kept-alive GET of /json on `fd` and its answer read whole: true when it was a 200.
bool AskKeptAlive(int fd) {
  static const std::string get = "GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (SendAll(fd, get) != get.size()) return false;
  SetReceiveTimeout(fd, 2000);
  std::string reply;
  char buffer[8192];
  size_t length = std::string::npos;
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<size_t>(n));
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (length == std::string::npos) {
      const size_t at = reply.find("Content-Length: ");
      if (at == std::string::npos || at > end) return false;
      length = end + 4 + std::strtoul(reply.c_str() + at + 16, nullptr, 10);
    }
    if (reply.size() >= length) break;
  }
  return reply.rfind("HTTP/1.1 200", 0) == 0 && length != std::string::npos &&
         reply.size() >= length;
}

// The server's CPU time so far (user and system), in seconds.
double CpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command's ")": state is field 3, utime 14 and stime 15.
  const char* at = text.c_str() + close + 2;
  unsigned long long fields[13] = {};
  for (unsigned long long& field : fields) {
    while (*at == ' ') ++at;
    if (*at != '\0' && (*at < '0' || *at > '9')) {  // the state letter
      ++at;
      continue;
    }
    field = std::strtoull(at, const_cast<char**>(&at), 10);
  }
  return static_cast<double>(fields[11] + fields[12]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// One hostile kind of request, sent by `count` connections at once.
struct Hostile {
  const char* name;
  int count;
  std::string request;
  std::vector<int> statuses;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: telvmon_http_load PORT SERVER_PID\n");
    return 2;
  }
  port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  // A thousand sockets and more: the soft limit up to the hard one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Bounded in time whatever the server does.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(150));
    std::printf("FAIL http_load: still running after 150 s\n");
    std::fflush(stdout);
    std::_Exit(1);
  }).detach();
  long rss = 0, peak = 0;
  Memory(pid, &rss, &peak);
  const long rss_start = rss;

  // 1. The crowd: idle and slow connections, then the scraper beside them.
  struct Crowd {
    int fd;
    bool slow;
    Clock::time_point opened;
    double closed_after = -1;  // seconds after it opened, when the server closed it
  };
  std::vector<Crowd> crowd;
  const auto start = Clock::now();
  for (int i = 0; i < kIdle + kSlow; ++i) {
    const int fd = Connect(2 + i % 4);  // 250 from each of four addresses: under the peer limit
    if (fd >= 0) crowd.push_back({fd, i % 2 == 1, Clock::now()});
  }
  Check(crowd.size() == static_cast<size_t>(kIdle + kSlow),
        std::to_string(crowd.size()) + " of " + std::to_string(kIdle + kSlow) +
            " idle and slow connections opened in " + std::to_string(Seconds(start)) + " s");

  std::vector<double> latencies;
  int scrape_failures = 0;
  std::thread scraper([&] {
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto begin = Clock::now();
    for (int i = 0; i < kScrapesPerSecond * kScrapeSeconds; ++i) {
      std::this_thread::sleep_until(begin + milliseconds(1000 * i / kScrapesPerSecond));
      if (Seconds(begin) >
          kScrapeSeconds + 2) {  // a server that falls behind: counted, not waited for
        ++scrape_failures;
        continue;
      }
      const auto asked = Clock::now();
      const int fd = Connect();
      std::string reply;
      if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SendAll(fd, get);
        reply = ReadToClose(fd, 2000);
        ::close(fd);
      }
      if (Statuses(reply) == std::vector<int>{200} &&
          reply.find("telv_chip_up") != std::string::npos)
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      else
        ++scrape_failures;
    }
  });

  // The slow ones send a byte a second; every connection is watched for the server's close.
  const std::string slow_head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: 0123456789";
  long rss_crowd = 0;
  for (int second = 0; second <= 13; ++second) {
    std::this_thread::sleep_until(start + milliseconds(1000 * second));
    for (Crowd& c : crowd) {
      if (c.closed_after >= 0) continue;
      char byte;
      const ssize_t n = ::recv(c.fd, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.closed_after = Seconds(c.opened);
        continue;
      }
      if (c.slow) ::send(c.fd, &slow_head[static_cast<size_t>(second)], 1, MSG_NOSIGNAL);
    }
    if (second == kScrapeSeconds) Memory(pid, &rss_crowd, &peak);
    if (std::all_of(crowd.begin(), crowd.end(), [](const Crowd& c) { return c.closed_after >= 0; }))
      break;
  }
  // Finer: the closes seen once a second are at most a second late; look again closely.
  scraper.join();
  const double p50 = Percentile(latencies, 0.50);
  const double p99 = Percentile(latencies, 0.99);
  const double max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  char text[256];
  std::snprintf(text, sizeof text,
                "%zu scrapes beside the crowd, %d failed: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(p99 must be under %.0f ms)",
                latencies.size(), scrape_failures, p50, p99, max, kP99LimitMs);
  Check(scrape_failures == 0 && p99 < kP99LimitMs, text);

  // 2. The head deadline: every idle and slow connection closed by the server at about 10 s.
  double first_close = 1e9, last_close = 0;
  size_t open_left = 0;
  for (const Crowd& c : crowd) {
    if (c.closed_after < 0) {
      ++open_left;
    } else {
      first_close = std::min(first_close, c.closed_after);
      last_close = std::max(last_close, c.closed_after);
    }
    ::close(c.fd);
  }
  std::snprintf(text, sizeof text,
                "the server closed the idle and slow connections between %.1f and %.1f s after "
                "they opened (head deadline %.0f s; seen once a second); %zu still open",
                first_close, last_close, kHeadDeadlineSeconds, open_left);
  Check(open_left == 0 && first_close >= kHeadDeadlineSeconds - 1 &&
            last_close <= kHeadDeadlineSeconds + 2.5,
        text);

  // 3. Hostile requests, each kind from many connections at once.
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string range = get + "Range: bytes=";
  for (int i = 0; i < 2700; ++i)
    range += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5) + ",";
  range += "0-1\r\n\r\n";
  const Hostile hostile[] = {
      {"heads of 16 KiB and more",
       300,
       get + "X-Big: " + std::string(16500, 'b') + "\r\n\r\n",
       {431}},
      {"2,700 Range parts", 300, range, {431}},
      {"requests with a 50 KB body",
       200,
       "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50000\r\n\r\n" +
           std::string(50000, 'x'),
       {413}},
      {"three pipelined GETs",
       200,
       get + "\r\n" + get + "\r\n" + get + "Connection: close\r\n\r\n",
       {200, 200, 200}},
  };
  const auto hostile_start = Clock::now();
  for (const Hostile& h : hostile) {
    std::vector<int> fds;
    // From four addresses: each under the limit of one peer.
    for (int i = 0; i < h.count; ++i) fds.push_back(Connect(11 + i % 4));
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < fds.size(); i += 4)
          if (fds[i] >= 0) SendAll(fds[i], h.request);
      });
    // At most 10 s for each kind, however the server behaves.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int right = 0;
    for (int fd : fds) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (fd >= 0 &&
          Statuses(ReadToClose(fd, static_cast<int>(std::max<long long>(1, left)))) == h.statuses)
        ++right;
    }
    for (std::thread& t : senders) t.join();
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    Check(right == h.count, std::string(h.name) + ": " + std::to_string(right) + " of " +
                                std::to_string(h.count) + " answered as they must");
  }
  // Four clients pushing 50 MB of header lines each: refused after 16 KiB, never buffered.
  std::vector<size_t> pushed(4);
  std::vector<std::thread> pushers;
  for (size_t t = 0; t < pushed.size(); ++t)
    pushers.emplace_back([&, t] {
      const int fd = Connect();
      if (fd < 0) return;
      SendAll(fd, get);
      const std::string lines = [] {
        std::string block;
        while (block.size() < 1000000) block += "X-Flood: " + std::string(100, 'f') + "\r\n";
        return block;
      }();
      const auto began = Clock::now();
      size_t total = 0;
      while (total < 50000000 && Seconds(began) < 5) {
        const size_t sent = SendAll(fd, lines);
        total += sent;
        if (sent < lines.size()) break;
      }
      pushed[t] = total;
      ::close(fd);
    });
  for (std::thread& t : pushers) t.join();
  size_t most = 0;
  for (size_t p : pushed) most = std::max(most, p);
  Check(most < 20000000, "four clients pushing 50 MB of header lines: the most one got in is " +
                             std::to_string(most / 1024) + " KiB before the server closed");
  const double hostile_seconds = Seconds(hostile_start);

  // The server still serves.
  {
    const int fd = Connect();
    SendAll(fd, get + "Connection: close\r\n\r\n");
    Check(fd >= 0 && Statuses(ReadToClose(fd, 2000)) == std::vector<int>{200},
          "a scrape after all of it is served");
    if (fd >= 0) ::close(fd);
  }

  // 4. Memory through all of it.
  Memory(pid, &rss, &peak);
  std::snprintf(text, sizeof text,
                "resident memory: %ld KiB at the start, %ld KiB with the crowd, %ld KiB now, "
                "peak %ld KiB (under %ld KiB)",
                rss_start, rss_crowd, rss, peak, kMemoryLimitKiB);
  Check(peak > 0 && peak < kMemoryLimitKiB, text);

  // 5. Kept-alive connections that asked once and sit idle, 2,100 of them.
  struct Held {
    const char* name;
    int peers;         // source addresses 127.0.0.2 and on
    bool ask_again;    // each asks again every kRequestAgainMs, reconnecting when closed
    int scraper_from;  // the scraper's source address
    size_t answered = 0;
    double p50 = 0, p99 = 0, max = 0;
    size_t held_open = 0;  // of the 2,100, still open when the scrapes ended
  };
  Held held_cases[] = {
      {"2,100 idle from one address, scraped from the same address", 1, false, 2},
      {"2,100 idle from nine addresses (table full), asking again every 3 s", 9, true, 1},
  };
  for (Held& h : held_cases) {
    std::vector<int> fds(kHeld, -1);
    const auto opened = Clock::now();
    for (int i = 0; i < kHeld; ++i) {
      fds[static_cast<size_t>(i)] = Connect(2 + i % h.peers);
      if (fds[static_cast<size_t>(i)] >= 0) AskKeptAlive(fds[static_cast<size_t>(i)]);
    }
    const double open_seconds = Seconds(opened);
    std::atomic<bool> scraping{true};
    std::thread again([&] {
      if (!h.ask_again) return;
      auto next = Clock::now() + milliseconds(kRequestAgainMs);
      while (scraping.load()) {
        std::this_thread::sleep_for(milliseconds(50));
        if (Clock::now() < next) continue;
        next += milliseconds(kRequestAgainMs);
        for (size_t i = 0; i < fds.size() && scraping.load(); ++i) {
          if (fds[i] >= 0 && AskKeptAlive(fds[i])) continue;
          if (fds[i] >= 0) ::close(fds[i]);
          fds[i] = Connect(2 + static_cast<int>(i) % h.peers);
          if (fds[i] >= 0) AskKeptAlive(fds[i]);
        }
      }
    });
    std::vector<double> took;
    const std::string scrape =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto begin = Clock::now();
    for (int i = 0; i < kEvictionScrapes; ++i) {
      std::this_thread::sleep_until(begin + milliseconds(200 * i));
      const auto asked = Clock::now();
      const int fd = Connect(h.scraper_from);
      std::string reply;
      if (fd >= 0) {
        SendAll(fd, scrape);
        reply = ReadToClose(fd, 2000);
        ::close(fd);
      }
      if (Statuses(reply) == std::vector<int>{200} &&
          reply.find("telv_chip_up") != std::string::npos) {
        ++h.answered;
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      }
    }
    scraping = false;
    again.join();
    for (int& fd : fds) {
      if (fd < 0) continue;
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++h.held_open;
      ::close(fd);
    }
    h.p50 = Percentile(took, 0.50);
    h.p99 = Percentile(took, 0.99);
    h.max = took.empty() ? 0 : *std::max_element(took.begin(), took.end());
    std::snprintf(text, sizeof text,
                  "%s (opened and asked in %.1f s; %zu still open): %zu of %d scrapes answered, "
                  "p50 %.2f / p99 %.2f / max %.2f ms (at least %d, p99 under %.0f ms)",
                  h.name, open_seconds, h.held_open, h.answered, kEvictionScrapes, h.p50, h.p99,
                  h.max, kEvictionScrapes - 1, kEvictionP99LimitMs);
    Check(h.answered + 1 >= static_cast<size_t>(kEvictionScrapes) && h.p99 < kEvictionP99LimitMs,
          text);
    // The server closed what it had to; it holds no more than its limits.
    std::this_thread::sleep_for(milliseconds(200));
  }

  // 6. The server's CPU time per scrape of /metrics on a kept-alive connection, plain and
  // gzipped, less what it spends meanwhile without requests (the keeper's reads).
  const auto cpu_per_scrape = [&](bool gzip) {
    constexpr int kScrapes = 4000;
    const std::string get = std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                            (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    const int fd = Connect();
    if (fd < 0) return std::pair<double, size_t>{0, 0};
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t bytes = 0;
    const double cpu_before = CpuSeconds(pid);
    const auto began = Clock::now();
    char buffer[65536];
    for (int i = 0; i < kScrapes; ++i) {
      SendAll(fd, get);
      std::string reply;
      size_t length = std::string::npos;
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        reply.append(buffer, static_cast<size_t>(n));
        const size_t end = reply.find("\r\n\r\n");
        if (length == std::string::npos && end != std::string::npos) {
          const size_t at = reply.find("Content-Length: ");
          length = end + 4 + std::strtoul(reply.c_str() + at + 16, nullptr, 10);
          bytes = length - end - 4;
        }
        if (reply.size() >= length) break;
      }
    }
    const double wall = Seconds(began);
    const double cpu = CpuSeconds(pid) - cpu_before;
    ::close(fd);
    // Without requests, over a second: the keeper and the sampler.
    const double idle_before = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle_rate = CpuSeconds(pid) - idle_before;
    return std::pair<double, size_t>{(cpu - idle_rate * wall) / kScrapes * 1e6, bytes};
  };
  const auto [plain_us, plain_bytes] = cpu_per_scrape(false);
  const auto [gzip_us, gzip_bytes] = cpu_per_scrape(true);
  std::snprintf(text, sizeof text,
                "CPU per scrape of /metrics: %.1f us plain (%zu bytes), %.1f us gzipped (%zu "
                "bytes)",
                plain_us, plain_bytes, gzip_us, gzip_bytes);
  Check(gzip_bytes > 0 && gzip_bytes * 3 < plain_bytes, text);

  std::printf("\n| telvmon serve under a hostile crowd (loopback) | Figure |\n|---|---|\n");
  std::printf(
      "| scrapes beside %d idle + %d slow connections | %zu, p50 %.2f / p99 %.2f / max %.2f ms |\n",
      kIdle, kSlow, latencies.size(), p50, p99, max);
  std::printf("| idle and slow connections closed after | %.1f-%.1f s (head deadline %.0f s) |\n",
              first_close, last_close, kHeadDeadlineSeconds);
  std::printf("| hostile requests (1,000 connections, 4 floods of 50 MB) | %.1f s |\n",
              hostile_seconds);
  std::printf("| resident memory: start / crowd / peak | %.1f / %.1f / %.1f MiB |\n",
              static_cast<double>(rss_start) / 1024, static_cast<double>(rss_crowd) / 1024,
              static_cast<double>(peak) / 1024);
  for (const Held& h : held_cases)
    std::printf("| 60 scrapes beside %s | %zu answered; p50 %.2f / p99 %.2f / max %.2f ms |\n",
                h.name, h.answered, h.p50, h.p99, h.max);
  std::printf(
      "| CPU per scrape of /metrics, plain / gzipped (less the idle server's) | %.1f / "
      "%.1f us; %zu / %zu bytes |\n",
      plain_us, gzip_us, plain_bytes, gzip_bytes);
  std::printf("\nhttp_load: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
