#include "commands/reload_gate.h"

#include "config/config.h"
#include "os/system.h"

namespace telvmon {

ReloadGate::ReloadGate(std::string path, int64_t now_ms)
    : path_(std::move(path)), last_reload_ms_(now_ms - kReloadSpacingMs) {
  bool readable = false;
  applied_ = Sample(&readable);
}

std::string ReloadGate::Sample(bool* readable) const {
  std::string text;
  std::string error;
  bool missing = false;
  *readable = ReadConfigFile(path_, kMaxConfigBytes, &text, &missing, &error);
  if (*readable) return text;
  // Not a file's content: no text starts with a NUL byte.
  return std::string(1, '\0') + (missing ? "missing" : "unreadable: " + error);
}

ReloadGate::Verdict ReloadGate::Poll(bool requested, int64_t now_ms, std::string* text,
                                     bool* readable) {
  if (requested) pending_ = true;
  if (!pending_ || now_ms - last_reload_ms_ < kReloadSpacingMs) return Verdict::kWait;
  const std::string now_text = Sample(readable);
  if (!sampled_ || now_text != sample_) {
    // The first read, or the file changed since the last: read again in a while.
    sampled_ = true;
    sample_ = now_text;
    sample_ms_ = now_ms;
    return Verdict::kWait;
  }
  if (now_ms - sample_ms_ < kReloadStableMs) return Verdict::kWait;
  pending_ = false;
  sampled_ = false;
  last_reload_ms_ = now_ms;
  if (now_text == applied_) return Verdict::kUnchanged;
  // A file that fails to load is no content in force: the next reload tries it again.
  applied_ = *readable ? now_text : std::string();
  *text = now_text;
  return Verdict::kApply;
}

}  // namespace telvmon
