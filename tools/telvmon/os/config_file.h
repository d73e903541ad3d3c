// The checks of ReadConfigFile (system.h) that are the same on every platform: the path, the
// size before the read and the size as it is read. system_posix.cpp and system_windows.cpp open
// and read the file between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace telvmon {

// False with a message for an empty path, which names no configuration file.
bool CheckConfigPath(const std::string& path, std::string* error);

// False with a message when a file of `size` bytes is larger than `max_bytes`.
bool CheckConfigSize(const std::string& path, uint64_t size, uint64_t max_bytes,
                     std::string* error);

// Appends `size` bytes read to `text`; false with a message when the file has grown past
// `max_bytes` since its size was checked.
bool AppendConfigText(const std::string& path, const char* data, size_t size, uint64_t max_bytes,
                      std::string* text, std::string* error);

}  // namespace telvmon
