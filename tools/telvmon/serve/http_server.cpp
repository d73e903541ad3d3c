#include "serve/http_server.h"

#include <httplib.h>

#include <cstdlib>

#include "cli/numbers.h"
#include "render/render.h"

namespace telvmon {
namespace {

constexpr const char* kPaths[] = {"/", "/metrics", "/json"};

constexpr char kPrometheusType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kOpenMetricsType[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";

constexpr char kIndex[] =
    "<html><head><title>telvmon</title></head><body><h1>telvmon serve</h1>"
    "<p><a href=\"/metrics\">/metrics</a>: the readings for Prometheus</p>"
    "<p><a href=\"/json\">/json</a>: the same reading as <code>telvmon --json</code></p>"
    "</body></html>\n";

bool KnownPath(const std::string& path) {
  for (const char* known : kPaths)
    if (path == known) return true;
  return false;
}

// A scraper that lists OpenMetrics among the types it accepts gets it.
bool WantsOpenMetrics(const httplib::Request& request) {
  return request.get_header_value("Accept").find("application/openmetrics-text") !=
         std::string::npos;
}

}  // namespace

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

HttpServer::HttpServer(SnapshotFn snapshots)
    : snapshots_(std::move(snapshots)), server_(std::make_unique<httplib::Server>()) {
  httplib::Server& server = *server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_read_timeout(kServerTimeoutSeconds, 0);
  server.set_write_timeout(kServerTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kServerTimeoutSeconds);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_payload_max_length(kMaxBodyBytes);
  // Headers and body go out in two writes; without this the body waits for the client's
  // delayed acknowledgement (about 40 ms).
  server.set_tcp_nodelay(true);

  // Unknown paths and methods are answered before any handler runs.
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        requests_.fetch_add(1);
        if (!KnownPath(request.path)) {
          response.status = 404;
          response.set_content("not found; try /metrics or /json\n", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") {
          response.status = 405;
          response.set_header("Allow", "GET, HEAD");
          response.set_content("only GET and HEAD\n", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kIndex, "text/html; charset=utf-8");
  });
  server.Get("/metrics", [this](const httplib::Request& request, httplib::Response& response) {
    const bool openmetrics = WantsOpenMetrics(request);
    std::string body;
    RenderMetrics(*snapshots_(), openmetrics, &body);
    response.set_content(body, openmetrics ? kOpenMetricsType : kPrometheusType);
  });
  server.Get("/json", [this](const httplib::Request&, httplib::Response& response) {
    std::string body;
    RenderJson(*snapshots_(), &body);
    response.set_content(body, "application/json");
  });
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Bind(const std::string& listen, std::string* error) {
  std::string host;
  int port = 0;
  if (!SplitListen(listen, &host, &port)) {
    *error = "--listen: '" + listen + "' is not ADDRESS:PORT, such as 127.0.0.1:9781";
    return false;
  }
  port_ = port == 0 ? server_->bind_to_any_port(host.c_str()) : port;
  if (port_ < 0 || (port != 0 && !server_->bind_to_port(host.c_str(), port))) {
    *error = "cannot listen on " + listen + " (address in use, or not an address of this machine)";
    return false;
  }
  return true;
}

void HttpServer::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace telvmon
