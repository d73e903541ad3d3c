// The sixteen functions of telv.h, defined in telvmon.exe as forwarders to the DLL chosen at
// start-up (see telv_loader.h). The DLL is loaded by its full path in the program's folder, never
// through the search path.
#include <windows.h>

#include <cstdio>
#include <string>

#include "os/telv_loader.h"
#include "telv.h"

namespace {

/* clang-format off */
#define TELV_EXPORTS(X)                                                                            \
  X(TelvInit) X(TelvDeInit) X(TelvTempGet) X(TelvTempLimitGet) X(TelvTempLimitSet) X(TelvVoltGet) \
  X(TelvVoltLimitGet) X(TelvVoltLimitSet) X(TelvFanCountGet) X(TelvFanDivisorGet)                \
  X(TelvFanDivisorSet) X(TelvFanLimitGet) X(TelvFanLimitSet) X(TelvStatusGet) X(TelvVidGet)      \
  X(TelvDacSet)
/* clang-format on */

struct Bound {
#define TELV_MEMBER(name) decltype(&::name) name = nullptr;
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
#define TELV_RESOLVE(name)                                     \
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

// The forwarders: the same declarations as the library's exports.
extern "C" {
uint32_t TELV_CALL TelvInit(uint32_t a) { return bound.TelvInit(a); }
uint32_t TELV_CALL TelvDeInit(uint32_t a) { return bound.TelvDeInit(a); }
uint32_t TELV_CALL TelvTempGet(uint32_t a, uint8_t* t) { return bound.TelvTempGet(a, t); }
uint32_t TELV_CALL TelvTempLimitGet(uint32_t a, uint32_t s, uint8_t* l) {
  return bound.TelvTempLimitGet(a, s, l);
}
uint32_t TELV_CALL TelvTempLimitSet(uint32_t a, uint32_t s, uint32_t v) {
  return bound.TelvTempLimitSet(a, s, v);
}
uint32_t TELV_CALL TelvVoltGet(uint32_t a, uint32_t c, uint8_t* r) {
  return bound.TelvVoltGet(a, c, r);
}
uint32_t TELV_CALL TelvVoltLimitGet(uint32_t a, uint32_t c, uint32_t s, uint8_t* l) {
  return bound.TelvVoltLimitGet(a, c, s, l);
}
uint32_t TELV_CALL TelvVoltLimitSet(uint32_t a, uint32_t c, uint32_t s, uint32_t v) {
  return bound.TelvVoltLimitSet(a, c, s, v);
}
uint32_t TELV_CALL TelvFanCountGet(uint32_t a, uint32_t f, uint8_t* c) {
  return bound.TelvFanCountGet(a, f, c);
}
uint32_t TELV_CALL TelvFanDivisorGet(uint32_t a, uint32_t f, uint8_t* d) {
  return bound.TelvFanDivisorGet(a, f, d);
}
uint32_t TELV_CALL TelvFanDivisorSet(uint32_t a, uint32_t f, uint32_t d) {
  return bound.TelvFanDivisorSet(a, f, d);
}
uint32_t TELV_CALL TelvFanLimitGet(uint32_t a, uint32_t f, uint8_t* l) {
  return bound.TelvFanLimitGet(a, f, l);
}
uint32_t TELV_CALL TelvFanLimitSet(uint32_t a, uint32_t f, uint32_t v) {
  return bound.TelvFanLimitSet(a, f, v);
}
uint32_t TELV_CALL TelvStatusGet(uint32_t a, uint8_t* s1, uint8_t* s2) {
  return bound.TelvStatusGet(a, s1, s2);
}
uint32_t TELV_CALL TelvVidGet(uint32_t a, uint8_t* v) { return bound.TelvVidGet(a, v); }
uint32_t TELV_CALL TelvDacSet(uint32_t a, uint32_t v) { return bound.TelvDacSet(a, v); }
}
