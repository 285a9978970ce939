#!/usr/bin/env python3
"""The export-settings dialog in a real window under Xvfb: the driver sends requests over real
sockets to the service, the dialog appears on its main thread, xdotool presses its keys, and the
replies and settings files are checked. A screenshot of the dialog is kept among the artifacts.

Usage: export_settings_dialog_test.py /path/to/export_settings_driver artifact-folder
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import ImageGrab

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from settings_container import settings  # noqa: E402

DRIVER = None
ARTIFACTS = None
TITLE = "Movie Settings"


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
class DialogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        read_end, write_end = os.pipe()
        cls.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                       "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            cls.display = ":" + pipe.readline().strip()
        cls.tmp = tempfile.mkdtemp()
        cls.movie = os.path.join(cls.tmp, "movie.mov")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=12",
                        "-t", "1", "-c:v", "mjpeg", cls.movie], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait()
        shutil.rmtree(cls.tmp)

    def path(self, name):
        return os.path.join(self.tmp, self._testMethodName + "-" + name)

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=30).stdout

    def start(self, *requests, display=True):
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        if display:
            env["DISPLAY"] = self.display
        else:
            env.pop("DISPLAY", None)
        args = [DRIVER]
        for r in requests:
            args += [r[0], r[1], r[2], str(r[3])]
        return subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def dialog(self, driver):
        """Waits for the dialog's window and gives it the keyboard."""
        deadline = time.time() + 20
        while time.time() < deadline:
            windows = self.xdotool("search", "--onlyvisible", "--name", TITLE).split()
            if windows:
                self.xdotool("windowfocus", "--sync", windows[0])
                time.sleep(0.3)  # let the window draw
                return windows[0]
            time.sleep(0.1)
        driver.kill()
        out, err = driver.communicate()
        self.fail("the dialog did not appear on %s: %s %s" % (self.display, out, err))

    def press(self, key):
        self.xdotool("key", key)

    def replies(self, driver):
        out, err = driver.communicate(timeout=30)
        self.assertEqual(driver.returncode, 0, err)
        return {int(line.split()[1]): line.split()[2:] for line in out.splitlines()}, err

    def answer(self, requests, keys, screenshot=None):
        """Sends the requests, answers each dialog with its key; the replies and standard error."""
        driver = self.start(*requests)
        for key in keys:
            self.dialog(driver)
            if screenshot:
                os.makedirs(ARTIFACTS, exist_ok=True)
                ImageGrab.grab(xdisplay=self.display).save(os.path.join(ARTIFACTS, screenshot))
                screenshot = None
            self.press(key)
        return self.replies(driver)

    def test_dialog_answers_and_settings_files(self):
        fallback_settings = settings(codec="jpeg", quality=0x300, fps=12.5, width=160, height=120, sound="twos",
                                     rate=22050, channels=1)
        cases = [
            # what, stored first, stored fallback, load, key, ok, first after, fallback after
            ("confirm with nothing stored: the defaults in both files", None, None, 1, "Return", "1",
             settings(), settings()),
            ("cancel: files as they were, a missing one stays missing", settings(codec="png "), None, 1, "Escape",
             "0", settings(codec="png "), None),
            ("empty first file: the dialog opens with the fallback's settings", b"", fallback_settings, 1,
             "Return", "1", fallback_settings, fallback_settings),
            ("load false: the dialog opens with the defaults", settings(codec="rle "), settings(codec="rle "), 0,
             "Return", "1", settings(), settings()),
        ]
        for i, (what, first_bytes, fallback_bytes, load, key, ok, first_after, fallback_after) in enumerate(cases):
            with self.subTest(what):
                first, fallback = self.path("settings%d" % i), self.path("fallback%d" % i)
                for name, content in ((first, first_bytes), (fallback, fallback_bytes)):
                    if content is not None:
                        with open(name, "wb") as f:
                            f.write(content)
                replies, err = self.answer([(first, fallback, self.movie, load)], [key],
                                           screenshot="export_settings_dialog.png" if i == 0 else None)
                self.assertEqual(replies, {1: ["30", "1", ok]})
                self.assertIn("getExportSettings(%s, %s, %s)\n" % (first, fallback, self.movie), err)
                self.assertIn("QtAppEventHandler GOT MESSAGE", err)
                for name, content in ((first, first_after), (fallback, fallback_after)):
                    if content is None:
                        self.assertFalse(os.path.exists(name))
                    else:
                        with open(name, "rb") as f:
                            self.assertEqual(f.read(), content)

    def test_each_reply_goes_to_the_connection_that_asked(self):
        # The second request is read while the first one's dialog is open.
        a, b = self.path("a"), self.path("b")
        replies, _ = self.answer([(a, a, self.movie, 1), (b, b, self.movie, 1)], ["Return", "Escape"])
        self.assertEqual(replies, {1: ["30", "1", "1"], 2: ["30", "1", "0"]})
        self.assertTrue(os.path.exists(a))
        self.assertFalse(os.path.exists(b))

    def test_without_a_display_the_dialog_cannot_be_shown(self):
        first = self.path("settings")
        with open(first, "wb") as f:
            f.write(settings())
        driver = self.start((first, first, self.movie, 1), display=False)
        replies, _ = self.replies(driver)
        self.assertEqual(replies, {1: ["30", "1", "0"]})
        with open(first, "rb") as f:
            self.assertEqual(f.read(), settings())


if __name__ == "__main__":
    DRIVER, ARTIFACTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
