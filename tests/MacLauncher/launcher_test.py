#!/usr/bin/python3
"""Runs JvmStarter64 and JvmStarter as child processes with small Java main classes.

Usage: launcher_test.py --bin DIR --jar JAR [--child-env NAME=VALUE ...] [unittest arguments]
The child environment (sanitizer runtime and options under the asan preset) is given apart so that
this interpreter itself does not run with it.
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN = JAR = None
CHILD_ENV = {}
ICON_TAIL = "/Contents/Resources/fennor_icon.icns"
ALERT = ("Java Runtime Environment (JRE) 1.5 Not Found\n"
         "You must install the latest Java update from the https://www.java.com/download.\n")


def unescape(text):
    units = re.sub(r"\\u([0-9a-f]{4})", lambda m: chr(int(m.group(1), 16)), text)
    return units.encode("utf-16", "surrogatepass").decode("utf-16")  # pairs of surrogates joined


class Run:
    """One finished launcher process: its status, its streams, and what ReportMain reported."""

    def __init__(self, completed):
        self.status = completed.returncode
        self.out = completed.stdout.decode("utf-8", "replace")
        self.err = completed.stderr.decode("utf-8", "replace")
        self.lines = self.out.splitlines()

    def reported(self, key):
        """Values of ReportMain's lines "<key> [value]", in order."""
        prefix = key + " ["
        return [unescape(line[len(prefix):-1]) for line in self.lines
                if line.startswith(prefix) and line.endswith("]")]

    def one(self, key):
        values = self.reported(key)
        assert len(values) == 1, (key, self.out, self.err)
        return values[0]

    def args(self):
        count = int(next(line.split()[1] for line in self.lines if line.startswith("argc ")))
        return [self.one("arg %d" % i) for i in range(count)]


def launch(args, program="JvmStarter64", env=None, cwd=None, exe=None, argv0=None,
           stack_limit=None, merged=False, timeout=120):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("JAVA_JVM_VERSION", "CF_JAVAVM_FRAMEWORK", "DISPLAY",
                                "MACH_STANDIN_FREE_PAGES", "MACH_STANDIN_PAGE_SIZE")}
    environment.update(CHILD_ENV)
    environment["MACH_STANDIN_FREE_PAGES"] = "262144"  # a modest heap unless a test says otherwise
    environment.update(env or {})
    exe = exe or os.path.join(BIN, program)

    def limit_stack():
        if stack_limit is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack_limit, resource.RLIM_INFINITY))

    completed = subprocess.run(
        [argv0 or exe] + list(args), executable=exe, env=environment, cwd=cwd, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT if merged else subprocess.PIPE,
        preexec_fn=limit_stack, timeout=timeout)
    if merged:
        completed.stderr = b""
    return Run(completed)


class Options(unittest.TestCase):
    """The command line as the virtual machine and main see it, and the environment variables."""

    def test_arguments_class_path_and_environment(self):
        run = launch(["-Xmx256m", "-cp", JAR, "launchertest.ReportMain", "one", "", "two words", "é€",
                      "\U0001F600"])
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(run.args(), ["one", "", "two words", "é€", "\U0001F600"])
        self.assertEqual(run.one("classpath"), JAR)
        icon = BIN + ICON_TAIL
        # The virtual machine lists its options without the class path, which it took as a property.
        self.assertEqual(run.reported("option"), ["-Xmx256m", "-Xms896m", "-Xmx896m", "-Xdock:icon=" + icon])
        self.assertEqual(run.one("APP_NAME"), "Fennor")
        self.assertEqual(run.one("APP_ICON"), icon)
        self.assertEqual(run.one("JAVA_JVM_VERSION"), "(null)")
        self.assertEqual(run.one("thread"), "main")
        self.assertIn("main class 'launchertest/ReportMain'", run.lines)
        pid = re.search(r"for process (\d+)$", run.lines[1]).group(1)
        self.assertEqual(run.lines[:9], [
            "FILE PATH " + BIN, "Setting app icon to %s for process %s" % (icon, pid), "use_quartz = 0",
            "host_statistics = 0", "Free count = 262144", "pageSize = 4096", "max heap 1024",
            "dockIconArg = -Xdock:icon=" + icon, "main class 'launchertest/ReportMain'"])

    def test_no_application_arguments(self):
        run = launch(["-cp", JAR, "launchertest.ReportMain"])
        self.assertEqual((run.status, run.args()), (0, []))

    def test_cp_only_as_a_prefix(self):
        with tempfile.TemporaryDirectory() as folder:
            os.mkdir(os.path.join(folder, "x"))
            shutil.copy(JAR, os.path.join(folder, "classes.jar"))
            # "-cpx" becomes "-Djava.class.path=x" with the next argument appended directly.
            run = launch(["-cpx", "/../classes.jar", "-Dx=-cp", "launchertest.ReportMain"], cwd=folder)
        self.assertEqual(run.status, 0, run.err)
        self.assertEqual(run.one("classpath"), "x/../classes.jar")
        self.assertEqual(run.one("property x"), "-cp")
        self.assertEqual(run.reported("option")[:2], ["-Dx=-cp", "-Xms896m"])


class Endings(unittest.TestCase):
    """Exit statuses and texts of every way the launcher ends."""

    def test_command_line_errors(self):
        cases = [
            ([], ["dockIconArg = ", "[JavaAppLauncher Error] Error, no main class specified."]),
            (["-cp"], ["[JavaAppLauncher Error] Error parsing class path.", "dockIconArg = ",
                       "[JavaAppLauncher Error] Error, no main class specified."]),
            (["-Xmx256m", "-cp"], ["[JavaAppLauncher Error] Error parsing class path.", "dockIconArg = ",
                                   "[JavaAppLauncher Error] Error, no main class specified."]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                run = launch(args, merged=True)
                self.assertEqual(run.status, 255)
                tail = [line for line in run.lines
                        if line.startswith("[JavaAppLauncher") or line.startswith("dockIconArg")]
                self.assertEqual([line[:len(e)] for line, e in zip(tail, expected)], expected, run.out)
                self.assertEqual(len(tail), len(expected), run.out)
                self.assertNotIn("main class '", run.out)

    def test_failures_after_the_virtual_machine_exists(self):
        cases = [
            ("launchertest.Missing", "java.lang.NoClassDefFoundError: launchertest/Missing"),
            ("", "java.lang.NoClassDefFoundError"),  # an empty argument is the main class, not an option
            ("launchertest.NoMain", "java.lang.NoSuchMethodError"),
            ("launchertest.ThrowingMain", "java.lang.IllegalStateException: thrown by main"),
        ]
        for main_class, described in cases:
            with self.subTest(main_class=main_class):
                run = launch(["-cp", JAR, main_class])
                self.assertEqual(run.status, 255)
                self.assertIn(described, run.err)
                self.assertNotIn("Not Found", run.err)  # no alert
                self.assertIn("main class '%s'" % main_class.replace(".", "/"), run.lines)

    def test_main_returns_while_a_thread_runs(self):
        run = launch(["-cp", JAR, "launchertest.LingeringMain"])
        self.assertEqual((run.status, run.err), (0, ""))
        self.assertEqual(run.lines[-2:], ["main returned", "worker done"])

    def test_virtual_machine_that_cannot_be_created(self):
        run = launch(["-Xmsbogus", "-cp", JAR, "launchertest.ReportMain"])
        self.assertEqual(run.status, 255)
        self.assertTrue(run.err.endswith("[JavaAppLauncher Error] Error starting up VM.\n" + ALERT), run.err)
        self.assertNotIn("argc", run.out)


class Heap(unittest.TestCase):
    """Heap figures from the free page count, in both builds."""

    def test_heap_sizes(self):
        cases = [  # free pages, max heap line, heap JvmStarter64, heap JvmStarter
            ("262144", 1024, 896, 896),
            ("76800", 300, 372, 372),
            ("786432", 3072, 2944, 1572),
            ("0", 0, 372, 372),
        ]
        for pages, figure, heap64, heap32 in cases:
            for program, heap in (("JvmStarter64", heap64), ("JvmStarter", heap32)):
                with self.subTest(pages=pages, program=program):
                    run = launch(["-cp", JAR, "launchertest.ReportMain"], program=program,
                                 env={"MACH_STANDIN_FREE_PAGES": pages})
                    self.assertEqual(run.status, 0, run.err)
                    self.assertIn("Free count = %s" % pages, run.lines)
                    self.assertIn("max heap %d" % figure, run.lines)
                    self.assertEqual(run.reported("option")[:2], ["-Xms%dm" % heap, "-Xmx%dm" % heap])

    def test_failed_statistics_query_gives_the_smallest_heap(self):
        run = launch(["-cp", JAR, "launchertest.ReportMain"], env={"MACH_STANDIN_FREE_PAGES": "fail"})
        self.assertEqual(run.status, 0, run.err)
        self.assertIn("host_statistics = 5", run.lines)
        self.assertIn("Free count = 0", run.lines)
        self.assertEqual(run.reported("option")[:2], ["-Xms372m", "-Xmx372m"])

    def test_free_memory_of_this_machine(self):
        run = launch(["launchertest.Missing"], env={"MACH_STANDIN_FREE_PAGES": ""})
        free = int(next(l.split()[-1] for l in run.lines if l.startswith("Free count = ")))
        self.assertGreater(free, 0)
        self.assertIn("pageSize = %d" % os.sysconf("SC_PAGESIZE"), run.lines)


class VersionProbe(unittest.TestCase):
    """The requested Java version in the Java framework's Versions folder."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.framework = os.path.join(self.folder.name, "JavaVM.framework")
        os.makedirs(os.path.join(self.framework, "Versions", "1.5"))

    def tearDown(self):
        self.folder.cleanup()

    def test_missing_version_shows_the_alert_without_a_virtual_machine(self):
        run = launch(["-cp", JAR, "launchertest.ReportMain"], env={"CF_JAVAVM_FRAMEWORK": self.framework})
        self.assertEqual((run.status, run.err), (255, ALERT))
        self.assertNotIn("argc", run.out)

    def test_present_version_is_published(self):
        os.mkdir(os.path.join(self.framework, "Versions", "1.6"))
        for program, version in (("JvmStarter64", "1.6"), ("JvmStarter", "1.5")):
            with self.subTest(program=program):
                run = launch(["-cp", JAR, "launchertest.ReportMain"], program=program,
                             env={"CF_JAVAVM_FRAMEWORK": self.framework})
                self.assertEqual(run.status, 0, run.err)
                self.assertEqual(run.one("JAVA_JVM_VERSION"), version)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
class AlertWindow(unittest.TestCase):
    """With a display, the alert is a window that holds the process until "OK" is pressed."""

    def setUp(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
                                        "-nolisten", "tcp"], pass_fds=[write_end],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.display = ":" + pipe.readline().strip()
        self.folder = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.folder.name, "JavaVM.framework", "Versions"))

    def tearDown(self):
        self.server.terminate()
        self.server.wait()
        self.folder.cleanup()

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=dict(os.environ, DISPLAY=self.display),
                              stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode()

    def test_ok_ends_the_process(self):
        environment = dict(os.environ, **CHILD_ENV, DISPLAY=self.display,
                           CF_JAVAVM_FRAMEWORK=os.path.join(self.folder.name, "JavaVM.framework"))
        launcher = subprocess.Popen([os.path.join(BIN, "JvmStarter64"), "-cp", JAR, "launchertest.ReportMain"],
                                    env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            window = self.xdotool("search", "--sync", "--name", "Java Runtime Environment").split()[0]
            geometry = dict(line.split("=") for line in self.xdotool("getwindowgeometry", "--shell", window).split())
            self.assertIsNone(launcher.poll())
            # The OK button sits in the bottom right corner.
            x = int(geometry["X"]) + int(geometry["WIDTH"]) - 60
            y = int(geometry["Y"]) + int(geometry["HEIGHT"]) - 33
            self.xdotool("mousemove", str(x), str(y), "click", "1")
            out, err = launcher.communicate(timeout=60)
        finally:
            if launcher.poll() is None:
                launcher.kill()
                launcher.wait()
        self.assertEqual((launcher.returncode, err), (255, b""))
        self.assertNotIn(b"argc", out)


class Bundle(unittest.TestCase):
    """The dock icon path from the main bundle, or from the executable's path as invoked."""

    def run_from(self, folder):
        macos = os.path.join(folder, "Contents", "MacOS")
        os.makedirs(macos)
        exe = os.path.join(macos, "JvmStarter64")
        shutil.copy(os.path.join(BIN, "JvmStarter64"), exe)
        return launch(["-cp", JAR, "launchertest.ReportMain"], exe=exe, argv0="Fennor"), exe

    def test_icon_paths(self):
        with tempfile.TemporaryDirectory() as root:
            long_name = os.path.join(root, *(["d" * 100] * 5), "Fennor.app")
            cases = [  # bundle folder, whether its path is used
                (os.path.join(root, "Fennor.app"), True),
                (os.path.join(root, "Café", "Fennor.app"), True),
                (os.path.join(root, "日本", "Fennor.app"), False),  # not in Mac OS Roman
                (long_name, False),  # more than 511 bytes
            ]
            for bundle, from_bundle in cases:
                with self.subTest(bundle=bundle[len(root):]):
                    run, _ = self.run_from(bundle)
                    self.assertEqual(run.status, 0, run.err)
                    if from_bundle:
                        icon = bundle + ICON_TAIL
                        self.assertEqual(run.lines[0], "FILE PATH " + bundle)
                    else:
                        icon = "Fennor/../../Resources/fennor_icon.icns"
                        self.assertFalse(any(l.startswith("FILE PATH") for l in run.lines))
                    self.assertEqual(run.one("APP_ICON"), icon)
                    self.assertEqual(run.reported("option")[-1], "-Xdock:icon=" + icon)


class Stack(unittest.TestCase):
    """The virtual-machine thread's stack follows the soft stack limit."""

    def depth(self, limit):
        run = launch(["-cp", JAR, "launchertest.StackDepth"], stack_limit=limit)
        self.assertEqual(run.status, 0, run.err)
        return int(next(l.split()[1] for l in run.lines if l.startswith("depth ")))

    def test_stack_follows_the_limit(self):
        small, large = self.depth(2 << 20), self.depth(32 << 20)
        self.assertGreater(large, 4 * small)

    def test_unlimited_stack_limit_uses_the_default(self):
        self.assertGreater(self.depth(resource.RLIM_INFINITY), 0)

    def test_thread_that_cannot_be_created_ends_the_launcher(self):
        # A stack larger than the address space: the virtual-machine thread cannot be created.
        run = launch(["-cp", JAR, "launchertest.StackDepth"], stack_limit=1 << 50)
        self.assertEqual(run.status, 255)
        self.assertRegex(run.err, r"^\[JavaAppLauncher Error\] Error creating VM thread: .+\n$")
        self.assertNotIn("depth", run.out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--jar", required=True)
    parser.add_argument("--child-env", action="append", default=[])
    options, rest = parser.parse_known_args()
    BIN, JAR = os.path.realpath(options.bin), os.path.realpath(options.jar)
    CHILD_ENV = dict(item.split("=", 1) for item in options.child_env if item)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
