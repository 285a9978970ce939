#!/usr/bin/env python3
"""The export-settings dialog through CamHelper: a CamHelper child process under Xvfb, each request
on a TCP connection of its own (module id 30), the dialog on CamHelper's main thread, its keys
pressed with xdotool, the replies read on the connections that asked. A screenshot of the dialog is
kept among the artifacts.

Usage: camhelper_dialog_test.py /path/to/CamHelper artifact-folder
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ExportSettings"))
from dialog_harness import DialogCases, have_display_tools  # noqa: E402

CAMHELPER = None
QUICKTIME, SHUTDOWN = 30, 66


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wire_string(text):
    data = text.encode()
    return struct.pack("<i", len(data)) + data


class HelperRun:
    """A CamHelper that serves the requests, one connection each, sent in order: a request goes out
    once the one before it has reached the main thread. Ended through its lifeline."""

    def __init__(self, requests, env):
        self.log = tempfile.TemporaryFile()
        for _ in range(5):
            env["CAMHELPER_TEST_PORT"] = str(free_port())
            self.process = subprocess.Popen([CAMHELPER], env=env, stdout=subprocess.DEVNULL, stderr=self.log)
            if self.wait_for("Starting server\n", 1):
                break
            self.process.wait()  # someone took the port between our look and the helper's bind
        self.port = int(env["CAMHELPER_TEST_PORT"])
        self.lifeline = self.connect(SHUTDOWN)
        self.answers = {}
        self.readers = []
        for n, (first, fallback, movie, load) in enumerate(requests, 1):
            if n > 1 and not self.wait_for("QtAppEventHandler GOT MESSAGE", n - 1):
                break
            connection = self.connect(QUICKTIME)
            connection.sendall(bytes([1]) + wire_string(first) + wire_string(fallback) + wire_string(movie) +
                               bytes([1 if load else 0]))
            reader = threading.Thread(target=self.read_reply, args=(n, connection))
            reader.start()
            self.readers.append(reader)
        self.returncode = None

    def err(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def wait_for(self, text, count, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.err().count(text) >= count:
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def connect(self, module):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        connection.sendall(bytes([module]))
        return connection

    def read_reply(self, n, connection):
        reply = b""
        try:
            while len(reply) < 3:
                chunk = connection.recv(3 - len(reply))
                if not chunk:
                    break
                reply += chunk
        except OSError:
            pass
        connection.close()
        self.answers[n] = " ".join(str(b) for b in reply) if len(reply) == 3 else "none"

    def kill(self):
        self.process.kill()

    def communicate(self, timeout=30):
        for reader in self.readers:
            reader.join(timeout)
        try:
            self.lifeline.sendall(b"\0")
        except OSError:
            pass
        try:
            self.returncode = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.returncode = self.process.wait()
        self.lifeline.close()
        out = "".join("reply %d %s\n" % (n, self.answers[n]) for n in sorted(self.answers))
        err = self.err()
        self.log.close()
        return out, err


@unittest.skipUnless(have_display_tools(), "needs Xvfb and xdotool")
class CamHelperDialogTest(DialogCases, unittest.TestCase):
    SCREENSHOT = "camhelper_export_settings_dialog.png"

    def start(self, *requests, display=True):
        return HelperRun(requests, self.environment(display))


if __name__ == "__main__":
    CAMHELPER, CamHelperDialogTest.ARTIFACTS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
