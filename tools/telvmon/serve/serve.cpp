#include "serve/serve.h"

#include <mutex>

#include "chips/chip_session.h"
#include "commands/monitor.h"
#include "platform/system.h"
#include "serve/http_server.h"
#include "serve/snapshot_cache.h"

namespace telvmon {
namespace {

constexpr uint32_t kPollMs = 100;

void ReportProblems(const ChipSession& session, FILE* err) {
  for (const std::string& problem : session.problems())
    std::fprintf(err, "telvmon serve: %s\n", problem.c_str());
  std::fflush(err);
}

}  // namespace

int RunServe(const Options& options, const Config& config, FILE* out, FILE* err) {
  // The library is called from the snapshot reader and the reload only, one at a time.
  std::mutex chips_mu;
  ChipSession session(ChosenChips(options, config), options.simulate, config);
  if (session.open_error() != 0) {
    std::fprintf(err, "telvmon serve: %s\n",
                 DeviceErrorText(session.open_error(), options.simulate).c_str());
    return 1;
  }
  session.set_retry_ms(kRetryInitMs);
  ReportProblems(session, err);
  // The first snapshot waits for the sampler's first pass, as the monitor's first reading does,
  // so that no scrape ever sees the empty cache's zeros.
  if (!WaitReal(kFirstSampleMs)) return 0;

  SnapshotCache cache(
      [&] {
        std::lock_guard<std::mutex> lock(chips_mu);
        return session.Read();
      },
      kSnapshotPeriodMs);
  cache.Start();
  HttpServer server([&] { return cache.Get(); });
  const std::string listen =
      options.listen != kDefaultListen || config.listen.empty() ? options.listen : config.listen;
  std::string error;
  if (!server.Bind(listen, &error)) {
    std::fprintf(err, "telvmon serve: %s\n", error.c_str());
    return 1;
  }
  server.Start();
  std::fprintf(out, "telvmon serve: listening on %s (port %d), GET /metrics and /json\n",
               listen.c_str(), server.port());
  std::fflush(out);

  while (WaitReal(kPollMs)) {
    if (!TakeReloadRequest()) continue;
    Config fresh;
    if (!LoadConfig(config.path, false, &fresh, &error)) {
      std::fprintf(err, "telvmon serve: reload refused, keeping the settings in force: %s\n",
                   error.c_str());
      std::fflush(err);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(chips_mu);
      session.Apply(fresh);
    }
    cache.Invalidate();
    std::fprintf(out, "telvmon serve: configuration %s applied\n", config.path.c_str());
    std::fflush(out);
    ReportProblems(session, err);
  }
  server.Stop();
  cache.Stop();
  std::fprintf(out, "telvmon serve: stopped after %llu requests\n",
               static_cast<unsigned long long>(server.requests()));
  return 0;
}

}  // namespace telvmon
