// Windows: telvmon.exe has no HTTP side. `serve` and `--from` are built on cpp-httplib, which needs
// C++ threads, and the Windows build's runtime (mingw-w64's win32 thread model, which keeps the
// programs free of libwinpthread) has none. Both say so and end with exit status 1.
#include <cstdio>
#include <string>

#include "serve/remote.h"
#include "serve/serve.h"

namespace telvmon {

namespace {
constexpr char kUnavailable[] = "not available in the Windows build (no HTTP support)";
}  // namespace

std::string DefaultServerUrl(const std::string& listen) { return "http://" + listen; }

bool FetchSnapshot(const std::string& url, Snapshot* /*snapshot*/, std::string* error) {
  *error = "reading from " + url + " is " + kUnavailable;
  return false;
}

int RunServe(const Options& /*options*/, const Config& /*config*/, FILE* /*out*/, FILE* err) {
  std::fprintf(err, "telvmon serve: %s\n", kUnavailable);
  return 1;
}

}  // namespace telvmon
