#!/usr/bin/env python3
"""SeqMovie and MovieRecode as child processes on one table of output paths: what each may replace
(nothing, a regular file it may write, through a symbolic link), what it refuses (a device, a FIFO, a
link that leads nowhere, a read-only file or folder for a user who may not write it), what the
replaced file keeps (mode, owner, the link), and runs that are killed or stopped mid-way, which
leave what was there and no temporary file, or one the next run clears. Both root and an ordinary
user are tried where they differ (as root, the ordinary user is nobody, through setpriv).

Usage: output_paths_test.py /path/to/MovieRecode /path/to/SeqMovie [unittest arguments]
"""
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

RECODE = SEQMOVIE = None
NOBODY = 65534
OLD = b"what was there"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def is_movie(path):
    """ffprobe reads a movie there (a reference movie through its data references)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-enable_drefs", "1", "-use_absolute_path", "1", "-show_entries",
                        "stream=codec_type", "-of", "csv=p=0", path], capture_output=True, text=True)
    return r.returncode == 0 and "video" in r.stdout


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".part"))


class Tools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        os.chmod(cls.tmp, 0o755)
        cls.source = os.path.join(cls.tmp, "source.mov")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=96x64:rate=12", "-t", "1", "-c:v", "mjpeg", cls.source)
        for i in range(1, 4):
            ffmpeg("-f", "lavfi", "-i", "color=c=red:size=64x48", "-frames:v", "1", os.path.join(cls.tmp, "img%04d.jpg" % i))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["chmod", "-R", "u+rwx", cls.tmp])
        shutil.rmtree(cls.tmp)

    def folder(self, name):
        path = os.path.join(self.tmp, name)
        os.mkdir(path)
        os.chmod(path, 0o777)
        return path

    def command(self, tool, out):
        if tool == "MovieRecode":
            return [RECODE, self.source, out, os.path.join(self.tmp, "no-settings")]
        return [SEQMOVIE, os.path.join(self.tmp, "img0001.jpg"), out, "12", "0", "0", "0", "1", "NULL"]

    def run_tool(self, tool, out, user=None):
        prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] if user is not None else []
        r = subprocess.run(prefix + self.command(tool, out), input=b"0" * 1000, capture_output=True, timeout=120)
        return r.returncode, r.stderr.decode("latin-1")

    def assert_written(self, tool, rc, err, movie):
        self.assertEqual(rc, 0, err)
        if tool == "MovieRecode":
            self.assertIn("ConvertMovieToFile 0\n", err)
        self.assertTrue(is_movie(movie), err)

    def assert_refused(self, tool, rc, err, line):
        self.assertEqual(rc, 1, err)
        self.assertIn(line, err)
        self.assertTrue(err.endswith("ERROR: Something\n" if tool == "MovieRecode" else "Exiting on failure.\n"), err)


class OutputPathTest(Tools):
    def users(self):
        """The users to try: root and nobody when running as root, else ourselves."""
        return [None, NOBODY] if os.geteuid() == 0 else [None]

    def test_what_stands_at_the_output_is_refused(self):
        not_regular = "exists and is not a regular file\n"
        for tool in ("MovieRecode", "SeqMovie"):
            folder = self.folder(tool + "-refused")
            fifo = os.path.join(folder, "fifo.mov")
            os.mkfifo(fifo)
            dangling = os.path.join(folder, "dangling.mov")
            os.symlink("nowhere.mov", dangling)
            sub = os.path.join(folder, "folder.mov")
            os.mkdir(sub)
            for name, path in (("device", "/dev/null"), ("fifo", fifo), ("dangling link", dangling), ("folder", sub)):
                with self.subTest(tool=tool, output=name):
                    before = os.lstat(path)
                    rc, err = self.run_tool(tool, path)
                    self.assert_refused(tool, rc, err, not_regular)
                    after = os.lstat(path)
                    self.assertEqual((after.st_mode, after.st_ino, after.st_rdev),
                                     (before.st_mode, before.st_ino, before.st_rdev))
            self.assertEqual(os.readlink(dangling), "nowhere.mov")
            self.assertEqual(temporaries(folder), [])
            self.assertFalse(os.path.exists(os.path.join(folder, "nowhere.mov")))

    def test_a_replaced_file_keeps_its_mode_and_owner_and_a_link_stays_a_link(self):
        for tool in ("MovieRecode", "SeqMovie"):
            for user in self.users():
                with self.subTest(tool=tool, user=user):
                    folder = self.folder("%s-kept-%s" % (tool, user))
                    elsewhere = self.folder("%s-elsewhere-%s" % (tool, user))
                    owner = user if user is not None else NOBODY
                    files = {}
                    # The last name is the longest a new file's FSSpec names (63 bytes), with
                    # two-byte characters where the temporary name cuts it.
                    long_name = "long-" + "é" * 20 + "x" * 14 + ".mov"
                    self.assertEqual(len(long_name.encode()), 63)
                    for name, mode in (("private.mov", 0o600), ("shared.mov", 0o644), ("group.mov", 0o640),
                                       (long_name, 0o644)):
                        path = os.path.join(folder, name)
                        with open(path, "wb") as f:
                            f.write(OLD)
                        os.chmod(path, mode)
                        os.chown(path, owner, owner) if os.geteuid() == 0 else None
                        files[name] = (path, mode)
                    target = os.path.join(elsewhere, "target.mov")
                    with open(target, "wb") as f:
                        f.write(OLD)
                    os.chmod(target, 0o640)
                    os.chown(target, owner, owner) if os.geteuid() == 0 else None
                    link = os.path.join(folder, "link.mov")
                    os.symlink(target, link)
                    for name, (path, mode) in files.items():
                        rc, err = self.run_tool(tool, path, user)
                        self.assert_written(tool, rc, err, path)
                        st = os.stat(path)
                        self.assertEqual(stat.S_IMODE(st.st_mode), mode, name)
                        if os.geteuid() == 0:
                            self.assertEqual((st.st_uid, st.st_gid), (owner, owner), name)
                    rc, err = self.run_tool(tool, link, user)
                    self.assert_written(tool, rc, err, target)
                    self.assertEqual(os.readlink(link), target)
                    self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
                    self.assertEqual((temporaries(folder), temporaries(elsewhere)), ([], []))

    def test_read_only_file_and_read_only_folder(self):
        # A file or folder its user may not write: root may (its open would write the file, and it
        # may create files in any folder), anyone else is refused and the file stays as it was.
        for tool in ("MovieRecode", "SeqMovie"):
            for user in self.users():
                root = os.geteuid() == 0 and user is None
                with self.subTest(tool=tool, user=user):
                    folder = self.folder("%s-readonly-%s" % (tool, user))
                    locked = os.path.join(folder, "locked.mov")
                    with open(locked, "wb") as f:
                        f.write(OLD)
                    os.chmod(locked, 0o444)
                    if user is not None:
                        os.chown(locked, user, user)
                    rc, err = self.run_tool(tool, locked, user)
                    if root:
                        self.assert_written(tool, rc, err, locked)
                        self.assertEqual(stat.S_IMODE(os.stat(locked).st_mode), 0o444)
                    else:
                        self.assert_refused(tool, rc, err, "ERROR: The output %s is read-only\n" % locked)
                        with open(locked, "rb") as f:
                            self.assertEqual(f.read(), OLD)

                    closed = self.folder("%s-closed-%s" % (tool, user))
                    writable = os.path.join(closed, "writable.mov")
                    with open(writable, "wb") as f:
                        f.write(OLD)
                    os.chmod(writable, 0o666)
                    os.chmod(closed, 0o555)
                    rc, err = self.run_tool(tool, writable, user)
                    if root:
                        self.assert_written(tool, rc, err, writable)
                    else:
                        self.assert_refused(tool, rc, err, "ERROR: Cannot create a file beside %s: " % writable)
                        with open(writable, "rb") as f:
                            self.assertEqual(f.read(), OLD)
                    self.assertEqual((temporaries(folder), temporaries(closed)), ([], []))

    def test_another_users_file_in_a_sticky_folder(self):
        # In a shared folder with the sticky bit (as /tmp), only a file's owner, the folder's owner
        # or root may rename over the file, whoever may write it: the tools refuse before any work.
        # The file's owner is a user id nobody else has; the tool runs as nobody (or as root).
        if os.geteuid() != 0:
            self.skipTest("needs root to make files of other users")
        other = 65533
        refused = "belongs to another user in a folder where only its owner may replace it\n"
        cases = [
            # name, folder mode, folder owner, file owner, tool's user, refused
            ("another user's file", 0o1777, 0, other, NOBODY, True),
            ("its own file", 0o1777, 0, NOBODY, NOBODY, False),
            ("in its own sticky folder", 0o1777, NOBODY, other, NOBODY, False),
            ("in a folder without the sticky bit", 0o777, 0, other, NOBODY, False),
            ("as root", 0o1777, 0, other, None, False),
        ]
        for tool in ("MovieRecode", "SeqMovie"):
            for name, mode, folder_owner, file_owner, user, refuse in cases:
                with self.subTest(tool=tool, case=name):
                    folder = self.folder("%s-sticky-%s" % (tool, name.replace(" ", "-").replace("'", "")))
                    os.chown(folder, folder_owner, folder_owner)
                    os.chmod(folder, mode)
                    out = os.path.join(folder, "shared.mov")
                    with open(out, "wb") as f:
                        f.write(OLD)
                    os.chown(out, file_owner, file_owner)
                    os.chmod(out, 0o666)
                    rc, err = self.run_tool(tool, out, user)
                    if refuse:
                        self.assert_refused(tool, rc, err, "ERROR: The output %s %s" % (out, refused))
                        # Refused before the work: no conversion, no movie file begun.
                        self.assertNotIn("** BEGIN", err)
                        self.assertNotIn("CreateMovieFile", err)
                        with open(out, "rb") as f:
                            self.assertEqual(f.read(), OLD)
                    else:
                        self.assert_written(tool, rc, err, out)
                    self.assertEqual(temporaries(folder), [])


class KilledRunTest(Tools):
    def out_with_old(self, folder, name="out.mov"):
        out = os.path.join(folder, name)
        with open(out, "wb") as f:
            f.write(OLD)
        return out

    def stop_at_first_percent(self, out, then):
        """MovieRecode until its first percentage line (the conversion under way, its temporary file
        there), then `then`(process); returns the exit status."""
        p = subprocess.Popen(self.command("MovieRecode", out), stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
        for line in p.stderr:
            if line.startswith(b"** PERCENT: "):
                break
        self.assertEqual(len(temporaries(os.path.dirname(out))), 1)
        then(p)
        p.wait(timeout=60)
        p.stdin.close()
        p.stderr.close()
        return p.returncode

    def test_a_killed_conversion_leaves_what_was_there(self):
        def closed_stderr(p):
            # The parent stops reading: the next line the tool writes meets a closed pipe.
            p.stderr.close()
            p.stdin.write(b"0" * 100)
            p.stdin.flush()

        cases = [
            ("SIGTERM", lambda p: p.send_signal(signal.SIGTERM), -signal.SIGTERM),
            ("SIGINT", lambda p: p.send_signal(signal.SIGINT), -signal.SIGINT),
            ("SIGHUP", lambda p: p.send_signal(signal.SIGHUP), -signal.SIGHUP),
            ("closed standard error", closed_stderr, -signal.SIGPIPE),
        ]
        for name, then, status in cases:
            with self.subTest(name):
                folder = self.folder("killed-" + name.replace(" ", "-"))
                out = self.out_with_old(folder)
                self.assertEqual(self.stop_at_first_percent(out, then), status)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), OLD)
                self.assertEqual(temporaries(folder), [])

    def test_the_movie_is_in_place_when_the_end_is_told(self):
        # A parent that stops the tool as soon as it reads "** END" finds the new movie in place.
        for name, stop in (("SIGKILL", signal.SIGKILL), ("SIGTERM", signal.SIGTERM)):
            with self.subTest(name):
                folder = self.folder("ended-" + name)
                out = self.out_with_old(folder)
                p = subprocess.Popen(self.command("MovieRecode", out), stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL)
                for line in p.stderr:
                    if line.startswith(b"** PERCENT: "):
                        p.stdin.write(b"0")
                        p.stdin.flush()
                    elif line == b"** END\n":
                        p.send_signal(stop)
                        break
                p.wait(timeout=60)
                p.stdin.close()
                p.stderr.close()
                self.assertEqual(p.returncode, -stop)
                self.assertTrue(is_movie(out))
                self.assertEqual(temporaries(folder), [])

    def test_a_movie_that_cannot_be_put_in_place_fails_the_conversion(self):
        # The output becomes a folder while the conversion runs: the rename is refused, and that is
        # the conversion's error, told in its line, with no end message and nothing left behind.
        folder = self.folder("not-in-place")
        out = self.out_with_old(folder)
        p = subprocess.Popen(self.command("MovieRecode", out), stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
        lines = []
        for line in p.stderr:
            lines.append(line.decode("latin-1"))
            if line.startswith(b"** PERCENT: "):
                if line == b"** PERCENT: 100\n":
                    os.remove(out)
                    os.mkdir(out)
                p.stdin.write(b"0")
                p.stdin.flush()
        p.wait(timeout=60)
        p.stdin.close()
        p.stderr.close()
        err = "".join(lines)
        self.assertEqual(p.returncode, 0, err)
        self.assertNotIn("** END\n", err)
        self.assertTrue(err.endswith("error_callback(): Got error -48!\nConvertMovieToFile -48\n"), err)
        self.assertTrue(os.path.isdir(out))
        self.assertEqual(temporaries(folder), [])

    def test_a_file_size_limit_leaves_what_was_there(self):
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))

        for tool in ("MovieRecode", "SeqMovie"):
            with self.subTest(tool):
                folder = self.folder("limited-" + tool)
                out = self.out_with_old(folder)
                r = subprocess.run(self.command(tool, out), input=b"0" * 1000, capture_output=True, timeout=60,
                                   preexec_fn=limit)
                self.assertEqual(r.returncode, -signal.SIGXFSZ, r.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), OLD)
                self.assertEqual(temporaries(folder), [])

    def test_the_next_run_clears_what_a_killed_run_left(self):
        for tool in ("MovieRecode", "SeqMovie"):
            with self.subTest(tool):
                folder = self.folder("cleared-" + tool)
                out = self.out_with_old(folder)
                gone = subprocess.Popen(["true"])
                gone.wait()
                if tool == "MovieRecode":
                    # SIGKILL cannot be caught: the temporary file stays.
                    self.stop_at_first_percent(out, lambda p: p.kill())
                    left = temporaries(folder)
                    self.assertEqual(len(left), 1)
                else:
                    left = [".out.mov.%d.0.part" % gone.pid]
                    open(os.path.join(folder, left[0]), "wb").close()
                # A temporary file of a process that still runs, and one of another name, are kept.
                alive = ".out.mov.%d.7.part" % os.getpid()
                other = ".other.mov.%d.0.part" % gone.pid
                for name in (alive, other):
                    open(os.path.join(folder, name), "wb").close()
                rc, err = self.run_tool(tool, out)
                self.assert_written(tool, rc, err, out)
                self.assertEqual(temporaries(folder), sorted([alive, other]))


if __name__ == "__main__":
    RECODE, SEQMOVIE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
