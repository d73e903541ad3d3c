/*
 * Shared path and size checks for reading a configuration file. The size check runs on the file's
 * size before a read and again on the accumulated text after each chunk.
 */
#include "os/config_file.h"

namespace telvmon {

bool CheckConfigPath(const std::string& path, std::string* error) {
  if (!path.empty()) return true;
  *error = "an empty path names no configuration file";
  return false;
}

bool CheckConfigSize(const std::string& path, uint64_t size, uint64_t max_bytes,
                     std::string* error) {
  if (size <= max_bytes) return true;
  *error = path + ": larger than " + std::to_string(max_bytes / 1024) + " KiB, not read";
  return false;
}

bool AppendConfigText(const std::string& path, const char* data, size_t size, uint64_t max_bytes,
                      std::string* text, std::string* error) {
  if (!CheckConfigSize(path, text->size() + size, max_bytes, error)) return false;
  text->append(data, size);
  return true;
}

}  // namespace telvmon
