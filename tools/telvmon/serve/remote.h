// Readings from a running `telvmon serve`: its /json, read back into a snapshot.
#pragma once

#include <string>

#include "chips/snapshot.h"

namespace telvmon {

// The server that `telvmon serve` runs by default, where a monitor looks when the adapter is
// held.
std::string DefaultServerUrl(const std::string& listen);

// GET URL/json within a few seconds. On failure `error` says what went wrong.
bool FetchSnapshot(const std::string& url, Snapshot* snapshot, std::string* error);

}  // namespace telvmon
