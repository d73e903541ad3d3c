// The sixteen functions of telv.h, defined in telvmon.exe as forwarders to the DLL chosen at
// start-up (see telv_loader.h). The DLL is loaded by its full path in the program's folder, never
// through the search path.
#include <windows.h>

#include <cstdio>
#include <string>

#include "os/telv_loader.h"
#include "telv.h"

namespace {

// TELV_EXPORTS(X): the sixteen exports, made by cmake/exports.cmake from its list into the build
// folder (hence the angle brackets: it is no file of the source tree).
#include <telv_exports.inc>

struct Bound {
#define TELV_MEMBER(name, parameters, arguments) decltype(&::name) name = nullptr;
  TELV_EXPORTS(TELV_MEMBER)
#undef TELV_MEMBER
};
Bound bound;

std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  std::string folder(path, length);
  const size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
}

}  // namespace

namespace telvmon {

bool LoadTelvLibrary(const char* file, std::string* error) {
  const std::string path = ProgramFolder() + file;
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    char text[160];
    std::snprintf(text, sizeof text, "cannot load %s beside telvmon.exe (system error %lu)", file,
                  GetLastError());
    *error = text;
    return false;
  }
  Bound loaded;
  bool all = true;
#define TELV_RESOLVE(name, parameters, arguments)              \
  loaded.name = reinterpret_cast<decltype(loaded.name)>(       \
      reinterpret_cast<void*>(GetProcAddress(module, #name))); \
  all = all && loaded.name != nullptr;
  TELV_EXPORTS(TELV_RESOLVE)
#undef TELV_RESOLVE
  if (!all) {
    *error = std::string(file) + " does not export the sixteen functions of telv.h";
    FreeLibrary(module);
    return false;
  }
  bound = loaded;
  return true;
}

}  // namespace telvmon

// The forwarders: definitions of the functions telv.h declares, so the compiler holds the list to
// the header.
#define TELV_FORWARDER(name, parameters, arguments) \
  uint32_t TELV_CALL name parameters { return bound.name arguments; }
extern "C" {
TELV_EXPORTS(TELV_FORWARDER)
}
#undef TELV_FORWARDER
