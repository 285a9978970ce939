"""What the export-settings dialog tests share: an Xvfb display, a movie, waiting for the dialog's
window and pressing its keys with xdotool, a screenshot, and the cases themselves.

A test class mixes DialogCases into unittest.TestCase and gives start(*requests, display=True),
which sends the requests (settings path, fallback path, movie path, load) in that order and answers
a run with kill(), communicate(timeout) -> (out, err) and returncode; out holds a line
"reply <n> <b0> <b1> <b2>" (or "reply <n> none") per request.
"""
import os
import shutil
import subprocess
import tempfile
import time

from PIL import ImageGrab

from settings_container import settings

TITLE = "Movie Settings"


def have_display_tools():
    return bool(shutil.which("Xvfb") and shutil.which("xdotool"))


class DialogCases:
    ARTIFACTS = None  # the folder the screenshot goes to
    SCREENSHOT = None  # its file name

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

    def environment(self, display):
        """The environment of the program under test: the Xvfb display, or none."""
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        if display:
            env["DISPLAY"] = self.display
        else:
            env.pop("DISPLAY", None)
        return env

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=dict(os.environ, DISPLAY=self.display),
                              capture_output=True, text=True, timeout=30).stdout

    def dialog(self, run):
        """Waits for the dialog's window and gives it the keyboard."""
        deadline = time.time() + 20
        while time.time() < deadline:
            windows = self.xdotool("search", "--onlyvisible", "--name", TITLE).split()
            if windows:
                self.xdotool("windowfocus", "--sync", windows[0])
                time.sleep(0.3)  # let the window draw
                return windows[0]
            time.sleep(0.1)
        run.kill()
        out, err = run.communicate()
        self.fail("the dialog did not appear on %s: %s %s" % (self.display, out, err))

    def press(self, key):
        self.xdotool("key", key)

    def replies(self, run):
        out, err = run.communicate(timeout=30)
        self.assertEqual(run.returncode, 0, err)
        return {int(line.split()[1]): line.split()[2:] for line in out.splitlines()}, err

    def answer(self, requests, keys, screenshot=False):
        """Sends the requests, answers each dialog with its key; the replies and standard error."""
        run = self.start(*requests)
        for key in keys:
            self.dialog(run)
            if screenshot:
                os.makedirs(self.ARTIFACTS, exist_ok=True)
                ImageGrab.grab(xdisplay=self.display).save(os.path.join(self.ARTIFACTS, self.SCREENSHOT))
                screenshot = False
            self.press(key)
        return self.replies(run)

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
                replies, err = self.answer([(first, fallback, self.movie, load)], [key], screenshot=i == 0)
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
        run = self.start((first, first, self.movie, 1), display=False)
        replies, _ = self.replies(run)
        self.assertEqual(replies, {1: ["30", "1", "0"]})
        with open(first, "rb") as f:
            self.assertEqual(f.read(), settings())
