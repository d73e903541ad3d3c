// telv_sim.dll: the three calls through which the library reaches the SMBus host driver, served by
// the built-in simulated chips (sim/windows/device_redirect.h puts them in the library's way).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace telv::sim {

// CreateFileA: "\\.\SMB0" opens the built-in chips; every other name fails with
// ERROR_FILE_NOT_FOUND, so that no real device is ever opened.
HANDLE WINAPI SimCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE template_file);
// DeviceIoControl: served by the built-in chips on a handle SimCreateFileA gave and that is still
// open; refused with ERROR_INVALID_HANDLE on any other handle.
BOOL WINAPI SimDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD in_len, LPVOID out,
                               DWORD out_len, LPDWORD returned, LPOVERLAPPED overlapped);
// CloseHandle: closes a handle of the built-in chips; any other handle (threads, events) goes to
// the system's CloseHandle.
BOOL WINAPI SimCloseHandle(HANDLE handle);

}  // namespace telv::sim
