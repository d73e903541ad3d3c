/*
 * Maps a request that has already been read to an HttpAnswer. It first checks that the method is
 * known, then reduces the target to its path and matches it exactly against three fixed paths,
 * then requires GET or HEAD. Only then does it build the index page, the JSON or the metrics.
 * Because of this order, an unknown method gives 501 before any 404, and an unknown path gives 404
 * before any 405. The snapshot is fetched only after these checks, and a missing snapshot gives
 * 503.
 */
#include "serve/http_routes.h"

#include "render/render.h"

namespace telvmon {
namespace {

constexpr char kPrometheusType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kOpenMetricsType[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";

constexpr char kIndex[] =
    "<html><head><title>telvmon</title></head><body><h1>telvmon serve</h1>"
    "<p><a href=\"/metrics\">/metrics</a>: the readings for Prometheus</p>"
    "<p><a href=\"/json\">/json</a>: the same reading as <code>telvmon --json</code></p>"
    "</body></html>\n";

enum class Page { kIndex, kMetrics, kJson };
struct Path {
  std::string_view path;
  Page page;
};
constexpr Path kPaths[] = {
    {"/", Page::kIndex}, {"/metrics", Page::kMetrics}, {"/json", Page::kJson}};

}  // namespace

HttpAnswer Refusal(int status, const char* why) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = std::string(why) + "\n";
  return answer;
}

std::string_view TargetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  // The absolute form, which a server must accept: scheme "://" authority, then the path.
  const size_t scheme_end = target.find("://");
  // Requiring a first character other than '/' leaves an origin-form path containing "://"
  // untouched.
  if (scheme_end != std::string_view::npos && scheme_end > 0 && target[0] != '/') {
    const size_t path = target.find('/', scheme_end + 3);
    return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  return target;
}

HttpAnswer Route(std::string_view method, bool known_method, std::string_view target,
                 std::string_view accept,
                 const std::function<std::shared_ptr<const Snapshot>()>& snapshots,
                 const ServerMetrics& server) {
  if (!known_method) return Refusal(501, "method not implemented; only GET and HEAD");
  const std::string_view path = TargetPath(target);
  const Path* found = nullptr;
  // The match is exact and case-sensitive, so "/metrics/" and "/Metrics" get 404.
  for (const Path& known : kPaths)
    if (path == known.path) found = &known;
  if (found == nullptr) return Refusal(404, "not found; try /metrics or /json");
  if (method != "GET" && method != "HEAD") {
    HttpAnswer answer = Refusal(405, "only GET and HEAD");
    answer.allow = "GET, HEAD";
    return answer;
  }
  HttpAnswer answer;
  if (found->page == Page::kIndex) {
    answer.content_type = "text/html; charset=utf-8";
    answer.body = kIndex;
    return answer;
  }
  // The latest published snapshot, taken only for a page that shows it.
  const std::shared_ptr<const Snapshot> snapshot = snapshots();
  if (!snapshot) return Refusal(503, "no reading yet");
  if (found->page == Page::kJson) {
    answer.content_type = "application/json";
    answer.compressible = true;
    RenderJson(*snapshot, &answer.body);
    return answer;
  }
  // A scraper that lists OpenMetrics among the types it accepts gets it.
  const bool openmetrics = accept.find("application/openmetrics-text") != std::string_view::npos;
  answer.content_type = openmetrics ? kOpenMetricsType : kPrometheusType;
  answer.compressible = true;
  RenderMetrics(*snapshot, openmetrics, &answer.body, &server);
  return answer;
}

}  // namespace telvmon
