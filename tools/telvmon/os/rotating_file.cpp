/*
 * Appends timestamped lines to a file and rotates it by size. Write opens the file lazily, rotates
 * when the next line would overflow a non-empty file, then writes and flushes each line. size_ is
 * seeded from the file's size on each Open and counted up per line, so no stat is needed per
 * write.
 */
#include "os/rotating_file.h"

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

namespace telvmon {
namespace {

// FileLine indexes this by the LogLevel's numeric value.
constexpr const char* kLevelWords[] = {"info", "warning", "error"};

}  // namespace

RotatingFile::RotatingFile(std::filesystem::path path, uint64_t max_bytes, uint32_t keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {}

RotatingFile::~RotatingFile() {
  if (file_ != nullptr) std::fclose(file_);
}

std::filesystem::path RotatingFile::Older(uint32_t n) const {
  std::filesystem::path older = path_;
  older += "." + std::to_string(n);
  return older;
}

bool RotatingFile::Open() {
  std::error_code ignored;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ignored);
  file_ = std::fopen(path_.string().c_str(), "ab");
  if (file_ == nullptr) {
    error_ = path_.string() + ": cannot be opened (errno " + std::to_string(errno) + ")";
    return false;
  }
  std::error_code code;
  const uintmax_t size = std::filesystem::file_size(path_, code);
  // A failed size query counts as empty, so no rotation happens before the next line.
  size_ = code ? 0 : static_cast<uint64_t>(size);
  return true;
}

// The file is closed before it is renamed: Windows renames no file that is open.
void RotatingFile::Rotate() {
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ignored;
  // With keep 0 no older file is kept: the full file is deleted and Open starts a new one.
  if (keep_ == 0) {
    std::filesystem::remove(path_, ignored);
    return;
  }
  std::filesystem::remove(Older(keep_), ignored);
  // Runs from the highest number down so no rename overwrites an unmoved file: keep 3 moves .2 to
  // .3, then .1 to .2. With keep 1 the loop is skipped.
  for (uint32_t n = keep_ - 1; n >= 1; --n)
    std::filesystem::rename(Older(n), Older(n + 1), ignored);
  std::filesystem::rename(path_, Older(1), ignored);
}

bool RotatingFile::Write(const std::string& line) {
  if (file_ == nullptr && !Open()) return false;
  const uint64_t bytes = line.size() + 1;
  // The size_ > 0 test lets an oversized line into an empty file instead of rotating on every
  // call. For example, with max 100 and size 90, a 10-character line (11 bytes) rotates.
  if (size_ > 0 && size_ + bytes > max_bytes_) {
    Rotate();
    if (!Open()) return false;
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() ||
      std::fputc('\n', file_) == EOF || std::fflush(file_) != 0) {
    error_ = path_.string() + ": cannot be written (errno " + std::to_string(errno) + ")";
    // Closing here makes the next Write reopen and re-read the size.
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  size_ += bytes;
  return true;
}

std::string FileLine(LogLevel level, const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(stamp) + " " + kLevelWords[static_cast<uint8_t>(level)] + " " + line;
}

LogSink RotatingFileSink(std::shared_ptr<RotatingFile> file) {
  return [file = std::move(file)](LogLevel level, const std::string& line) {
    // Write's result is dropped; error() keeps the reason.
    file->Write(FileLine(level, line));
  };
}

}  // namespace telvmon
