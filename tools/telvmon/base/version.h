// The version telvmon reports: the project's, from the build.
#pragma once

#ifndef TELV_VERSION
#define TELV_VERSION "unknown"
#endif

namespace telvmon {
inline constexpr char kVersion[] = TELV_VERSION;
}
