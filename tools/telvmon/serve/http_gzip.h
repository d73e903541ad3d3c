// gzip for the answers of /metrics and /json: a scraper that accepts it gets about a sixth of
// the bytes. zlib at its fastest level, one compressor per thread kept between answers (its
// state is allocated once, not per answer).
#pragma once

#include <string>
#include <string_view>

namespace telvmon {

// True when an Accept-Encoding header value accepts gzip: the coding `gzip` (or `x-gzip`, or
// `*`) listed without q=0. Case does not matter.
bool AcceptsGzip(std::string_view accept_encoding);

// `in` as one gzip member in `*out`. False (and `*out` unspecified) when zlib fails.
bool Gzip(std::string_view in, std::string* out);

}  // namespace telvmon
