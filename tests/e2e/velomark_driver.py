"""Drives the real Velomark program as a screen-reader user would meet it.

One `Session` starts the program against the fake measurement service and the
fake speech service, sends it keys through the X server (xdotool, XTEST) and
reads its window through AT-SPI, the interface Orca reads. Closing the window
is a WM_DELETE_WINDOW client message, as a window manager would send it (there
is none under Xvfb).

The accessibility bus itself is started once per test process by
`AccessibilityBus`, inside the session D-Bus of the test command.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
# pyatspi calls Atspi's deprecated interface getters on every query.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")
import pyatspi  # noqa: E402
from Xlib import X, Xatom, display as xdisplay, protocol  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(os.path.dirname(HERE), "fakes")
PYTHON = "/usr/bin/python3"

WINDOW_TITLE = "Velomark, by Orvandel (v0.4, Under the development)"
DIALOG_TITLE = "Velomark Runtime error"

# Generous bounds for things that happen in well under a second when all is
# well: they only decide how long a broken program is waited for.
WAIT = float(os.environ.get("VELOMARK_E2E_WAIT", "60"))


class E2EError(AssertionError):
    pass


def pump_events():
    """Delivers the AT-SPI events that have arrived to their listeners."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(predicate, what, timeout=WAIT, interval=0.02):
    """Returns the first true value of `predicate`, or fails naming `what`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        pump_events()
        try:
            value = predicate()
            if value:
                return value
        except (GLib.Error, RuntimeError, LookupError) as error:
            # A control may vanish or change under us while we read it.
            last_error = error
        if time.monotonic() > deadline:
            detail = " (last error: %s)" % last_error if last_error else ""
            raise E2EError("timed out after %.0f s waiting for %s%s" % (timeout, what, detail))
        time.sleep(interval)


class AccessibilityBus:
    """The AT-SPI bus of this test process: a launcher and its registry."""

    def __init__(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise E2EError("no session D-Bus: run inside dbus-run-session")
        if not os.environ.get("DISPLAY"):
            raise E2EError("no X display: run inside xvfb-run")
        # Its own process group: the bus daemon and the registry it starts go
        # with it. Its output must not hold the test runner's pipe open.
        self.process = subprocess.Popen(
            ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def captions(accessible):
    """The names of the captions that label this object (LABELLED_BY)."""
    names = []
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(relation.getNTargets()):
                target = relation.getTarget(i)
                if target is not None and target.name:
                    names.append(target.name)
    return names


def accessible_name(accessible):
    """The name a screen reader announces for a control: the captions that
    label it or, without one, its own name. (A combo box's own name is the
    entry it shows, which Orca reads after the caption.)"""
    return " ".join(captions(accessible)) or accessible.name or ""


def walk(accessible):
    yield accessible
    for child in accessible:
        if child is not None:
            yield from walk(child)


def states(accessible):
    return set(accessible.getState().getStates())


class Window:
    """The controls of the main window, read anew on every call."""

    CONTROL_ROLES = {
        pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_PROGRESS_BAR, pyatspi.ROLE_LABEL,
        pyatspi.ROLE_TABLE, pyatspi.ROLE_COMBO_BOX,
    }

    def __init__(self, frame):
        self.frame = frame
        self._controls = None

    def controls(self):
        """The controls in the order of the column, top to bottom, read from
        the tree anew."""
        self.frame.clear_cache()
        return [a for a in walk(self.frame) if a.getRole() in self.CONTROL_ROLES]

    def summary(self):
        """(role name, announced name) of every control, top to bottom."""
        return [(c.getRoleName(), accessible_name(c)) for c in self.controls()]

    def _of_role(self, role):
        # The controls live as long as the window: found once, then read
        # afresh on every call.
        if self._controls is None:
            self._controls = self.controls()
        found = [c for c in self._controls if c.getRole() == role]
        for c in found:
            c.clear_cache()
        return found

    def test_button(self):
        return self._of_role(pyatspi.ROLE_PUSH_BUTTON)[0]

    def fetch_button(self):
        return self._of_role(pyatspi.ROLE_PUSH_BUTTON)[1]

    def button_label(self):
        return self.test_button().name

    def gauge(self):
        return self._of_role(pyatspi.ROLE_PROGRESS_BAR)[0]

    def gauge_value(self):
        return self.gauge().queryValue().currentValue

    def current_list(self):
        return self._of_role(pyatspi.ROLE_TABLE)[0]

    def history_list(self):
        return self._of_role(pyatspi.ROLE_TABLE)[1]

    def combo(self):
        return self._of_role(pyatspi.ROLE_COMBO_BOX)[0]

    @staticmethod
    def rows(table):
        table.clear_cache()
        t = table.queryTable()
        return [t.getAccessibleAt(r, 0).name for r in range(t.nRows)]

    def current_rows(self):
        return self.rows(self.current_list())

    def history_rows(self):
        return self.rows(self.history_list())

    def selector_entries(self):
        combo = self.combo()
        combo.clear_cache()
        menus = [c for c in combo if c is not None and c.getRole() == pyatspi.ROLE_MENU]
        if not menus:
            return []
        menus[0].clear_cache()
        return [item.name for item in menus[0] if item is not None]

    def selected_entry(self):
        """The entry the selector shows as chosen (what Orca reads after the
        caption), or "" when none is."""
        combo = self.combo()
        combo.clear_cache()
        return combo.name or ""

    def focused(self):
        """The control that holds the keyboard focus, or None."""
        for accessible in walk(self.frame):
            if pyatspi.STATE_FOCUSED in states(accessible):
                return accessible
        return None


class Session:
    """One run of the program with its two fake services."""

    def __init__(self, binary, name, service_args=(), speech=True, closed_streams=False):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="velomark-e2e-%s-" % name)
        self.service_log = os.path.join(self.dir, "service.jsonl")
        self.speech_log = os.path.join(self.dir, "speech.jsonl")
        self.speech_socket = os.path.join(self.dir, "ssip.sock")
        self.service_args = list(service_args)
        self.speech = speech
        # Start the program with descriptors 0, 1 and 2 closed, as some
        # desktop launchers do; its output then goes nowhere.
        self.closed_streams = closed_streams
        self.children = []
        self.app = None
        self.gauge_values = []
        self._listener = None
        self._x = None

    # --- processes -------------------------------------------------------

    def _spawn(self, argv, name, env=None, stdin=subprocess.DEVNULL, stdout=None):
        out = open(os.path.join(self.dir, name + ".out"), "wb")
        process = subprocess.Popen(
            argv, env=env, stdin=stdin, stdout=stdout or out, stderr=out,
            start_new_session=True)
        out.close()
        self.children.append(process)
        return process

    def start(self):
        port_file = os.path.join(self.dir, "port")
        self.service = self._spawn(
            [PYTHON, os.path.join(FAKES, "fake_speedtest.py"), "--port-file", port_file,
             "--log", self.service_log, "--lifeline"] + self.service_args,
            "service", stdin=subprocess.PIPE)
        if self.speech:
            self.speech_service = self._spawn(
                [PYTHON, os.path.join(FAKES, "fake_ssip.py"), "--socket", self.speech_socket,
                 "--log", self.speech_log], "speech", stdout=subprocess.PIPE)
            ready = self.speech_service.stdout.readline().decode()
            if not ready.startswith("READY"):
                raise E2EError("the fake speech service did not start: %r" % ready)
        wait_for(lambda: os.path.exists(port_file), "the fake measurement service's port")
        with open(port_file) as f:
            port = f.read().strip()

        env = dict(os.environ)
        # The accessibility bridge must load: GTK 3 links it in and starts it
        # unless this is set.
        env.pop("NO_AT_BRIDGE", None)
        env["http_proxy"] = "http://127.0.0.1:%s" % port
        env.pop("https_proxy", None)
        env["no_proxy"] = ""
        # Never the real speech-dispatcher: with speech "absent" the socket
        # simply does not exist, and no server may be autospawned.
        env["SPEECHD_ADDRESS"] = "unix_socket:%s" % self.speech_socket
        env["SPEECHD_CMD"] = "false"
        argv = [self.binary]
        if self.closed_streams:
            # The shell closes them and execs: the pid is the program's own.
            argv = ["/bin/sh", "-c", 'exec "$0" <&- >&- 2>&-', self.binary]
        self.app = self._spawn(argv, "velomark", env=env)

        self.frame = wait_for(self._find_frame, "the main window in the AT-SPI tree")
        self.window = Window(self.frame)
        # wx links the captions on its first idle pass: once the selector is
        # labelled, the window is ready for the keyboard.
        wait_for(lambda: accessible_name(self.window.combo()) == "Select Server:",
                 "the server selector's caption link")
        self._listener = pyatspi.Registry.registerEventListener(
            self._on_value_change, "object:property-change:accessible-value")
        self.xid = wait_for(lambda: self._x_window(WINDOW_TITLE), "the main X window")
        return self

    def _on_value_change(self, event):
        try:
            if event.source.getRole() == pyatspi.ROLE_PROGRESS_BAR and self._is_ours(event.source):
                self.gauge_values.append(event.source.queryValue().currentValue)
        except Exception:  # the source may be gone already
            pass

    def _is_ours(self, accessible):
        return self.app is not None and accessible.get_process_id() == self.app.pid

    def _our_applications(self):
        """The program's application nodes in the AT-SPI tree, read afresh."""
        desktop = pyatspi.Registry.getDesktop(0)
        desktop.clear_cache()
        for application in desktop:
            if application is None:
                continue
            try:
                if application.get_process_id() != self.app.pid:
                    continue
            except GLib.Error:
                continue
            yield application

    def _find_frame(self):
        if self.app.poll() is not None:
            raise E2EError("velomark exited with %s before its window appeared; output:\n%s"
                           % (self.app.returncode, self.output()))
        for application in self._our_applications():
            for child in application:
                if child is not None and child.getRole() == pyatspi.ROLE_FRAME:
                    return child
        return None

    def dialogs(self):
        """The program's open dialogs (role alert or dialog) in the AT-SPI tree."""
        found = []
        for application in self._our_applications():
            application.clear_cache()
            for child in application:
                if child is not None and child.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG):
                    found.append(child)
        return found

    def output(self):
        try:
            with open(os.path.join(self.dir, "velomark.out"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_exit(self, timeout=WAIT):
        try:
            return self.app.wait(timeout)
        except subprocess.TimeoutExpired:
            raise E2EError("velomark did not exit within %.0f s" % timeout)

    def stop(self):
        if self._listener is not None:
            try:
                pyatspi.Registry.deregisterEventListener(
                    self._on_value_change, "object:property-change:accessible-value")
            except Exception:
                pass
            self._listener = None
        for process in reversed(self.children):
            if process.poll() is None:
                if process.stdin:
                    process.stdin.close()
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            for stream in (process.stdin, process.stdout):
                if stream:
                    stream.close()
        if self._x is not None:
            self._x.close()
            self._x = None

    def remove_files(self):
        if os.environ.get("VELOMARK_E2E_KEEP"):
            sys.stderr.write("kept %s\n" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # --- what the fakes saw ----------------------------------------------

    @staticmethod
    def _read_jsonl(path):
        try:
            with open(path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def spoken(self):
        """Every text the program handed to the speech service, in order."""
        return [r["text"] for r in self._read_jsonl(self.speech_log) if r.get("event") == "speak"]

    def speech_records(self):
        return self._read_jsonl(self.speech_log)

    def requests(self, kind=None):
        records = self._read_jsonl(self.service_log)
        return [r for r in records if kind is None or r["kind"] == kind]

    def wait_spoken(self, text_or_pattern, what=None):
        """Waits until a spoken text equals `text_or_pattern` (a str) or matches
        it (a compiled pattern); returns every text spoken so far."""
        def seen():
            texts = self.spoken()
            for text in texts:
                if (text == text_or_pattern if isinstance(text_or_pattern, str)
                        else text_or_pattern.fullmatch(text)):
                    return texts
            return None
        return wait_for(seen, what or "the program to speak %r" % (text_or_pattern,))

    # --- X: keys and closing ---------------------------------------------

    def x(self):
        if self._x is None:
            self._x = xdisplay.Display()
        return self._x

    def _x_window(self, title):
        """The top-level X window of ours that has this title and takes
        WM_DELETE_WINDOW."""
        d = self.x()
        root = d.screen().root
        wm_protocols = d.intern_atom("WM_PROTOCOLS")
        wm_delete = d.intern_atom("WM_DELETE_WINDOW")
        net_wm_pid = d.intern_atom("_NET_WM_PID")
        for window in root.query_tree().children:
            try:
                if window.get_wm_name() != title:
                    continue
                pid = window.get_full_property(net_wm_pid, Xatom.CARDINAL)
                if pid is None or pid.value[0] != self.app.pid:
                    continue
                protocols = window.get_full_property(wm_protocols, Xatom.ATOM)
                if protocols is None or wm_delete not in protocols.value:
                    continue
                if window.get_attributes().map_state != X.IsViewable:
                    continue
                return window.id
            except Exception:  # a window that went away while we looked
                continue
        return None

    def focus_x_window(self, xid):
        d = self.x()
        d.create_resource_object("window", xid).set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()

    def keys(self, *keys, window=None):
        """Types key combinations (xdotool names, e.g. "ctrl+t") into the main
        window, or into the given X window."""
        self.focus_x_window(window or self.xid)
        subprocess.run(["xdotool", "key", "--delay", "50"] + list(keys), check=True)

    def close_window(self, xid=None):
        """What a window manager does when the user closes the window."""
        d = self.x()
        window = d.create_resource_object("window", xid or self.xid)
        event = protocol.event.ClientMessage(
            window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
            data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=0)
        d.sync()

    def window_gone(self):
        return self._x_window(WINDOW_TITLE) is None

    def dialog_xid(self):
        return self._x_window(DIALOG_TITLE)


def number_pattern(decimals=None):
    if decimals is None:
        return r"\d+\.\d+"  # the shortest form of a real number
    return r"\d+\.\d{%d}" % decimals


def result_line_pattern():
    """A result line: every measured number as a pattern, the words exact."""
    two = number_pattern(2)
    return ("Download: " + two + " 'megabits per second, Upload: " + two +
            " 'megabits per second, Ping: " + number_pattern() + " milliseconds. "
            "Download Test Duration: " + two + " seconds. Upload Test Duration: " + two +
            " seconds, And the total Test Duration took : " + two + " seconds. ")


RESULT_LINE = re.compile(result_line_pattern())
FINAL_ANNOUNCEMENT = re.compile(
    "Test completed: " + result_line_pattern() +
    re.escape("... Thank you for using Velomark by Orvandel. Press Ctrl+T to test again. "))
