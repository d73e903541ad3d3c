// Windows kernel services, as the library uses them, for platforms that are not Windows.
//
// Handles are small tokens into one process-wide table: devices opened by path, threads and
// events. A closed handle is refused like on Windows (ERROR_INVALID_HANDLE). Time (Sleep, timed
// waits, GetTickCount) goes through one clock that tests can replace with a virtual one
// (platform/posix/clock_control.h). Devices come from a namespace (platform/posix/device.h).
#pragma once

#include <cstdint>

#include "platform/posix/fork_locks.h"

using BOOL = int;
using DWORD = uint32_t;
using UINT = unsigned int;
using BYTE = uint8_t;
using HANDLE = void*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using LPCSTR = const char*;
using SIZE_T = uintptr_t;
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

#define WINAPI
#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0)))

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_IO_DEVICE = 1117;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD in_len, LPVOID out, DWORD out_len,
                     LPDWORD returned, LPOVERLAPPED overlapped);
BOOL CloseHandle(HANDLE handle);
DWORD GetLastError();
void SetLastError(DWORD code);

HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                    LPVOID param, DWORD flags, LPDWORD thread_id);
[[noreturn]] void ExitThread(DWORD code);

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCSTR name);
BOOL SetEvent(HANDLE handle);
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);

void Sleep(DWORD ms);
// Gives the processor to another ready thread, if any; true when it did.
BOOL SwitchToThread();
DWORD GetTickCount();

// A slim lock, as Windows' SRWLOCK used exclusively: of static storage, not recursive. The
// library has one, the lifetime lock; like every lock of the library it is never left held in the
// child of a fork (platform/posix/fork_locks.h).
struct SRWLOCK {
  telv::platform::ForkSafeLock lock{telv::platform::LockRank::kLifetime};
};
using PSRWLOCK = SRWLOCK*;
#define SRWLOCK_INIT {}
void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
