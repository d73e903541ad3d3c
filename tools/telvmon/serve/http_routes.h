// What the server answers to a request that was read whole and passed the framing checks: the
// paths, the methods and the content types. Knows nothing of sockets; the body comes from the
// snapshot it is given and nothing else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chips/snapshot.h"
#include "render/render.h"

namespace telvmon {

struct HttpAnswer {
  int status = 200;
  const char* content_type = "text/plain; charset=utf-8";
  std::string body;
  const char* allow = nullptr;  // the Allow header of a 405
  bool compressible = false;    // a page that is sent gzipped to a client that accepts it
};

// `method` as sent; `known_method`: a method of HTTP itself (another is not implemented: 501);
// `target` the request target with its query, in origin form (/metrics) or absolute form
// (http://host/metrics); `accept` the Accept header. `snapshots` gives the latest snapshot; it
// is asked only for /metrics and /json. `server`: what /metrics adds of the server's own.
HttpAnswer Route(std::string_view method, bool known_method, std::string_view target,
                 std::string_view accept,
                 const std::function<std::shared_ptr<const Snapshot>()>& snapshots,
                 const ServerMetrics& server);

// The path of a request target: the query cut off, and the scheme and host of the absolute form
// ("http://host:9781/metrics?x" is "/metrics"; "http://host" is "/").
std::string_view TargetPath(std::string_view target);

// The plain-text answer of a refused request.
HttpAnswer Refusal(int status, const char* why);

}  // namespace telvmon
