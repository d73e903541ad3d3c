// telv for .NET: P/Invoke declarations of the sixteen functions of telv.dll, with the result codes.
//
// Values cross as the chip's raw register bytes; every function returns a Windows system error code
// (TelvResult) except TelvDeInit, whose result is a count (see there). On Windows the library is
// telv.dll (x86 or x64, matching the process: see docs/windows.md for AnyCPU and 'Prefer 32-bit');
// under Mono on Linux "telv" is libtelv.so, or whatever a <dllmap> names (libtelv_sim.so for the
// simulated chips).
using System.Runtime.InteropServices;

namespace Telv
{
    /// <summary>The result codes of telv's functions (Windows system error codes).</summary>
    public static class TelvResult
    {
        public const uint Ok = 0;
        /// <summary>TelvInit: no driver provides \\.\SMB0.</summary>
        public const uint FileNotFound = 2;
        /// <summary>TelvInit: the device may not be opened.</summary>
        public const uint AccessDenied = 5;
        /// <summary>TelvInit: the sampler thread did not start.</summary>
        public const uint GenFailure = 31;
        /// <summary>TelvInit: another process holds the adapter.</summary>
        public const uint SharingViolation = 32;
        /// <summary>An address, selector or value out of range.</summary>
        public const uint InvalidParameter = 87;
        /// <summary>A register transfer failed.</summary>
        public const uint IoDevice = 1117;

        /// <summary>The name of a result code, or "system error N".</summary>
        public static string Describe(uint code)
        {
            switch (code)
            {
                case Ok: return "Ok";
                case FileNotFound: return "FileNotFound";
                case AccessDenied: return "AccessDenied";
                case GenFailure: return "GenFailure";
                case SharingViolation: return "SharingViolation";
                case InvalidParameter: return "InvalidParameter";
                case IoDevice: return "IoDevice";
                default: return "system error " + code;
            }
        }
    }

    /// <summary>The sixteen exports. Each argument is a uint of which the low 8 bits count; chips
    /// are at 0x2C to 0x2F.</summary>
    public static class TelvNative
    {
        public const string Library = "telv";

        /// <summary>Makes a chip ready; opens \\.\SMB0 and starts the sampler on the first one.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvInit(uint addr);

        /// <summary>Releases a chip. Not a result code: the initialisations still in force, or
        /// after the last one non-zero when the device closed cleanly (1 in both cases can mean
        /// either); for a chip that is not active the current count.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvDeInit(uint addr);

        /// <summary>The last sampled temperature, a signed byte in degrees C.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvTempGet(uint addr, out byte temp);

        /// <summary>Temperature limit sel: 0 and 1 whole signed bytes, 2 the hysteresis 0 to 7.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvTempLimitGet(uint addr, uint sel, out byte limit);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvTempLimitSet(uint addr, uint sel, uint value);

        /// <summary>The last sampled reading of voltage channel ch (0 to 5).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvVoltGet(uint addr, uint ch, out byte reading);

        /// <summary>Low (sel 0) or high (sel 1) limit of voltage channel ch.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvVoltLimitGet(uint addr, uint ch, uint sel, out byte limit);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvVoltLimitSet(uint addr, uint ch, uint sel, uint value);

        /// <summary>The last sampled count of fan 0 or 1.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvFanCountGet(uint addr, uint fan, out byte count);

        /// <summary>The 2-bit divisor code of a fan (divisor 1, 2, 4 or 8).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvFanDivisorGet(uint addr, uint fan, out byte divisor);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvFanDivisorSet(uint addr, uint fan, uint divisor);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvFanLimitGet(uint addr, uint fan, out byte limit);

        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvFanLimitSet(uint addr, uint fan, uint value);

        /// <summary>Status registers 1 and 2, masked (0xDF, 0x83); read at most every 401 ms.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvStatusGet(uint addr, out byte status1, out byte status2);

        /// <summary>The 5-bit VID code.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvVidGet(uint addr, out byte vid);

        /// <summary>Writes the DAC output register; a failed write also releases the chip.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
        public static extern uint TelvDacSet(uint addr, uint value);
    }
}
