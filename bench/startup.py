#!/usr/bin/python3
"""Start-up and memory: the program from exec to its window shown, its
resident memory idle and at the peak of a test, with speedtest-cli's figures
beside them.

Inside a private network namespace (unshaped loopback), the fake service with
the real service's sizes, one Xvfb server with a D-Bus session and the
accessibility bus. Per run:
  program - build/src/app/velomark started under bench/startup/map_watch.c,
            which times exec -> window mapped -> first expose; then VmRSS after
            three idle seconds; then Ctrl+T (xdotool), and VmHWM once the test
            is over (the peak);
  cli     - speedtest-cli --version (exec to exit: interpreter and library
            loaded) and speedtest-cli --json (a whole test), with the peak
            resident memory of each (wait4).
Speech is off (SPEECHD_ADDRESS points nowhere), so no speech server is started
and none is measured.

Usage (as root, from the repository):
  /usr/bin/python3 bench/startup.py [--runs 5]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
import benchlib as bl  # noqa: E402

SESSION_MARK = "VELOMARK_BENCH_SESSION"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--build", help="build directory (default: build-bench)")
    return p.parse_args()


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def uploads_logged(path):
    try:
        with open(path) as f:
            return sum(1 for line in f if '"kind": "upload"' in line)
    except FileNotFoundError:
        return 0


def program_run(build, env, log_path):
    watch = os.path.join(build, "bench", "velomark_bench_map_watch")
    program = os.path.join(build, "src", "app", "velomark")
    out = subprocess.run([watch, "Velomark", "30", program], env=env, check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    shown = json.loads(out)
    pid = shown["pid"]
    try:
        time.sleep(3)
        idle_rss = status_kb(pid, "VmRSS")
        idle_hwm = status_kb(pid, "VmHWM")
        idle_threads = threads(pid)
        before_uploads = uploads_logged(log_path)
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Velomark"], env=env,
                                check=True, capture_output=True, text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
        test_start = time.monotonic()
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+t"], env=env, check=True)
        # Over when the worker and the library's threads have gone again,
        # after the service has seen the upload phase.
        seen_busy, quiet_since, most_threads = False, None, idle_threads
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            n = threads(pid)
            most_threads = max(most_threads, n)
            if n > idle_threads:
                seen_busy, quiet_since = True, None
            elif seen_busy and uploads_logged(log_path) > before_uploads:
                quiet_since = quiet_since or time.monotonic()
                if time.monotonic() - quiet_since > 1.0:
                    break
            time.sleep(0.02)
        else:
            raise RuntimeError("the test did not end in time")
        test_seconds = quiet_since - test_start
        peak = status_kb(pid, "VmHWM")
        after_rss = status_kb(pid, "VmRSS")
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return {"map_ms": shown["map_ms"], "expose_ms": shown["expose_ms"], "idle_rss_kb": idle_rss,
            "idle_hwm_kb": idle_hwm, "peak_rss_kb": peak, "after_test_rss_kb": after_rss,
            "idle_threads": idle_threads, "test_threads": most_threads, "test_seconds": test_seconds,
            "uploads": uploads_logged(log_path) - before_uploads}


def cli_run(env):
    _, version_wall, version_rss, _ = bl.child_rusage(bl.SPEEDTEST_CLI + ["--version"], env=env)
    out, test_wall, test_rss, _ = bl.child_rusage(bl.SPEEDTEST_CLI + ["--json"], env=env)
    data = json.loads(out)
    return {"version_ms": version_wall * 1000, "version_rss_kb": version_rss, "test_rss_kb": test_rss,
            "test_seconds": test_wall, "download": data["download"] / 1e6}


def main():
    args = parse_args()
    build = bl.build_dir(args.build)
    for path in (os.path.join(build, "bench", "velomark_bench_map_watch"), os.path.join(build, "src", "app", "velomark")):
        bl.need(path, "configure with -DVELOMARK_BENCH=ON and build velomark and the bench targets")
    bl.enter_private_netns()
    if os.environ.get(SESSION_MARK) != "1":
        env = dict(os.environ, **{SESSION_MARK: "1"})
        env.pop("DISPLAY", None)
        os.execvpe("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", "dbus-run-session", "--",
                                os.path.join(bl.HERE, "gui_session.sh"), sys.executable] + sys.argv, env)

    link = bl.Link(build, 0)
    log_path = tempfile.mktemp(prefix="fake-log-")
    fake = bl.FakeService(["--log", log_path])
    env = fake.env()
    env["SPEECHD_ADDRESS"] = "unix_socket:/nonexistent/velomark-bench"
    env["SPEECHD_CMD"] = "false"
    started = time.monotonic()
    program, cli = [], []
    try:
        for run in range(args.runs):
            program.append(program_run(build, env, log_path))
            cli.append(cli_run(env))
            p, c = program[-1], cli[-1]
            print("run %d: window mapped %.0f ms, idle %.0f MiB, peak %.0f MiB (test %.1f s, %d uploads); "
                  "cli --version %.0f ms, peak %.0f MiB"
                  % (run + 1, p["map_ms"], p["idle_rss_kb"] / 1024, p["peak_rss_kb"] / 1024, p["test_seconds"],
                     p["uploads"], c["version_ms"], c["test_rss_kb"] / 1024), file=sys.stderr, flush=True)
    finally:
        fake.close()
        link.close()
        if os.path.exists(log_path):
            os.unlink(log_path)

    report = {"program": program, "cli": cli, "elapsed_seconds": time.monotonic() - started}
    out_path = os.path.join(build, "bench-results", "startup.json")
    bl.save_json(out_path, report)

    def s(rows, key, scale=1.0, digits=0):
        return bl.fmt_summary(bl.summary([r[key] / scale for r in rows]), digits)

    print("%d runs; median (min–max).\n" % args.runs)
    print("| figure | Velomark | speedtest-cli |")
    print("|---|---|---|")
    print("| exec to window mapped (ms) | %s | – |" % s(program, "map_ms"))
    print("| exec to window first exposed (ms) | %s | – |" % s(program, "expose_ms"))
    print("| exec to exit of `--version` (ms) | – | %s |" % s(cli, "version_ms"))
    print("| resident memory idle (MiB) | %s | %s (`--version`, peak) |"
          % (s(program, "idle_rss_kb", 1024), s(cli, "version_rss_kb", 1024)))
    print("| resident memory, peak of a test (MiB) | %s | %s |"
          % (s(program, "peak_rss_kb", 1024), s(cli, "test_rss_kb", 1024)))
    print("| resident memory after the test (MiB) | %s | – |" % s(program, "after_test_rss_kb", 1024))
    print("\nRaw figures: %s (%.0f s in all)" % (out_path, report["elapsed_seconds"]))


if __name__ == "__main__":
    main()
