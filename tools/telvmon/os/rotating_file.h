// A log file rotated by size, the service's log where the system's event log cannot be used:
// lines are appended to `path`; when a line would take the file past `max_bytes`, the file
// becomes `path`.1 (the older ones .2, .3, ...; the one beyond `keep` is removed) and a new file
// is started. Each line carries its UTC time and its severity. Used from one thread at a time
// (the log's thread): it has no lock of its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "os/async_log.h"

namespace telvmon {

class RotatingFile {
 public:
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{1024} * 1024;
  static constexpr uint32_t kDefaultKeep = 3;

  RotatingFile(std::filesystem::path path, uint64_t max_bytes, uint32_t keep);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `line` and a newline, rotating first when the file holds something and the line
  // would not fit. Opens the file (and its folder) on first use. False when it cannot be written;
  // the next call tries again.
  bool Write(const std::string& line);
  // The reason of the last failure.
  const std::string& error() const { return error_; }

  // The name of the `n`th older file: `path`.n.
  std::filesystem::path Older(uint32_t n) const;

 private:
  bool Open();
  void Rotate();

  std::filesystem::path path_;
  uint64_t max_bytes_;
  uint32_t keep_;
  FILE* file_ = nullptr;
  uint64_t size_ = 0;
  std::string error_;
};

// The line as the file keeps it: "2026-12-17T12:58:59Z warning <line>".
std::string FileLine(LogLevel level, const std::string& line);

// A sink into `file` (shared: the sink is copied, the file is one).
LogSink RotatingFileSink(std::shared_ptr<RotatingFile> file);

}  // namespace telvmon
