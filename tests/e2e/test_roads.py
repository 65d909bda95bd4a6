#!/usr/bin/python3
"""End-to-end roads through Velomark, as a screen-reader user travels them.

Every road starts the real program against the fake measurement service (as
its HTTP proxy) and the fake speech service, works it with the keyboard only,
and checks what the user would meet: every spoken text in order, the list
rows, the selector entries, the button's name, the gauge, the error dialog,
the role and announced name of every control, and the exit status.

Measured numbers (speeds, pings, durations) vary from run to run and are
matched as number patterns; everything else must be exact.

Usage: test_roads.py --binary PATH/velomark [unittest arguments, e.g. a class]
Run inside an X display and a session D-Bus (the README's test command).
"""

import argparse
import re
import sys
import unittest

from velomark_driver import (
    FINAL_ANNOUNCEMENT, RESULT_LINE, AccessibilityBus, Session,
    accessible_name, pyatspi, wait_for, walk,
)

BINARY = None
BUS = None

FIRST_LABEL = "Test Speed (Ctrl+T)"
AGAIN_LABEL = "Test your Speed again (Ctrl+T)"
TESTING_LABEL = "Testing..."
FETCH_LABEL = "Fetch Server List (not stable, and under the development)"
CURRENT_CAPTION = "Current Test Result: (Ctrl+C)"
HISTORY_CAPTION = "Previous Test Results: (Ctrl+H)"
SELECTOR_CAPTION = "Select Server:"

TESTING = "Testing speed, please wait."
INITIALIZING = "Initializing Velomark."
NO_SERVER_SELECTED = "No server selected, choosing the best server automatically."
TESTING_DOWNLOAD = "Testing download speed."
DOWNLOAD_DONE = "download Velomark completed... "
TESTING_UPLOAD = "Testing upload speed."
TEST_REFUSED = "it seems the test is already running, or we are fetching the server list, please wait."
FETCH_REFUSED = "Test is running, Or we are trying to fetch the server list, please wait."
FETCHING = "Fetching server list, please wait..."
FETCHED = "Server list fetched successfully, please select a server to test with."
NOT_CONNECTED = ("It seems that you are not connected to the internet, please check your "
                 "internet connection and try again.")

DIALOG_TEXT = ("A runtime error occurred.\nDescription:\n"
               "speedtest.ConfigRetrievalError: HTTP Error 503: Service Unavailable\n"
               "\nWould you like to copy the traceback to the clipboard?")


def window_layout(button_label):
    """Every control of the main window, top to bottom: its role and the name
    a screen reader announces for it."""
    return [
        ("push button", button_label),
        ("progress bar", ""),
        ("label", CURRENT_CAPTION),
        ("table", CURRENT_CAPTION),
        ("label", HISTORY_CAPTION),
        ("table", HISTORY_CAPTION),
        ("label", SELECTOR_CAPTION),
        ("combo box", SELECTOR_CAPTION),
        ("push button", FETCH_LABEL),
    ]


def entry_pattern(server_id, km, ping=None):
    """A server entry label; the ping is measured, so a pattern unless given."""
    return re.compile(
        re.escape("Sponsor %d - City %d (Testland) [ID: %d, %d km, Ping: " % (server_id, server_id, server_id, km))
        + (re.escape(ping) if ping else r"\d+\.\d") + re.escape(" ms]"))


def announcement(server_id, distance, chosen_by_user):
    # Two full stops close every announcement; the automatic choice leaves a
    # blank between them.
    return ("Selected server: Sponsor %d in City %d, Testland, approximately around %s "
            "kilometers away from you.%s." % (server_id, server_id, distance, "" if chosen_by_user else " "))


def completed_test_speech(server_text, automatic=True):
    texts = [TESTING, INITIALIZING]
    if automatic:
        texts.append(NO_SERVER_SELECTED)
    return texts + [server_text, TESTING_DOWNLOAD, DOWNLOAD_DONE, TESTING_UPLOAD, FINAL_ANNOUNCEMENT]


def collapse(values):
    out = []
    for v in values:
        if not out or out[-1] != v:
            out.append(v)
    return out


def is_subsequence(part, whole):
    it = iter(whole)
    return all(any(x == y for y in it) for x in part)


class Road(unittest.TestCase):
    """One program run per test, with its own fakes."""

    service_args = ()
    speech = True
    closed_streams = False

    def start(self, service_args=None, speech=None):
        session = Session(BINARY, self.id().rsplit(".", 1)[-1],
                          self.service_args if service_args is None else service_args,
                          self.speech if speech is None else speech, self.closed_streams)
        # Cleanups run last-in first-out: stop, then read the whole output,
        # then remove the files.
        self.addCleanup(session.remove_files)
        self.addCleanup(self.check_no_sanitizer_report, session)
        self.addCleanup(session.stop)
        session.start()
        self.s = session
        self.w = session.window
        return session

    def check_no_sanitizer_report(self, session):
        output = session.output()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                       "runtime error:"):
            self.assertNotIn(marker, output, "velomark's output:\n" + output)

    # --- checks shared by the roads ---------------------------------------

    def assertSpoken(self, expected, actual=None):
        """The texts spoken so far equal `expected`; a compiled pattern in it
        stands for one text that must match it whole."""
        actual = self.s.spoken() if actual is None else actual
        self.assertEqual(len(actual), len(expected), "spoken: %r" % (actual,))
        for got, want in zip(actual, expected):
            if isinstance(want, str):
                self.assertEqual(got, want, "spoken: %r" % (actual,))
            else:
                self.assertIsNotNone(want.fullmatch(got), "%r does not match %r whole" % (got, want.pattern))

    def assertLayout(self, button_label):
        self.assertEqual(self.w.summary(), window_layout(button_label))

    def assertIdleWindow(self, button_label, current, history, entries=None):
        self.assertLayout(button_label)
        self.assertEqual(self.w.current_rows(), current)
        self.assertEqual(self.w.history_rows(), history)
        self.assertEqual(self.w.gauge_value(), 0.0)
        if entries is not None:
            self.assertEqual(self.w.selector_entries(), entries)

    def wait_label(self, label):
        wait_for(lambda: self.w.button_label() == label, "the test button to read %r" % label)

    def run_test_to_end(self):
        """Ctrl+T, then waits for the test's final announcement and its reset."""
        spoken_before = len(self.s.spoken())
        self.s.keys("ctrl+t")
        wait_for(lambda: any(FINAL_ANNOUNCEMENT.fullmatch(t) for t in self.s.spoken()[spoken_before:]),
                 "the final announcement")
        self.wait_label(AGAIN_LABEL)
        return self.s.spoken()[spoken_before:]

    def close_and_expect_exit_0(self):
        self.s.close_window()
        self.assertEqual(self.s.wait_exit(), 0, self.s.output())

    def downloads_and_uploads(self, requests):
        return {(r["kind"], r["server"]) for r in requests if r["kind"] in ("download", "upload")}


class TestWithoutSelection(Road):
    # Server 1 is the nearest and the only quick one, so the automatic choice
    # is certain; its distance needs rounding to two places.
    service_args = ("--servers", "12.3456,40,50", "--slow", "2=0.2", "--slow", "3=0.2")

    def test_two_tests_without_an_entry_selected(self):
        self.start()
        self.assertIdleWindow(FIRST_LABEL, [], [], entries=[])
        self.assertEqual(self.w.selected_entry(), "")
        self.assertSpoken([])

        # Sample the gauge while the test runs: whatever is seen must follow
        # the posted order 0, 10, 20, 60, 100 and back to 0.
        seen = []
        self.s.keys("ctrl+t")

        def sample():
            seen.append(round(self.w.gauge_value() * 100))
            return any(FINAL_ANNOUNCEMENT.fullmatch(t) for t in self.s.spoken()) and \
                self.w.button_label() == AGAIN_LABEL
        wait_for(sample, "the end of the first test", interval=0.005)
        # The program gives the gauge seven values per test (one from the
        # command, five from the worker, one when the result lands), each
        # announced to the screen reader.
        wait_for(lambda: len(self.s.gauge_values) >= 7, "seven gauge changes")
        self.assertEqual(len(self.s.gauge_values), 7)
        self.assertTrue(is_subsequence(collapse(seen), [0, 10, 20, 60, 100, 0]), seen)
        self.assertIn(10, seen, "the gauge never showed the probing step")

        first = self.s.spoken()
        self.assertSpoken(completed_test_speech(announcement(1, "12.35", False)))
        first_line = first[-1][len("Test completed: "):-len(
            "... Thank you for using Velomark by Orvandel. Press Ctrl+T to test again. ")]
        self.assertRegex(first_line, RESULT_LINE)
        self.assertIdleWindow(AGAIN_LABEL, [first_line], [first_line], entries=[])
        # Only the automatically chosen server measured.
        self.assertEqual(self.downloads_and_uploads(self.s.requests()), {("download", "1"), ("upload", "1")})

        second = self.run_test_to_end()
        self.assertSpoken(completed_test_speech(announcement(1, "12.35", False)), second)
        second_line = second[-1][len("Test completed: "):-len(
            "... Thank you for using Velomark by Orvandel. Press Ctrl+T to test again. ")]
        # Newest first in the history; the current list has the latest only.
        self.assertIdleWindow(AGAIN_LABEL, [second_line], [second_line, first_line], entries=[])
        # Each test made its own client: two configurations, two server lists.
        self.assertEqual(len(self.s.requests("config")), 2)
        self.assertEqual(len(self.s.requests("servers")), 2)

        # The shortcuts move the focus to the lists, which announce their captions.
        self.s.keys("ctrl+c")
        wait_for(lambda: accessible_name(self.w.focused()) == CURRENT_CAPTION, "focus on the current result")
        self.s.keys("ctrl+h")
        wait_for(lambda: accessible_name(self.w.focused()) == HISTORY_CAPTION, "focus on the history")
        focused = self.w.focused()
        self.assertEqual(focused.getRoleName(), "table")
        self.assertEqual(self.w.rows(focused), [second_line, first_line])

        self.close_and_expect_exit_0()
        self.assertEqual(len(self.s.spoken()), 16)


class TestFetchAndPick(Road):
    # The default list: servers 1..8 at 30, 10, 10, 20, 45, 60, 75, 90 km.
    # Server 3 answers no probe; server 8 is not among the five nearest, so
    # only a pick can make it the test server.
    service_args = ("--dead", "3")
    distances = [30, 10, 10, 20, 45, 60, 75, 90]

    def test_fetch_pick_with_the_keyboard_and_test(self):
        self.start()
        self.s.keys("ctrl+f")
        self.s.wait_spoken(FETCHED)
        wait_for(self.w.selector_entries, "the selector's entries")
        self.assertSpoken([FETCHING, FETCHED])
        entries = self.w.selector_entries()
        self.assertEqual(len(entries), 8, entries)
        for i, (entry, km) in enumerate(zip(entries, self.distances), start=1):
            pattern = entry_pattern(i, km, "1800000.0" if i == 3 else None)
            self.assertIsNotNone(pattern.fullmatch(entry), "%r does not match %r" % (entry, pattern.pattern))
        # A successful fetch leaves the test button as it was, selects nothing.
        self.assertIdleWindow(FIRST_LABEL, [], [])
        self.assertEqual(self.w.selected_entry(), "")
        requests_of_fetch = len(self.s.requests())

        # To the selector from the history list, then to its last entry.
        self.s.keys("ctrl+h")
        wait_for(lambda: accessible_name(self.w.focused()) == HISTORY_CAPTION, "focus on the history")
        self.s.keys("Tab", "Home")
        wait_for(lambda: self.w.selected_entry() == entries[0], "the first entry to be picked")
        self.s.keys("End")
        wait_for(lambda: self.w.selected_entry() == entries[7], "the last entry to be picked")
        self.assertLayout(FIRST_LABEL)

        spoken = self.run_test_to_end()
        self.assertSpoken(completed_test_speech(announcement(8, "90.0", True), automatic=False), spoken)
        line = self.w.current_rows()[0]
        self.assertRegex(line, RESULT_LINE)
        self.assertIdleWindow(AGAIN_LABEL, [line], [line], entries=entries)
        self.assertEqual(self.w.selected_entry(), entries[7])

        # The picked server, and it alone, was probed and measured in the test.
        during_test = self.s.requests()[requests_of_fetch:]
        self.assertEqual(self.downloads_and_uploads(during_test), {("download", "8"), ("upload", "8")})
        self.assertEqual({r["server"] for r in during_test if r["kind"] == "latency"}, {"8"})
        self.assertEqual([r["kind"] for r in during_test if r["kind"] in ("config", "servers")], ["config"])

        self.close_and_expect_exit_0()


class TestNoConnection(Road):
    service_args = ("--no-config",)

    def answer_dialog(self, key):
        dialog = wait_for(self.s.dialogs, "the error dialog")[0]
        xid = wait_for(self.s.dialog_xid, "the error dialog's window")
        self.assertEqual(dialog.getRoleName(), "alert")
        self.assertIn(pyatspi.STATE_MODAL, dialog.getState().getStates())
        texts = [a.name for a in walk(dialog) if a.getRole() == pyatspi.ROLE_LABEL and a.name]
        self.assertEqual(texts, [DIALOG_TEXT])
        buttons = [a.name for a in walk(dialog) if a.getRole() == pyatspi.ROLE_PUSH_BUTTON]
        self.assertEqual(buttons, ["No", "Yes"])
        # While the dialog is up the failed test still holds the window.
        self.assertEqual(self.w.button_label(), TESTING_LABEL)
        self.s.keys(key, window=xid)
        wait_for(lambda: not self.s.dialogs(), "the dialog to close")
        self.wait_label(AGAIN_LABEL)

    def test_a_test_without_connection_shows_the_error_dialog(self):
        self.start()
        self.s.keys("ctrl+t")
        self.answer_dialog("alt+n")
        # Only the command spoke: the worker failed before its first word.
        self.assertSpoken([TESTING])
        self.assertIdleWindow(AGAIN_LABEL, [], [], entries=[])
        # The failed test let go of the window: the next one is admitted.
        self.s.keys("ctrl+t")
        self.answer_dialog("alt+y")
        self.assertSpoken([TESTING, TESTING])
        self.assertIdleWindow(AGAIN_LABEL, [], [], entries=[])
        self.close_and_expect_exit_0()

    def test_a_fetch_without_connection_is_only_spoken(self):
        self.start()
        self.s.keys("ctrl+f")
        self.s.wait_spoken(NOT_CONNECTED)
        # The reset comes after the message; then nothing more may appear.
        self.wait_label(AGAIN_LABEL)
        self.assertEqual(self.s.dialogs(), [])
        self.assertSpoken([NOT_CONNECTED])
        self.assertIdleWindow(AGAIN_LABEL, [], [], entries=[])
        self.close_and_expect_exit_0()


class TestBusy(Road):
    # One server whose probe answers slowly: the test stays in its server
    # choice long enough for the refused commands to come in.
    service_args = ("--servers", "5", "--slow", "1=1")

    def test_commands_during_a_test_are_refused(self):
        self.start()
        self.s.keys("ctrl+t")
        self.s.wait_spoken(NO_SERVER_SELECTED)
        self.s.keys("ctrl+t")
        self.s.wait_spoken(TEST_REFUSED)
        self.s.keys("ctrl+f")
        self.s.wait_spoken(FETCH_REFUSED)
        wait_for(lambda: any(FINAL_ANNOUNCEMENT.fullmatch(t) for t in self.s.spoken()), "the final announcement")
        self.wait_label(AGAIN_LABEL)

        spoken = self.s.spoken()
        # The refusals are spoken from the GUI thread while the worker speaks:
        # each comes once, after the test began; the test's own texts are whole.
        self.assertEqual(spoken.count(TEST_REFUSED), 1, spoken)
        self.assertEqual(spoken.count(FETCH_REFUSED), 1, spoken)
        self.assertGreater(spoken.index(TEST_REFUSED), spoken.index(NO_SERVER_SELECTED))
        self.assertGreater(spoken.index(FETCH_REFUSED), spoken.index(TEST_REFUSED))
        rest = [t for t in spoken if t not in (TEST_REFUSED, FETCH_REFUSED)]
        self.assertSpoken(completed_test_speech(announcement(1, "5.0", False)), rest)
        # The refused commands started nothing: one client, one result.
        self.assertEqual(len(self.s.requests("config")), 1)
        line = self.w.current_rows()[0]
        self.assertIdleWindow(AGAIN_LABEL, [line], [line], entries=[])
        self.close_and_expect_exit_0()

    def test_commands_during_a_fetch_are_refused(self):
        self.start()
        self.s.keys("ctrl+f")
        self.s.wait_spoken(FETCHING)
        self.s.keys("ctrl+t")
        self.s.wait_spoken(TEST_REFUSED)
        self.s.keys("ctrl+f")
        self.s.wait_spoken(FETCH_REFUSED)
        self.s.wait_spoken(FETCHED)
        wait_for(self.w.selector_entries, "the selector's entries")
        self.assertSpoken([FETCHING, TEST_REFUSED, FETCH_REFUSED, FETCHED])
        self.assertEqual(len(self.s.requests("config")), 1)
        entries = self.w.selector_entries()
        self.assertEqual(len(entries), 1)
        self.assertRegex(entries[0], entry_pattern(1, 5))
        self.assertIdleWindow(FIRST_LABEL, [], [], entries=entries)
        self.close_and_expect_exit_0()


class TestClosing(Road):

    def test_closing_during_a_test_lets_it_finish_speaking(self):
        # The probe takes three seconds: the window closes while the test
        # still has its whole measurement ahead.
        self.start(("--servers", "5", "--slow", "1=1"))
        self.s.keys("ctrl+t")
        self.s.wait_spoken(NO_SERVER_SELECTED)
        self.s.close_window()
        wait_for(self.s.window_gone, "the window to close")
        self.assertIsNone(self.s.app.poll(), "the program ended before its test did")
        self.assertEqual(self.s.wait_exit(), 0, self.s.output())
        # Everything was handed to the speech service before the process ended.
        self.assertSpoken(completed_test_speech(announcement(1, "5.0", False)))
        self.assertEqual(self.downloads_and_uploads(self.s.requests()), {("download", "1"), ("upload", "1")})

    def test_closing_during_a_fetch_ends_at_once(self):
        # Probing the first server alone takes nine seconds.
        self.start(("--servers", "5,6,7", "--slow", "1=3"))
        self.s.keys("ctrl+f")
        self.s.wait_spoken(FETCHING)
        wait_for(lambda: self.s.requests("latency"), "the fetch to probe the first server")
        self.s.close_window()
        self.assertEqual(self.s.wait_exit(), 0, self.s.output())
        # The fetch was abandoned where it stood: only the first server was
        # probed, and its end was never spoken.
        self.assertEqual({r["server"] for r in self.s.requests("latency")}, {"1"})
        self.assertSpoken([FETCHING])


class TestSpeechAbsent(Road):
    speech = False
    service_args = ("--servers", "5")

    def test_the_program_works_without_a_speech_service(self):
        self.start()
        self.assertLayout(FIRST_LABEL)
        self.s.keys("ctrl+f")
        entries = wait_for(self.w.selector_entries, "the selector's entries")
        self.assertRegex(entries[0], entry_pattern(1, 5))
        self.assertEqual(len(entries), 1)
        self.s.keys("ctrl+t")
        self.wait_label(AGAIN_LABEL)
        current = wait_for(self.w.current_rows, "the result line")
        self.assertRegex(current[0], RESULT_LINE)
        self.assertIsNotNone(RESULT_LINE.fullmatch(current[0]))
        self.assertIdleWindow(AGAIN_LABEL, current, current, entries=entries)
        self.close_and_expect_exit_0()


class TestClosedStreams(Road):
    # Started the way some desktop launchers start a program: no standard
    # input, output or error at all.
    closed_streams = True
    service_args = ("--servers", "5")

    def test_a_whole_test_with_the_standard_streams_closed(self):
        self.start()
        self.assertIdleWindow(FIRST_LABEL, [], [], entries=[])
        spoken = self.run_test_to_end()
        self.assertSpoken(completed_test_speech(announcement(1, "5.0", False)), spoken)
        line = spoken[-1][len("Test completed: "):-len(
            "... Thank you for using Velomark by Orvandel. Press Ctrl+T to test again. ")]
        self.assertRegex(line, RESULT_LINE)
        self.assertIdleWindow(AGAIN_LABEL, [line], [line], entries=[])
        self.assertEqual(self.downloads_and_uploads(self.s.requests()), {("download", "1"), ("upload", "1")})
        self.close_and_expect_exit_0()


def main():
    global BINARY, BUS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.binary
    BUS = AccessibilityBus()
    try:
        # warnings=False keeps the driver's own filter (pyatspi's deprecation
        # noise) instead of unittest's "default".
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, warnings=False)
    finally:
        BUS.stop()


if __name__ == "__main__":
    main()
