// Checks bindings/dotnet/Telv.cs against the simulated-chip library: every declaration is called,
// results and out bytes arrive, and the named codes match what the library returns. Run by
// tests/bindings/run_dotnet.sh under Mono with "telv" mapped to libtelv_sim.so.
using System;
using System.Threading;
using Telv;

static class TelvCheck
{
    static int failures;

    static void Check(bool condition, string what)
    {
        Console.WriteLine((condition ? "ok    " : "FAIL  ") + what);
        if (!condition) failures++;
    }

    static int Main()
    {
        byte b = 0x5A;
        Check(TelvNative.TelvInit(0x30) == TelvResult.InvalidParameter, "TelvInit(0x30) is InvalidParameter");
        Check(TelvNative.TelvVoltGet(0x2C, 6, out b) == TelvResult.InvalidParameter, "channel 6 refused");
        Check(TelvResult.Describe(1117) == "IoDevice" && TelvResult.Describe(9) == "system error 9",
              "result codes have names");

        for (uint addr = 0x2C; addr <= 0x2F; addr++)
            Check(TelvNative.TelvInit(addr) == TelvResult.Ok, string.Format("TelvInit(0x{0:X2})", addr));

        byte temp = 0;
        for (int i = 0; i < 60 && temp == 0; i++)
        {
            Thread.Sleep(50);
            TelvNative.TelvTempGet(0x2F, out temp);
        }
        Check((sbyte)temp >= 30 && (sbyte)temp <= 60, "TelvTempGet: " + (sbyte)temp + " degrees C");

        byte reading, count, divisor, limit, s1, s2, vid;
        Check(TelvNative.TelvVoltGet(0x2E, 4, out reading) == TelvResult.Ok && reading >= 200,
              "TelvVoltGet: the high 12 V rail reads " + reading);
        Check(TelvNative.TelvFanCountGet(0x2F, 1, out count) == TelvResult.Ok && count == 255,
              "TelvFanCountGet: the stopped fan counts 255");
        Check(TelvNative.TelvFanDivisorSet(0x2D, 0, 3) == TelvResult.Ok &&
              TelvNative.TelvFanDivisorGet(0x2D, 0, out divisor) == TelvResult.Ok && divisor == 3,
              "TelvFanDivisorSet/Get");
        Check(TelvNative.TelvFanLimitSet(0x2D, 1, 0x90) == TelvResult.Ok &&
              TelvNative.TelvFanLimitGet(0x2D, 1, out limit) == TelvResult.Ok && limit == 0x90,
              "TelvFanLimitSet/Get");
        Check(TelvNative.TelvTempLimitSet(0x2D, 1, 0xF6) == TelvResult.Ok &&
              TelvNative.TelvTempLimitGet(0x2D, 1, out limit) == TelvResult.Ok && (sbyte)limit == -10,
              "TelvTempLimitSet/Get with a negative limit");
        Check(TelvNative.TelvTempLimitSet(0x2D, 0, 0x80) == TelvResult.InvalidParameter,
              "TelvTempLimitSet refuses 0x80");
        Check(TelvNative.TelvVoltLimitSet(0x2D, 5, 0, 0x21) == TelvResult.Ok &&
              TelvNative.TelvVoltLimitGet(0x2D, 5, 0, out limit) == TelvResult.Ok && limit == 0x21,
              "TelvVoltLimitSet/Get");
        Check(TelvNative.TelvStatusGet(0x2C, out s1, out s2) == TelvResult.Ok && (s1 & 0x20) == 0 &&
              (s2 & 0x7C) == 0, "TelvStatusGet gives two masked bytes");
        Check(TelvNative.TelvVidGet(0x2E, out vid) == TelvResult.Ok && vid == 0x13, "TelvVidGet: 0x13");
        Check(TelvNative.TelvDacSet(0x2C, 0x40) == TelvResult.Ok, "TelvDacSet");

        uint[] expected = { 3, 2, 1 };
        for (uint addr = 0x2C; addr <= 0x2E; addr++)
            Check(TelvNative.TelvDeInit(addr) == expected[addr - 0x2C], "TelvDeInit count " + expected[addr - 0x2C]);
        Check(TelvNative.TelvDeInit(0x2F) != 0, "the last TelvDeInit closes the device");

        Console.WriteLine(failures == 0 ? "dotnet binding: all passed" : "dotnet binding: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
