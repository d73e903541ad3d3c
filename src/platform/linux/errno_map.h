// Translation of the errno of a failed open of an i2c-dev adapter into the Windows system error
// code that CreateFileA reports, and so TelvInit returns.
#pragma once

#include <cstdint>

namespace telv::platform::linux_host {

// Windows system error codes used by the translation beyond the common ones.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorDevNotExist = 55;
inline constexpr uint32_t kErrorOpenFailed = 110;
inline constexpr uint32_t kErrorBusy = 170;
inline constexpr uint32_t kErrorBadDevice = 1200;

// The table:
//   ENOENT                -> ERROR_FILE_NOT_FOUND (2): no such adapter node
//   ENOTDIR               -> ERROR_PATH_NOT_FOUND (3)
//   EMFILE, ENFILE        -> ERROR_TOO_MANY_OPEN_FILES (4)
//   EACCES, EPERM, EROFS  -> ERROR_ACCESS_DENIED (5)
//   ENOMEM                -> ERROR_NOT_ENOUGH_MEMORY (8)
//   EWOULDBLOCK           -> ERROR_SHARING_VIOLATION (32): another holder has the adapter locked
//   ENXIO, ENODEV         -> ERROR_DEV_NOT_EXIST (55): a node without an adapter behind it
//   EBUSY                 -> ERROR_BUSY (170)
//   ENOTTY                -> ERROR_BAD_DEVICE (1200): the path is no character device
//   anything else         -> ERROR_OPEN_FAILED (110), a code no other failure of TelvInit uses
uint32_t WinErrorFromErrno(int error);

}  // namespace telv::platform::linux_host
