#!/usr/bin/python3
"""Responsiveness: how late the GUI thread answers while the real main window
runs a test at full rate.

Inside a private network namespace (unshaped loopback by default: the fastest
transfer this machine can do, which is the hardest case for the GUI thread),
the fake service with the real service's sizes, and then, per run, the real
VelomarkApp with the real library under Xvfb and a D-Bus session with the
accessibility bus (build/bench/velomark_bench_gui), twice:
  1. a 10 ms one-shot timer, a call posted every 10 ms from another thread,
     and a Shift key press every 50 ms sent through XTEST from another
     thread, as a keyboard would;
  2. a Shift key press every 50 ms through wxUIActionSimulator on the GUI
     thread (press and release on alternate 25 ms ticks: on X11 a release
     straight after the press blocks the GUI thread ~20 ms waiting for the
     press's event). Its calls run on the GUI thread and would disturb the
     other probes, so it runs on its own.

Usage (as root, from the repository):
  /usr/bin/python3 bench/responsiveness.py [--runs 3] [--rate MBIT] [--delay-ms MS]
Samples of all runs are pooled; prints p50/p99/max per probe and phase, in ms.
"""

import argparse
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
import benchlib as bl  # noqa: E402

PHASES = ("idle", "download", "upload", "transfer")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--rate", type=int, default=0, help="Mbit/s (default 0: unshaped)")
    p.add_argument("--delay-ms", type=float, default=0.0)
    p.add_argument("--idle-seconds", type=float, default=3.0)
    p.add_argument("--build", help="build directory (default: build-bench)")
    return p.parse_args()


def main():
    args = parse_args()
    build = bl.build_dir(args.build)
    tool = os.path.join(build, "bench", "velomark_bench_gui")
    bl.need(tool, "configure with -DVELOMARK_BENCH=ON and build the bench targets")
    bl.enter_private_netns()

    link = bl.Link(build, args.delay_ms)
    link.set_rate(args.rate)
    fake = bl.FakeService()
    env = fake.env()
    env.pop("DISPLAY", None)
    started = time.monotonic()
    runs = []
    try:
        for run in range(args.runs):
            data = {}
            for mode in ("xtest", "wx"):
                cmd = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", "dbus-run-session", "--",
                       os.path.join(bl.HERE, "gui_session.sh"), tool, str(args.idle_seconds), mode]
                out, _ = bl.run_measured(cmd, env=env, timeout=300)
                data[mode] = json.loads(out.strip().splitlines()[-1])
            # The timer, the posted calls and XTEST keys from the first; the
            # simulator's keys from the second.
            merged = dict(data["xtest"])
            merged["probes"] = dict(data["xtest"]["probes"])
            merged["probes"]["wx_key"] = data["wx"]["probes"]["key"]
            merged["probes"]["wx_key_call"] = data["wx"]["probes"]["key_call"]
            merged["wx_run"] = {k: v for k, v in data["wx"].items() if k != "probes"}
            runs.append(merged)
            data = merged
            print("run %d: download %.0f Mbit/s, upload %.0f Mbit/s, transfer timer p99 %s ms, posted p99 %s ms, "
                  "key p99 %s ms" % (run + 1, data["download"] / 1e6, data["upload"] / 1e6,
                                      bl.fmt(data["probes"]["timer"]["transfer"]["p99"]),
                                      bl.fmt(data["probes"]["posted"]["transfer"]["p99"]),
                                      bl.fmt(data["probes"].get("key", {}).get("transfer", {}).get("p99"))),
                  file=sys.stderr, flush=True)
    finally:
        fake.close()
        link.close()

    pooled = {}
    probes = ("timer", "posted", "key", "wx_key", "wx_key_call")
    for probe in probes:
        pooled[probe] = {}
        for phase in PHASES:
            samples = []
            for data in runs:
                samples += data["probes"].get(probe, {}).get(phase, {}).get("ms", [])
            pooled[probe][phase] = {"n": len(samples), "p50": bl.percentile(samples, 50),
                                    "p99": bl.percentile(samples, 99), "max": max(samples) if samples else None}
    report = {"rate_mbit": args.rate, "delay_ms": args.delay_ms, "runs": runs, "pooled": pooled,
              "elapsed_seconds": time.monotonic() - started}
    out_path = os.path.join(build, "bench-results", "responsiveness.json")
    bl.save_json(out_path, report)

    link_text = "unshaped loopback" if not args.rate else "%d Mbit/s" % args.rate
    print("Link: %s, %g ms delay per packet. %d runs, samples pooled.\n" % (link_text, args.delay_ms, args.runs))
    print("Transfer rates reached: download %s Mbit/s, upload %s Mbit/s (median (min–max)).\n" % (
        bl.fmt_summary(bl.summary([d["download"] / 1e6 for d in runs]), 0),
        bl.fmt_summary(bl.summary([d["upload"] / 1e6 for d in runs]), 0)))
    print("| probe | phase | samples | p50 ms | p99 ms | max ms |")
    print("|---|---|---|---|---|---|")
    names = {"timer": "10 ms timer (lateness)", "posted": "posted call every 10 ms (wait)",
             "key": "key press, XTEST (to key event)",
             "wx_key": "key press, wxUIActionSimulator (press call's return to key event)",
             "wx_key_call": "wxUIActionSimulator press or release call itself (blocks the GUI thread)"}
    for probe in probes:
        for phase in PHASES:
            s = pooled[probe][phase]
            print("| %s | %s | %d | %s | %s | %s |" % (names[probe], phase, s["n"], bl.fmt(s["p50"], 2),
                                                     bl.fmt(s["p99"], 2), bl.fmt(s["max"], 2)))
    lost = sum(d["keys_unanswered"] + d["wx_run"]["keys_unanswered"] for d in runs)
    sent = sum(d["keys_sent"] + d["wx_run"]["keys_sent"] for d in runs)
    print("\nKey presses sent: %d, not answered before the next one: %d." % (sent, lost))
    print("Raw samples: %s (%.0f s in all)" % (out_path, report["elapsed_seconds"]))


if __name__ == "__main__":
    main()
