// What the server answers to a request that was read whole and passed the framing checks: the
// paths, the methods and the content types. Knows nothing of sockets; the body comes from the
// snapshot it is given and nothing else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chips/snapshot.h"

namespace telvmon {

struct HttpAnswer {
  int status = 200;
  const char* content_type = "text/plain; charset=utf-8";
  std::string body;
  const char* allow = nullptr;  // the Allow header of a 405
};

// `method` as sent; `known_method`: a method of HTTP itself (a stranger is a malformed request);
// `target` the request target with its query; `accept` the Accept header. `snapshots` gives the
// latest snapshot; it is asked only for /metrics and /json.
HttpAnswer Route(std::string_view method, bool known_method, std::string_view target,
                 std::string_view accept,
                 const std::function<std::shared_ptr<const Snapshot>()>& snapshots);

// The plain-text answer of a refused request.
HttpAnswer Refusal(int status, const char* why);

}  // namespace telvmon
