#!/usr/bin/env python3
"""The export-settings dialog in a real window under Xvfb: the driver sends requests over real
sockets to the service, the dialog appears on its main thread, xdotool presses its keys, and the
replies and settings files are checked. A screenshot of the dialog is kept among the artifacts.

Usage: export_settings_dialog_test.py /path/to/export_settings_driver artifact-folder
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dialog_harness import DialogCases, have_display_tools  # noqa: E402

DRIVER = None


@unittest.skipUnless(have_display_tools(), "needs Xvfb and xdotool")
class DialogTest(DialogCases, unittest.TestCase):
    SCREENSHOT = "export_settings_dialog.png"

    def start(self, *requests, display=True):
        args = [DRIVER]
        for r in requests:
            args += [r[0], r[1], r[2], str(r[3])]
        return subprocess.Popen(args, env=self.environment(display), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)


if __name__ == "__main__":
    DRIVER, DialogTest.ARTIFACTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
