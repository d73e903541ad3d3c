// Where a configuration value is, as messages about it begin: "/etc/telv/telvmon.toml:7: ".
#pragma once

#include <toml++/toml.h>

#include <string>

namespace telvmon {

inline std::string Where(const std::string& path, const toml::source_region& source) {
  return path + ":" + std::to_string(source.begin.line) + ": ";
}

}  // namespace telvmon
