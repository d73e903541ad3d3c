"""telv for Python: the sixteen functions of telv over ctypes, with unit conversions.

    import telv
    lib = telv.Telv()                     # telv.dll / libtelv.so (simulated=True: the _sim library)
    lib.init(0x2C)                        # raises telv.TelvError on failure, with its code
    print(telv.celsius(lib.temp(0x2C)), telv.volts(4, lib.volt(0x2C, 4)))
    lib.deinit(0x2C)

The library is looked for by name as the system's loader does (beside the application, PATH or
LD_LIBRARY_PATH), or at an explicit path, or at the path in the TELV_LIBRARY environment variable.
Every value is the chip's raw register byte, as in the C interface; the functions at the end of
this module convert readings to volts, degrees Celsius and RPM.
"""

import ctypes
import math
import os
import sys

__all__ = [
    "Telv", "TelvError", "OK", "ERROR_FILE_NOT_FOUND", "ERROR_GEN_FAILURE",
    "ERROR_INVALID_PARAMETER", "ERROR_IO_DEVICE", "volts", "raw_from_volts", "celsius",
    "divisor_of", "rpm", "count_from_rpm", "NOMINAL_VOLTS", "VOLTAGE_CHANNELS", "FANS",
]

# Result codes: Windows system error codes.
OK = 0
ERROR_FILE_NOT_FOUND = 2          # TelvInit: no driver provides \\.\SMB0 (no /dev/i2c-0)
ERROR_ACCESS_DENIED = 5           # TelvInit: the device may not be opened
ERROR_GEN_FAILURE = 31            # TelvInit: the sampler thread did not start
ERROR_SHARING_VIOLATION = 32      # TelvInit: another process holds the adapter
ERROR_INVALID_PARAMETER = 87      # an address, selector or value out of range
ERROR_IO_DEVICE = 1117            # a register transfer failed

_CODE_NAMES = {
    OK: "OK", ERROR_FILE_NOT_FOUND: "ERROR_FILE_NOT_FOUND",
    ERROR_ACCESS_DENIED: "ERROR_ACCESS_DENIED", ERROR_GEN_FAILURE: "ERROR_GEN_FAILURE",
    ERROR_SHARING_VIOLATION: "ERROR_SHARING_VIOLATION",
    ERROR_INVALID_PARAMETER: "ERROR_INVALID_PARAMETER", ERROR_IO_DEVICE: "ERROR_IO_DEVICE",
}

VOLTAGE_CHANNELS = 6
FANS = 2
# A reading of 192 is the channel's nominal voltage.
NOMINAL_COUNTS = 192.0
NOMINAL_VOLTS = (2.7, 2.5, 3.3, 5.0, 12.0, 2.7)
FAN_CLOCK = 1350000.0
FAN_COUNT_STOPPED = 255
FAN_COUNT_UNREADABLE = 0


class TelvError(Exception):
    """A telv function returned a code other than 0: `code` and `function` tell which."""

    def __init__(self, function, code):
        self.function = function
        self.code = code
        name = _CODE_NAMES.get(code, "system error")
        super().__init__("%s failed: %d (%s)" % (function, code, name))


def _library_names(simulated):
    if sys.platform == "win32":
        return ["telv_sim.dll"] if simulated else ["telv.dll"]
    if simulated:
        return ["libtelv_sim.so", "libtelv_sim.so.1"]
    return ["libtelv.so.1", "libtelv.so"]


_u32 = ctypes.c_uint32
_byte_p = ctypes.POINTER(ctypes.c_uint8)

# name: argument types after the chip address (uint32 values, byte pointers for results).
_SIGNATURES = {
    "TelvInit": (), "TelvDeInit": (),
    "TelvTempGet": (_byte_p,), "TelvTempLimitGet": (_u32, _byte_p),
    "TelvTempLimitSet": (_u32, _u32),
    "TelvVoltGet": (_u32, _byte_p), "TelvVoltLimitGet": (_u32, _u32, _byte_p),
    "TelvVoltLimitSet": (_u32, _u32, _u32),
    "TelvFanCountGet": (_u32, _byte_p), "TelvFanDivisorGet": (_u32, _byte_p),
    "TelvFanDivisorSet": (_u32, _u32), "TelvFanLimitGet": (_u32, _byte_p),
    "TelvFanLimitSet": (_u32, _u32),
    "TelvStatusGet": (_byte_p, _byte_p), "TelvVidGet": (_byte_p,), "TelvDacSet": (_u32,),
}


class Telv:
    """One loaded telv library. `path` names the file; without it TELV_LIBRARY, or else the
    platform's library name (`simulated` picks telv_sim.dll / libtelv_sim.so)."""

    def __init__(self, path=None, simulated=False):
        candidates = [path] if path else (
            [os.environ["TELV_LIBRARY"]] if os.environ.get("TELV_LIBRARY")
            else _library_names(simulated))
        # __stdcall on Windows (WinDLL; the same as cdecl on 64-bit), the C convention elsewhere.
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
        errors = []
        self._lib = None
        for name in candidates:
            try:
                self._lib = loader(name)
                self.path = name
                break
            except OSError as error:
                errors.append(str(error))
        if self._lib is None:
            raise OSError("cannot load the telv library: " + "; ".join(errors))
        for name, args in _SIGNATURES.items():
            function = getattr(self._lib, name)
            function.argtypes = (_u32,) + args
            function.restype = _u32

    def _call(self, name, *args):
        code = getattr(self._lib, name)(*args)
        if code != OK:
            raise TelvError(name, code)

    def _get(self, name, *args):
        byte = ctypes.c_uint8(0)
        self._call(name, *args, ctypes.byref(byte))
        return byte.value

    # Lifetime.
    def init(self, addr):
        self._call("TelvInit", addr)

    def deinit(self, addr):
        """Releases `addr`. Returns the library's count as TelvDeInit does: the initialisations
        still in force, or after the last one non-zero when the device closed cleanly. Never
        raises: its result is a count, not a result code."""
        return self._lib.TelvDeInit(addr)

    # Readings from the sample cache (raw bytes). They raise TelvError with ERROR_IO_DEVICE until
    # the sampler's first complete pass over the chip after init (about a second), and again
    # while its passes fail: a value the sampler did not read is no reading.
    def temp(self, addr):
        return self._get("TelvTempGet", addr)

    def volt(self, addr, channel):
        return self._get("TelvVoltGet", addr, channel)

    def fan_count(self, addr, fan):
        return self._get("TelvFanCountGet", addr, fan)

    # Limits and settings, read from the chip.
    def temp_limit(self, addr, sel):
        return self._get("TelvTempLimitGet", addr, sel)

    def set_temp_limit(self, addr, sel, value):
        """Selectors 0 and 1 take -55 to 127 degrees (a negative number is passed as its byte);
        selector 2 takes 0 to 7."""
        self._call("TelvTempLimitSet", addr, sel, value & 0xFF if sel < 2 else value)

    def volt_limit(self, addr, channel, sel):
        return self._get("TelvVoltLimitGet", addr, channel, sel)

    def set_volt_limit(self, addr, channel, sel, value):
        self._call("TelvVoltLimitSet", addr, channel, sel, value)

    def fan_divisor(self, addr, fan):
        return self._get("TelvFanDivisorGet", addr, fan)

    def set_fan_divisor(self, addr, fan, code):
        self._call("TelvFanDivisorSet", addr, fan, code)

    def fan_limit(self, addr, fan):
        return self._get("TelvFanLimitGet", addr, fan)

    def set_fan_limit(self, addr, fan, value):
        self._call("TelvFanLimitSet", addr, fan, value)

    def status(self, addr):
        """(status 1, status 2), masked as the library gives them."""
        s1, s2 = ctypes.c_uint8(0), ctypes.c_uint8(0)
        self._call("TelvStatusGet", addr, ctypes.byref(s1), ctypes.byref(s2))
        return s1.value, s2.value

    def vid(self, addr):
        return self._get("TelvVidGet", addr)

    def dac_set(self, addr, value):
        self._call("TelvDacSet", addr, value)


# Conversions of raw bytes, the same as telvmon's (which rounds halves away from zero).
def _round(value):
    return int(math.floor(value + 0.5)) if value >= 0 else -int(math.floor(-value + 0.5))


def volts(channel, raw):
    """Volts of a reading or limit byte of voltage channel 0 to 5."""
    return raw / NOMINAL_COUNTS * NOMINAL_VOLTS[channel]


def raw_from_volts(channel, value):
    """The byte for `value` volts on `channel`, rounded; ValueError outside 0 to 255."""
    counts = _round(value / NOMINAL_VOLTS[channel] * NOMINAL_COUNTS)
    if not 0 <= counts <= 255:
        raise ValueError("%.3f V is outside channel %d's range" % (value, channel))
    return counts


def celsius(raw):
    """Degrees Celsius of a temperature byte (a signed byte)."""
    return raw - 256 if raw >= 128 else raw


def divisor_of(code):
    """The fan divisor (1, 2, 4 or 8) a 2-bit divisor code stands for."""
    return 1 << (code & 3)


def rpm(count, divisor_code):
    """RPM of a fan count at a divisor code; None for a stopped (255) or unreadable (0) fan."""
    if count in (FAN_COUNT_STOPPED, FAN_COUNT_UNREADABLE):
        return None
    return _round(FAN_CLOCK / (count * divisor_of(divisor_code)))


def count_from_rpm(value, divisor_code):
    """The count for `value` RPM at a divisor code (for a fan limit); ValueError when it is not
    the count of a running fan (1 to 254)."""
    if value <= 0:
        raise ValueError("RPM must be positive")
    counts = _round(FAN_CLOCK / (value * divisor_of(divisor_code)))
    if not 1 <= counts <= 254:
        raise ValueError("%d RPM is outside divisor code %d's range" % (value, divisor_code))
    return counts
