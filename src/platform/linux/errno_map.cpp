/*
 * Maps an errno to a Windows error code by a linear scan of the table. The first matching entry
 * wins, and an errno absent from the table gives ERROR_OPEN_FAILED.
 */
#include "platform/linux/errno_map.h"

#include <cerrno>

namespace telv::platform::linux_host {
namespace {

struct ErrnoCode {
  int error;
  uint32_t code;
};

// On Linux EWOULDBLOCK has the same value as EAGAIN, so an EAGAIN also maps to the sharing
// violation.
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, kErrorFileNotFound},      {ENOTDIR, kErrorPathNotFound},
    {EMFILE, kErrorTooManyOpenFiles},  {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},      {EPERM, kErrorAccessDenied},
    {EROFS, kErrorAccessDenied},       {ENOMEM, kErrorNotEnoughMemory},
    {EWOULDBLOCK, kErrorSharingViolation},
    {ENXIO, kErrorDevNotExist},        {ENODEV, kErrorDevNotExist},
    {EBUSY, kErrorBusy},               {ENOTTY, kErrorBadDevice},
};

}  // namespace

uint32_t WinErrorFromErrno(int error) {
  for (const ErrnoCode& entry : kErrnoCodes)
    if (entry.error == error) return entry.code;
  return kErrorOpenFailed;
}

}  // namespace telv::platform::linux_host
