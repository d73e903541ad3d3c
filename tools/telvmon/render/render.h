// A snapshot in each of telvmon's formats: one renderer per format.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "chips/snapshot.h"

namespace telvmon {

// Every chip like a hardware-sensors listing; `raw` adds the register bytes.
void RenderText(const Snapshot& snapshot, bool raw, std::string* out);

// One compact table, a column per chip, that fits an 80x24 terminal; for --watch. The first line
// holds the time of the reading.
void RenderTable(const Snapshot& snapshot, std::string* out);

// One JSON object on one line: the time, the adapter, and the chips (or the open failure).
void RenderJson(const Snapshot& snapshot, std::string* out);
// A run that had no readings to show, as JSON: {"ok": false, "error": MESSAGE}.
void RenderJsonError(const std::string& message, std::string* out);
// Reads back what RenderJson wrote (what `telvmon serve` sends on /json).
bool ParseJson(const std::string& text, Snapshot* snapshot, std::string* error);

// What a server adds to the metrics of a snapshot.
struct ServerMetrics {
  int64_t now_ms = 0;  // the time of the request; each chip's reading age is counted to it
  // telv_http_connections_refused_total: a count for each reason.
  std::vector<std::pair<const char*, uint64_t>> connections_refused;
};

// The Prometheus text exposition format, or OpenMetrics text when `openmetrics`. Without
// `server`, the reading ages are counted to the snapshot's own time.
void RenderMetrics(const Snapshot& snapshot, bool openmetrics, std::string* out,
                   const ServerMetrics* server = nullptr);

// "2026-12-15T07:01:02.123Z": the time of a snapshot in UTC, as JSON carries it.
std::string IsoTimeText(int64_t time_ms);

}  // namespace telvmon
