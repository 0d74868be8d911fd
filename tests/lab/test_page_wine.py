#!/usr/bin/env python3
"""The page in Chromium against the Windows application's --serve under wine: one
find in test_page_lab.py's lab (prefix tdlpw) shows the maker's devices, and its stop
ends it; a setting stored in the page is there after the application is started again. The rest of the page's flows are the page's own and run in the native suite.

  APP=build-windows/app/TESKDeviceLocator.exe python3 test_page_wine.py -v
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_page_lab as page  # noqa: E402

setUpModule = page.setUpModule
StoredSettingsTest = page.StoredSettingsTest


class WineFindTest(unittest.TestCase):
    def test_one_find_shows_the_maker_devices_and_stops(self):
        report, stderr = page.run_find({"arpFirst": list(page.MAKER), "findOnly": True})
        self.assertIsNotNone(report, stderr)
        self.assertEqual(report["failures"], [], json.dumps(report, indent=1))


if __name__ == "__main__":
    unittest.main()
