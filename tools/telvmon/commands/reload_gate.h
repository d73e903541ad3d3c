// When serve reloads its configuration file. SIGHUPs are coalesced (at most one reload a second,
// a burst ends in one reload); the file is taken only once it is stable (the same content on two
// reads 200 ms apart, so an editor's half-written save is not applied); a file whose content is
// the one last applied is not applied again (a reload costs the bus nothing then).
#pragma once

#include <cstdint>
#include <string>

namespace telvmon {

inline constexpr int64_t kReloadSpacingMs = 1000;
inline constexpr int64_t kReloadStableMs = 200;

class ReloadGate {
 public:
  enum class Verdict : uint8_t { kWait, kUnchanged, kApply };
  // `applied` is the content in force (the file as read at the start).
  ReloadGate(std::string path, int64_t now_ms);

  // Called on each poll with whether a SIGHUP came since the last. kApply with the stable content
  // in `text` (`readable` false when the file cannot be read or is missing: the caller loads it
  // and reports); kUnchanged once per due reload of an unchanged file.
  Verdict Poll(bool requested, int64_t now_ms, std::string* text, bool* readable);

 private:
  // The file's content, or a mark for a file that is missing or cannot be read.
  std::string Sample(bool* readable) const;

  std::string path_;
  std::string applied_;
  bool pending_ = false;
  int64_t last_reload_ms_ = 0;
  bool sampled_ = false;
  std::string sample_;
  int64_t sample_ms_ = 0;
};

}  // namespace telvmon
