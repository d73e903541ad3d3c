// telv_sim.dll: forced into every library source of the simulated-chip DLL
// (cmake/windows_sim.cmake) ahead of everything else. After <windows.h>, the three calls through
// which the library reaches the SMBus host driver go to the built-in simulated chips instead of the
// system; threads, events, waits and the clock stay the system's own.
#pragma once

#include "sim/windows/device_calls.h"

#define CreateFileA ::telv::sim::SimCreateFileA
#define DeviceIoControl ::telv::sim::SimDeviceIoControl
#define CloseHandle ::telv::sim::SimCloseHandle
