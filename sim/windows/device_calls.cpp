// The device calls of telv_sim.dll over the built-in simulated chips. Each open hands out an event
// handle of the system as its token, so the token is unique among all handles of the process and
// can be told apart from the library's thread and event handles.
//
// This file is not compiled with sim/windows/device_calls.h forced in: the calls below are the
// system's own.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bus/smbus.h"
#include "sim/builtin_chips.h"
#include "sim/windows/device_calls.h"

namespace telv::sim {
namespace {

class OpenTokens {
 public:
  void Add(HANDLE token) {
    AcquireSRWLockExclusive(&lock_);
    tokens_.push_back(token);
    ReleaseSRWLockExclusive(&lock_);
  }
  bool Contains(HANDLE token) {
    AcquireSRWLockShared(&lock_);
    const bool found = std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
    ReleaseSRWLockShared(&lock_);
    return found;
  }
  bool Remove(HANDLE token) {
    AcquireSRWLockExclusive(&lock_);
    const auto it = std::find(tokens_.begin(), tokens_.end(), token);
    const bool found = it != tokens_.end();
    if (found) tokens_.erase(it);
    ReleaseSRWLockExclusive(&lock_);
    return found;
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<HANDLE> tokens_;
};

OpenTokens& Tokens() {
  static OpenTokens tokens;
  return tokens;
}

}  // namespace

HANDLE WINAPI SimCreateFileA(LPCSTR name, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES /*security*/, DWORD disposition, DWORD /*flags*/,
                             HANDLE /*template_file*/) {
  if (name == nullptr || disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (std::strcmp(name, kSmbDevicePath) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const auto host = BuiltInChips();
  if (const uint32_t error = host->Open(access, share); error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE token = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (token == nullptr) {
    const DWORD error = GetLastError();
    host->Close();
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  Tokens().Add(token);
  return token;
}

BOOL WINAPI SimDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD in_len, LPVOID out,
                               DWORD out_len, LPDWORD returned, LPOVERLAPPED /*overlapped*/) {
  if (!Tokens().Contains(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint32_t count = 0;
  const bool ok = BuiltInChips()->Control(code, in, in_len, out, out_len, &count);
  if (returned != nullptr) *returned = count;
  if (!ok) SetLastError(ERROR_IO_DEVICE);
  return ok ? TRUE : FALSE;
}

BOOL WINAPI SimCloseHandle(HANDLE handle) {
  if (!Tokens().Remove(handle)) return CloseHandle(handle);
  const bool closed = BuiltInChips()->Close();
  CloseHandle(handle);
  if (!closed) {
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace telv::sim
