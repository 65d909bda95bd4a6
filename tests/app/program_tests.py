#!/usr/bin/python3
"""The real velomark binary, from the outside: start-up with missing runtime
components, the install offers on screen, and how the process ends when its
window is closed.

    program_tests.py --binary BUILD/src/app/velomark --source SOURCE_DIR [unittest args]

Components are hidden from the program only, in a private mount namespace
(unshare -m) where an overlay with a whiteout covers the directory that holds
them: the system itself is never touched. Dialogs are read through AT-SPI and
answered with the keyboard (xdotool); the main window is closed with a real
WM_DELETE_WINDOW message, as a window manager would send it. The speedtest.net
and speech-dispatcher services are the fakes in tests/fakes, on 127.0.0.1 and
a private socket. An install command can only reach a fake `pip` that records
its arguments.

Needs an X display and a D-Bus session bus; without them it starts itself
again under xvfb-run and dbus-run-session.
"""

import argparse
import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PYTHON = "/usr/bin/python3"
DIST_PACKAGES = "/usr/lib/python3/dist-packages"
LIBRARY_DIR = "/usr/lib/x86_64-linux-gnu"
SPEECH_LIBRARY = "libspeechd.so.2"
TOOLKIT_LIBRARY = "libwx_gtk3u_core-3.2.so.0"

WINDOW_TITLE = "Velomark, by Orvandel (v0.4, Under the development)"
OFFER_CAPTION = "Velomark Runtime error"
SPEEDTEST_PREFIX = ("Speedtest module is not installed.\nWould you like to install it now? "
                    "(Requires pip)\n\nDescription:\n")
SPEECH_PREFIX = ("cytolk module is not installed.\nWould you like to install it now? "
                 "(Requires pip)\n\nDescription:\n")

# Deadlines only keep a broken run from hanging; every wait ends as soon as
# its condition holds.
DEADLINE = 30.0

BINARY = None
SOURCE = None


# --- waiting ----------------------------------------------------------------

def wait_for(condition, what, deadline=DEADLINE):
    """Polls condition() until it returns something truthy; returns that."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def wait_exit(process, deadline=DEADLINE):
    try:
        return process.wait(timeout=deadline)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program did not end") from None


# --- X and AT-SPI --------------------------------------------------------------

def find_windows(pid, title_regex):
    """Visible top-level windows of the process whose title matches."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                          "--name", title_regex],
                         capture_output=True, text=True).stdout
    return [int(line) for line in out.split()]


def wait_window(pid, title_regex):
    windows = wait_for(lambda: find_windows(pid, title_regex), "a window titled " + title_regex)
    return windows[0]


def press(window, keys):
    """Gives the window the keyboard focus and presses the keys on it."""
    subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True, timeout=DEADLINE)
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True, timeout=DEADLINE)


def send_delete_window(window):
    """What a window manager sends when the user closes a window."""
    from Xlib import X, display, protocol
    d = display.Display()
    try:
        w = d.create_resource_object("window", window)
        protocols = d.intern_atom("WM_PROTOCOLS")
        delete = d.intern_atom("WM_DELETE_WINDOW")
        assert delete in (w.get_wm_protocols() or []), "the window does not take WM_DELETE_WINDOW"
        event = protocol.event.ClientMessage(window=w, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(event, event_mask=X.NoEventMask)
        # A round trip, not just a flush: the server may drop requests still
        # queued from a client that hangs up right after writing them.
        d.sync()
    finally:
        d.close()


def window_geometry(window):
    """(x, y, width, height) of the window on its screen, and the screen's
    (width, height)."""
    from Xlib import display
    d = display.Display()
    try:
        w = d.create_resource_object("window", window)
        root = d.screen().root
        size = w.get_geometry()
        origin = root.translate_coords(w, 0, 0)
        screen = root.get_geometry()
        return (origin.x, origin.y, size.width, size.height), (screen.width, screen.height)
    finally:
        d.close()


def window_exists(window):
    from Xlib import display, error
    d = display.Display()
    try:
        attributes = d.create_resource_object("window", window).get_attributes()
        return attributes.map_state != 0  # IsUnmapped
    except error.BadWindow:
        return False
    finally:
        d.close()


ATSPI_DUMP = r"""
import json, sys, pyatspi
pid = int(sys.argv[1])
found = []
def walk(node, depth):
    if node is None or depth > 30:
        return
    role = node.getRoleName()
    if role in ("alert", "dialog", "frame", "label", "push button"):
        found.append([role, node.name or ""])
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), depth + 1)
for app in pyatspi.Registry.getDesktop(0):
    try:
        if app is not None and app.get_process_id() == pid:
            walk(app, 0)
    except Exception:
        pass
print(json.dumps(found))
"""


def accessible_nodes(pid):
    """[role, name] of the dialogs, labels and buttons the process shows, as a
    screen reader gets them. A fresh client each time: the registry's view of
    a process that just started is not cached anywhere."""
    out = subprocess.run([PYTHON, "-c", ATSPI_DUMP, str(pid)], capture_output=True, text=True,
                         timeout=DEADLINE).stdout
    try:
        return [tuple(node) for node in json.loads(out or "[]")]
    except ValueError:
        return []


def wait_for_label(pid, text):
    """Waits until a label with exactly this text is shown; returns all nodes."""
    def shown():
        nodes = accessible_nodes(pid)
        return nodes if ("label", text) in nodes else None
    try:
        return wait_for(shown, "a label " + repr(text))
    except AssertionError:
        raise AssertionError("no label %r; the program shows %r" % (text, accessible_nodes(pid))) from None


class AccessibilityBus:
    """The AT-SPI bus inside this D-Bus session, so that GTK publishes the
    program's widgets."""

    def __init__(self):
        self.process = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        # Its bus daemon and the registry run in its process group.
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=DEADLINE)


# --- fakes --------------------------------------------------------------------

def read_jsonl(path):
    """The whole lines of a fake's log, as records; none while it is absent."""
    try:
        with open(path, encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.endswith("\n")]
    except FileNotFoundError:
        return []


class FakeSpeech:
    def __init__(self, directory):
        self.socket = os.path.join(directory, "speechd.sock")
        self.log = os.path.join(directory, "spoken.jsonl")
        self.process = subprocess.Popen(
            [PYTHON, os.path.join(SOURCE, "tests/fakes/fake_ssip.py"), "--socket", self.socket, "--log", self.log],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline()
        if not ready.startswith("READY"):
            raise RuntimeError("fake_ssip.py did not start: %r" % ready)

    def environment(self):
        return {"SPEECHD_ADDRESS": "unix_socket:" + self.socket, "SPEECHD_CMD": "false"}

    def spoken(self):
        return [r["text"] for r in read_jsonl(self.log) if r.get("event") == "speak"]

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


class FakeSpeedtest:
    def __init__(self, directory, flags):
        port_file = os.path.join(directory, "port")
        self.log = os.path.join(directory, "requests.jsonl")
        # Its standard input is a pipe only we write to: if this script dies,
        # the fake sees end of file and leaves too.
        self.process = subprocess.Popen(
            [PYTHON, os.path.join(SOURCE, "tests/fakes/fake_speedtest.py"), "--port-file", port_file,
             "--log", self.log, "--lifeline"] + flags,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)

        def port():
            try:
                with open(port_file) as f:
                    return int(f.read().strip() or 0)
            except (FileNotFoundError, ValueError):
                return 0
        self.port = wait_for(port, "the fake speedtest service to listen")

    def environment(self):
        proxy = "http://127.0.0.1:%d" % self.port
        return {"http_proxy": proxy, "HTTP_PROXY": proxy}

    def requests(self, kind):
        return [r for r in read_jsonl(self.log) if r.get("kind") == kind]

    def stop(self):
        self.process.send_signal(signal.SIGCONT)
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()


# --- the program ----------------------------------------------------------------

def can_hide_files():
    """Whether this machine lets us make a private mount namespace with an
    overlay (root, or the capability to)."""
    with tempfile.TemporaryDirectory() as directory:
        lower, upper, work, target = (os.path.join(directory, name) for name in ("l", "u", "w", "t"))
        for path in (lower, upper, work, target):
            os.mkdir(path)
        result = subprocess.run(["unshare", "-m", "mount", "-t", "overlay", "overlay", "-o",
                                 "lowerdir=%s,upperdir=%s,workdir=%s" % (lower, upper, work), target],
                                capture_output=True)
        return result.returncode == 0


class Program:
    """One run of velomark. `hide` lists files that the program must not see,
    `replace` maps files to the contents it sees instead."""

    def __init__(self, test, hide=(), replace=None, env=None, unset=(), pip="exit 1\n"):
        self.directory = tempfile.mkdtemp(prefix="velomark-program-")
        test.addCleanup(shutil.rmtree, self.directory, True)
        self.pip_log = os.path.join(self.directory, "pip.log")
        bin_dir = os.path.join(self.directory, "bin")
        os.mkdir(bin_dir)
        # The only installer the program can reach: it records its arguments,
        # then does what `pip` says (by default it fails, as an installer
        # that isn't there would).
        pip_path = os.path.join(bin_dir, "pip")
        with open(pip_path, "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> %s\n%s" % (shlex.quote(self.pip_log), pip))
        os.chmod(pip_path, 0o755)

        overlays = {}
        for path in hide:
            overlays.setdefault(os.path.dirname(path), []).append((os.path.basename(path), None))
        for path, content in (replace or {}).items():
            overlays.setdefault(os.path.dirname(path), []).append((os.path.basename(path), content))
        mounts = []
        for n, (lower, entries) in enumerate(sorted(overlays.items())):
            upper = os.path.join(self.directory, "upper%d" % n)
            work = os.path.join(self.directory, "work%d" % n)
            os.mkdir(upper)
            os.mkdir(work)
            for name, content in entries:
                if content is None:
                    os.mknod(os.path.join(upper, name), stat.S_IFCHR | 0o600, os.makedev(0, 0))  # whiteout
                else:
                    with open(os.path.join(upper, name), "w") as f:
                        f.write(content)
            mounts.append("mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s"
                          % (lower, upper, work, lower))
        # unshare and sh both exec: the pid is the program's own.
        command = ["unshare", "-m", "sh", "-c", " && ".join(mounts + ['exec "$0"']), BINARY] if mounts else [BINARY]

        environment = dict(os.environ)
        environment.pop("NO_AT_BRIDGE", None)
        environment["PATH"] = bin_dir + ":/usr/bin:/bin"
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                     "no_proxy", "NO_PROXY") + tuple(unset):
            environment.pop(name, None)
        # Nothing may reach a real speech server or the Internet by accident.
        environment["SPEECHD_ADDRESS"] = "unix_socket:" + os.path.join(self.directory, "no-speech.sock")
        environment["SPEECHD_CMD"] = "false"
        environment["http_proxy"] = environment["HTTP_PROXY"] = "http://127.0.0.1:9"
        environment.update(env or {})

        self.stderr_path = os.path.join(self.directory, "stderr")
        self.stderr_file = open(self.stderr_path, "w")
        test.addCleanup(self.stderr_file.close)
        self.process = subprocess.Popen(command,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr_file, env=environment)
        test.addCleanup(self.kill)
        self.pid = self.process.pid

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def running(self):
        return self.process.poll() is None

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def pip_calls(self):
        try:
            with open(self.pip_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


# --- the tests ------------------------------------------------------------------

HIDING = None


def setUpModule():
    global HIDING
    HIDING = can_hide_files()


class InstallOffers(unittest.TestCase):
    """A component that can't be loaded: its offer, and nothing else."""

    def setUp(self):
        if not HIDING:
            self.skipTest("no private mount namespace with overlayfs here")

    def answer_offer(self, program, message, keys):
        window = wait_window(program.pid, "^%s$" % OFFER_CAPTION)
        nodes = wait_for_label(program.pid, message)
        self.assertEqual([n for n in nodes if n[0] == "push button"], [("push button", "No"), ("push button", "Yes")])
        self.assertEqual(sum(1 for n in nodes if n[0] in ("alert", "dialog", "frame")), 1,
                         "one dialog and no main window: %r" % nodes)
        press(window, keys)

    def test_missing_measurement_library_is_offered_alone_and_no_ends_it(self):
        # The speech library is missing too, but only the first offer is made.
        program = Program(self, hide=[os.path.join(DIST_PACKAGES, "speedtest.py"),
                                      os.path.join(LIBRARY_DIR, SPEECH_LIBRARY)])
        self.answer_offer(program, SPEEDTEST_PREFIX + "ModuleNotFoundError: No module named 'speedtest'\n",
                          "alt+n")
        self.assertEqual(wait_exit(program.process), 0, program.stderr())
        self.assertEqual(program.pip_calls(), [])

    def test_missing_speech_library_no_ends_it(self):
        program = Program(self, hide=[os.path.join(LIBRARY_DIR, SPEECH_LIBRARY)])
        self.answer_offer(program, SPEECH_PREFIX + "velomark::LibraryLoadError: " + SPEECH_LIBRARY +
                          ": cannot open shared object file: No such file or directory\n", "alt+n")
        self.assertEqual(wait_exit(program.process), 0, program.stderr())
        self.assertEqual(program.pip_calls(), [])

    def answer_box(self, program, caption, message):
        """Waits for the box that follows a Yes, checks it is alone, and
        presses its only button."""
        nodes = wait_for_label(program.pid, message)
        self.assertEqual([n for n in nodes if n[0] == "push button"], [("push button", "OK")], nodes)
        self.assertTrue(program.running())
        windows = wait_for(lambda: find_windows(program.pid, "^%s$" % caption), "the box's window")
        self.assertEqual(len(windows), 1)
        press(windows[0], "Return")

    def test_yes_with_a_failing_installer_says_so_and_ends_with_1(self):
        program = Program(self, hide=[os.path.join(DIST_PACKAGES, "speedtest.py")], pip="exit 1\n")
        self.answer_offer(program, SPEEDTEST_PREFIX + "ModuleNotFoundError: No module named 'speedtest'\n",
                          "alt+y")
        # The command ran to its end before the box came up.
        self.answer_box(program, OFFER_CAPTION, 'Speedtest module is still not installed.\n\n'
                        'The command "pip install speedtest-cli" ended with exit status 1.')
        self.assertEqual(program.pip_calls(), ["install speedtest-cli"])
        self.assertEqual(wait_exit(program.process), 1, program.stderr())

    def test_yes_with_an_installer_that_installs_nothing_names_what_is_still_missing(self):
        # pip of another interpreter: it ends with 0, and our interpreter
        # still finds no module.
        program = Program(self, hide=[os.path.join(DIST_PACKAGES, "speedtest.py")], pip="exit 0\n")
        self.answer_offer(program, SPEEDTEST_PREFIX + "ModuleNotFoundError: No module named 'speedtest'\n",
                          "alt+y")
        self.answer_box(program, OFFER_CAPTION, 'Speedtest module is still not installed.\n\n'
                        'The command "pip install speedtest-cli" ended without an error, but the component '
                        "still cannot be loaded:\nModuleNotFoundError: No module named 'speedtest'\n")
        self.assertEqual(program.pip_calls(), ["install speedtest-cli"])
        self.assertEqual(wait_exit(program.process), 1, program.stderr())

    def test_yes_with_an_installer_that_works_confirms_and_ends_with_0(self):
        # The installer puts the module into a directory of the search path
        # that did not exist when the program first looked: only a fresh look
        # finds it.
        copy = os.path.join(tempfile.mkdtemp(prefix="velomark-site-"), "speedtest.py")
        self.addCleanup(shutil.rmtree, os.path.dirname(copy), True)
        shutil.copy(os.path.join(DIST_PACKAGES, "speedtest.py"), copy)
        site = os.path.join(os.path.dirname(copy), "site")
        program = Program(self, hide=[os.path.join(DIST_PACKAGES, "speedtest.py")], env={"PYTHONPATH": site},
                          pip="mkdir %s && cp %s %s/\n" % (shlex.quote(site), shlex.quote(copy), shlex.quote(site)))
        self.answer_offer(program, SPEEDTEST_PREFIX + "ModuleNotFoundError: No module named 'speedtest'\n",
                          "alt+y")
        self.answer_box(program, "Speedtest Installed",
                        "Speedtest module installed successfully, please restart the program.")
        self.assertEqual(wait_exit(program.process), 0, program.stderr())

    def test_other_error_while_loading_ends_with_status_1_and_a_description(self):
        program = Program(self, replace={
            os.path.join(DIST_PACKAGES, "speedtest.py"): "raise RuntimeError('broken on purpose')\n"})
        self.assertEqual(wait_exit(program.process), 1)
        self.assertEqual(program.stderr(), "velomark: RuntimeError: broken on purpose\n")

    def test_offer_that_cannot_be_shown_ends_with_status_1(self):
        program = Program(self, hide=[os.path.join(DIST_PACKAGES, "speedtest.py")], unset=("DISPLAY",))
        self.assertEqual(wait_exit(program.process), 1)
        self.assertEqual(program.stderr(), "velomark: std::runtime_error: the GUI toolkit could not be started\n")
        self.assertEqual(program.pip_calls(), [])

    def test_missing_toolkit_is_refused_by_the_dynamic_loader(self):
        # The toolkit is linked in: without it the program never starts, and
        # the loader ends the process with its own status.
        program = Program(self, hide=[os.path.join(LIBRARY_DIR, TOOLKIT_LIBRARY)])
        self.assertEqual(wait_exit(program.process), 127)
        self.assertIn(TOOLKIT_LIBRARY + ": cannot open shared object file", program.stderr())


class MainFailures(unittest.TestCase):
    def test_toolkit_that_cannot_start_ends_with_status_1(self):
        # Everything loads, but there is no display to show the window on.
        program = Program(self, unset=("DISPLAY", "WAYLAND_DISPLAY"))
        self.assertEqual(wait_exit(program.process), 1)
        self.assertEqual(program.stderr(), "velomark: std::runtime_error: the GUI toolkit could not be started\n")


class ClosingTheWindow(unittest.TestCase):
    """How the process ends when the user closes the main window."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="velomark-services-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        self.speech = FakeSpeech(self.directory)
        self.addCleanup(self.speech.stop)

    def start(self, speedtest_flags):
        self.service = FakeSpeedtest(self.directory, speedtest_flags)
        self.addCleanup(self.service.stop)
        env = dict(self.speech.environment())
        env.update(self.service.environment())
        program = Program(self, env=env)
        window = wait_window(program.pid, "^" + WINDOW_TITLE.replace("(", r"\(").replace(")", r"\)") + "$")
        return program, window

    def close(self, program, window):
        send_delete_window(window)
        wait_for(lambda: not window_exists(window) or not program.running(), "the window to go away")

    def test_closed_while_idle_ends_at_once(self):
        program, window = self.start([])
        self.assertEqual(len(find_windows(program.pid, ".")), 1, "exactly one window")
        (x, y, width, height), (screen_width, screen_height) = window_geometry(window)
        self.assertEqual((width, height), (800, 600))
        self.assertLessEqual(abs(2 * x + width - screen_width), 1, "centred across")
        self.assertLessEqual(abs(2 * y + height - screen_height), 1, "centred down")
        self.close(program, window)
        self.assertEqual(wait_exit(program.process, deadline=10), 0, program.stderr())
        self.assertEqual(self.speech.spoken(), [], "nothing is spoken until the user acts")

    def test_closed_during_a_test_ends_after_the_test(self):
        program, window = self.start(["--test-length", "2"])
        press(window, "ctrl+t")
        wait_for(lambda: self.service.requests("download"), "the test to download")
        # Hold the test where it is while the window goes, so that it is
        # certainly still running when the event loop has ended.
        self.service.process.send_signal(signal.SIGSTOP)
        try:
            self.close(program, window)
            self.assertTrue(program.running(), "the process must wait for the test")
            self.assertFalse([t for t in self.speech.spoken() if t.startswith("Test completed: ")])
        finally:
            self.service.process.send_signal(signal.SIGCONT)
        status = wait_exit(program.process, deadline=60)
        # Read only after the exit: the last words had reached the speech
        # service by then.
        spoken = self.speech.spoken()
        self.assertEqual(status, 0, program.stderr())
        self.assertTrue(spoken and spoken[-1].startswith("Test completed: "), spoken)
        self.assertIn("Testing upload speed.", spoken)

    def test_closed_during_a_fetch_ends_at_once(self):
        # Server 1 answers its latency probes only after a minute: the fetch
        # worker is held in the probe for far longer than the wait below.
        program, window = self.start(["--slow", "1=60"])
        press(window, "ctrl+f")
        wait_for(lambda: [r for r in self.service.requests("latency") if r["server"] == "1"],
                 "the fetch to probe server 1")
        self.close(program, window)
        self.assertEqual(wait_exit(program.process, deadline=15), 0, program.stderr())
        spoken = self.speech.spoken()
        self.assertIn("Fetching server list, please wait...", spoken)
        self.assertNotIn("Server list fetched successfully, please select a server to test with.", spoken)


# --- the session -------------------------------------------------------------------

def main():
    global BINARY, SOURCE
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    SOURCE = os.path.abspath(args.source)

    me = [PYTHON, os.path.abspath(__file__)] + sys.argv[1:]
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24"] + me)
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--"] + me)

    bus = AccessibilityBus()
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        bus.stop()
    result = program.result
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)


if __name__ == "__main__":
    main()
