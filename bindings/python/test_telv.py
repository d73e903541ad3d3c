"""Tests of telv.py against the simulated-chip library (libtelv_sim.so or telv_sim.dll).

    TELV_LIBRARY=build/libtelv_sim.so python3 -m unittest -v bindings/python/test_telv.py

Without TELV_LIBRARY the module looks the simulated library up by name.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import telv  # noqa: E402

CHIPS = (0x2C, 0x2D, 0x2E, 0x2F)


class Conversions(unittest.TestCase):
    def test_worked_values(self):
        cases = [  # (function, arguments, expected)
            (telv.volts, (4, 192), 12.0),
            (telv.volts, (3, 0), 0.0),
            (telv.volts, (1, 96), 1.25),
            (telv.raw_from_volts, (0, 2.7), 192),
            (telv.raw_from_volts, (4, 13.0), 208),
            (telv.raw_from_volts, (2, 0.0), 0),
            (telv.celsius, (0x00,), 0),
            (telv.celsius, (0x7F,), 127),
            (telv.celsius, (0xC9,), -55),
            (telv.celsius, (0xFF,), -1),
            (telv.divisor_of, (3,), 8),
            (telv.rpm, (225, 2), 1500),
            (telv.rpm, (112, 2), 3013),
            (telv.rpm, (1, 0), 1350000),
            (telv.rpm, (255, 1), None),
            (telv.rpm, (0, 1), None),
            (telv.count_from_rpm, (1500, 2), 225),
            (telv.count_from_rpm, (3000, 1), 225),
        ]
        for function, args, expected in cases:
            with self.subTest(function=function.__name__, args=args):
                self.assertEqual(function(*args), expected)

    def test_values_outside_the_byte_are_refused(self):
        cases = [
            (telv.raw_from_volts, (4, 16.0)),   # 256 counts
            (telv.raw_from_volts, (0, -0.1)),
            (telv.count_from_rpm, (100, 0)),    # 13500 counts
            (telv.count_from_rpm, (0, 1)),
            (telv.count_from_rpm, (3000000, 0)),  # 0.45 counts
        ]
        for function, args in cases:
            with self.subTest(function=function.__name__, args=args):
                with self.assertRaises(ValueError):
                    function(*args)


class SimulatedChips(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = telv.Telv(simulated=True)
        for addr in CHIPS:
            cls.lib.init(addr)
        # Until the sampler's first complete pass the cached readings raise ERROR_IO_DEVICE.
        def sampled(addr):
            try:
                return cls.lib.temp(addr) != 0
            except telv.TelvError as error:
                if error.code != telv.ERROR_IO_DEVICE:
                    raise
                return False

        deadline = time.monotonic() + 3.0
        while not all(sampled(a) for a in CHIPS) and time.monotonic() < deadline:
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        for addr in CHIPS:
            cls.lib.deinit(addr)

    def test_failures_raise_with_their_code(self):
        cases = [  # (method, arguments)
            ("init", (0x30,)),
            ("volt", (0x2C, 6)),
            ("temp_limit", (0x2C, 3)),
            ("set_temp_limit", (0x2C, 2, 8)),
            ("set_fan_divisor", (0x2C, 0, 4)),
            ("fan_count", (0x2B, 0)),
            ("dac_set", (0x31, 0)),
        ]
        for method, args in cases:
            with self.subTest(method=method, args=args):
                with self.assertRaises(telv.TelvError) as raised:
                    getattr(self.lib, method)(*args)
                self.assertEqual(raised.exception.code, telv.ERROR_INVALID_PARAMETER)
                self.assertIn("87", str(raised.exception))

    def test_readings_convert_to_plausible_units(self):
        for index, addr in enumerate(CHIPS):
            with self.subTest(chip=hex(addr)):
                self.assertTrue(30 <= telv.celsius(self.lib.temp(addr)) <= 60)
                for channel in range(telv.VOLTAGE_CHANNELS):
                    value = telv.volts(channel, self.lib.volt(addr, channel))
                    nominal = telv.NOMINAL_VOLTS[channel]
                    high = 1.16 if (index, channel) == (2, 4) else 1.05
                    self.assertTrue(0.95 * nominal <= value <= high * nominal,
                                    "channel %d: %.2f V" % (channel, value))
                for fan in range(telv.FANS):
                    speed = telv.rpm(self.lib.fan_count(addr, fan), self.lib.fan_divisor(addr, fan))
                    if (index, fan) == (3, 1):
                        self.assertIsNone(speed)  # this simulated fan has stopped
                    else:
                        self.assertTrue(2200 <= speed <= 3200, "fan %d: %s RPM" % (fan, speed))

    def test_limits_written_in_units_read_back(self):
        addr = 0x2D
        self.lib.set_temp_limit(addr, 0, -10)
        self.assertEqual(telv.celsius(self.lib.temp_limit(addr, 0)), -10)
        self.lib.set_volt_limit(addr, 3, 1, telv.raw_from_volts(3, 5.5))
        self.assertAlmostEqual(telv.volts(3, self.lib.volt_limit(addr, 3, 1)), 5.5, delta=0.03)
        self.lib.set_fan_limit(addr, 1, telv.count_from_rpm(1500, 2))
        self.assertEqual(telv.rpm(self.lib.fan_limit(addr, 1), 2), 1500)
        # The stopped fan (count 255 at any divisor) takes the divisor change.
        self.lib.set_fan_divisor(0x2F, 1, 3)
        self.assertEqual(telv.divisor_of(self.lib.fan_divisor(0x2F, 1)), 8)

    def test_status_vid_and_dac(self):
        s1, s2 = self.lib.status(0x2E)
        self.assertEqual((s1 & 0x20, s2 & 0x7C), (0, 0))
        self.assertEqual([self.lib.vid(a) for a in CHIPS], [0x0A, 0x0A, 0x13, 0x05])
        self.lib.dac_set(0x2E, 0x40)

    def test_release_returns_the_count(self):
        self.lib.init(0x2C)  # already active: not counted again
        self.assertEqual(self.lib.deinit(0x2C), 3)
        self.lib.init(0x2C)
        self.assertEqual(self.lib.deinit(0x30), 4)  # nothing released: the count


class Loading(unittest.TestCase):
    def test_a_missing_library_is_named(self):
        with self.assertRaises(OSError) as raised:
            telv.Telv(path="/nonexistent/libtelv_none.so")
        self.assertIn("libtelv_none", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
