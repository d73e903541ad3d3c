/*
 * Decides from an Accept-Encoding header whether a client takes gzip, and compresses a whole
 * answer in one call. AcceptsGzip splits the header at commas and each item at its first
 * semicolon, compares the coding without regard to case, and lets ZeroQuality check the parameters
 * for q=0. Gzip reuses a per-thread Deflater, resets it before each answer, and sizes the output
 * to deflateBound so that one Z_FINISH pass completes the stream.
 */
#include "serve/http_gzip.h"

#include <zlib.h>

#include <cctype>
#include <memory>

namespace telvmon {
namespace {

constexpr int kLevel = Z_BEST_SPEED;  // the metrics text repeats itself: level 1 is near 6's size
// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of zlib's own.
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip header and trailer
constexpr int kMemLevel = 8;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// q=0 (or 0.0, 0.000): the coding is refused.
bool ZeroQuality(std::string_view parameters) {
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    const std::string_view parameter = Trim(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view{} : parameters.substr(semicolon + 1);
    // Parameters other than q are skipped.
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=')
      continue;
    // A q value made only of zeros and dots counts as zero, so "0.000" refuses the coding while
    // "0.5" or "1" accepts it.
    for (const char c : parameter.substr(2))
      if (c != '0' && c != '.') return false;
    return true;
  }
  return false;
}

struct Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() {
    ready = deflateInit2(&stream, kLevel, Z_DEFLATED, kGzipWindow, kMemLevel, Z_DEFAULT_STRATEGY) ==
            Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    const std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const size_t semicolon = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semicolon));
    if (!SameWord(coding, "gzip") && !SameWord(coding, "x-gzip") && coding != "*") continue;
    // An item without parameters accepts the coding outright.
    if (semicolon == std::string_view::npos || !ZeroQuality(item.substr(semicolon + 1)))
      return true;
  }
  return false;
}

bool Gzip(std::string_view in, std::string* out) {
  // Each thread gets its own stream, initialized on its first call. If initialization failed,
  // every later call on that thread returns false.
  thread_local Deflater deflater;
  if (!deflater.ready || deflateReset(&deflater.stream) != Z_OK) return false;
  z_stream& z = deflater.stream;
  // deflateBound is the worst-case output size, so a single deflate call with Z_FINISH can finish.
  // Without that room it would stop short of Z_STREAM_END, and the call would fail.
  out->resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return false;
  // The output is shrunk to the bytes actually written.
  out->resize(z.total_out);
  return true;
}

}  // namespace telvmon
