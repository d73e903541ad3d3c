// The Windows kernel services the library is written against. On Windows they are the real ones;
// elsewhere our own small layer gives the same names the same meaning.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "platform/posix/win32_compat.h"
#endif
