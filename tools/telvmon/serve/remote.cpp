#include "serve/remote.h"

#include <httplib.h>

#include "render/render.h"

namespace telvmon {

std::string DefaultServerUrl(const std::string& listen) {
  std::string host_port = listen;
  // A server that listens on every address answers on the loopback address too.
  if (host_port.rfind("0.0.0.0:", 0) == 0) host_port = "127.0.0.1" + host_port.substr(7);
  if (host_port.rfind("[::]:", 0) == 0) host_port = "[::1]" + host_port.substr(4);
  return "http://" + host_port;
}

bool FetchSnapshot(const std::string& url, Snapshot* snapshot, std::string* error) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The address of either page of the server stands for the server.
  for (const std::string page : {"/metrics", "/json"})
    if (base.size() > page.size() && base.compare(base.size() - page.size(), page.size(), page) == 0)
      base.resize(base.size() - page.size());
  if (base.find("://") == std::string::npos) base = "http://" + base;
  if (base.rfind("http://", 0) != 0) {
    *error = url + ": only http:// URLs are served by telvmon";
    return false;
  }
  httplib::Client client(base);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  client.set_write_timeout(2, 0);
  const httplib::Result result = client.Get("/json");
  if (!result) {
    *error =
        "no telvmon serve answers at " + base + " (" + httplib::to_string(result.error()) + ")";
    return false;
  }
  if (result->status != 200) {
    *error = base + "/json answered " + std::to_string(result->status);
    return false;
  }
  std::string why;
  if (!ParseJson(result->body, snapshot, &why)) {
    *error = base + "/json is not a telvmon reading: " + why;
    return false;
  }
  snapshot->adapter += " via " + base;
  return true;
}

}  // namespace telvmon
