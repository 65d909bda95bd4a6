#!/usr/bin/python3
"""Accuracy: the program's figures against Debian's speedtest-cli and a raw
transfer (curl), on the same shaped link, in the same run.

Inside a private network namespace, loopback is shaped to each rate with a
fixed delay, the fake measurement service runs with the real service's sizes,
and each round measures, in rotating order:
  program  - the test worker (WindowCore::RunSpeedTest) with the real library
             in the embedded interpreter, driven headless
             (build/bench/velomark_bench_measure);
  cli      - speedtest-cli --json (the same library, its own process);
  ceiling  - curl, eight TCP streams each way as the library uses: downloads
             cut after a fixed time (counted as received), uploads of whole
             bodies sized to take about as long (counted once the service
             has answered), and the library's three latency probes;
  cli-shared - speedtest-cli run by a python3 linked to the shared
             libpython3.11.so that the program embeds, instead of Debian's
             python3 (static libpython): the control for how much of a gap
             is the interpreter's build rather than our road.

Usage (as root, from the repository):
  /usr/bin/python3 bench/accuracy.py [--rates 20,100,400] [--delay-ms 20] [--runs 3]
Prints the tables in Markdown and keeps every raw figure in
BUILD/bench-results/accuracy.json. Nothing here fails on a number.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
import benchlib as bl  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rates", default="20,100,400", help="Mbit/s, comma-separated (0: unshaped)")
    p.add_argument("--delay-ms", type=float, default=20.0,
                   help="delay of every packet on lo; a round trip takes twice this (default 20)")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--build", help="build directory (default: build-bench)")
    p.add_argument("--ceiling-seconds", type=float, default=6.0,
                   help="how long the curl transfers take, about (default 6)")
    p.add_argument("--only", default="program,cli,cli-shared,ceiling", help="contenders to run")
    return p.parse_args()


def mbit(bps):
    return None if bps is None else bps / 1e6


def measure_program(build, fake):
    tool = os.path.join(build, "bench", "velomark_bench_measure")
    out, wall, rss, cpu = bl.child_rusage([tool], env=fake.env())
    data = json.loads(out)
    return {"download": mbit(data.get("download")), "upload": mbit(data.get("upload")), "ping": data.get("ping"),
            "download_seconds": data["download_seconds"], "upload_seconds": data["upload_seconds"],
            "result_line": data["result_line"], "wall": wall, "cpu": cpu, "max_rss_kb": rss}


def measure_cli(fake, python=None):
    cmd = ([python] + bl.SPEEDTEST_CLI[1:]) if python else bl.SPEEDTEST_CLI
    out, wall, rss, cpu = bl.child_rusage(cmd + ["--json"], env=fake.env())
    data = json.loads(out)
    return {"download": mbit(data["download"]), "upload": mbit(data["upload"]), "ping": data["ping"],
            "bytes_received": data["bytes_received"], "bytes_sent": data["bytes_sent"],
            "wall": wall, "cpu": cpu, "max_rss_kb": rss}


def curl_parallel(urls, extra, fields):
    """Eight transfers at once, one per URL; returns each transfer's -w fields.
    A transfer cut by --max-time is expected (curl then exits with 28)."""
    cmd = ["curl", "-s", "-Z", "--parallel-max", "8", "--parallel-immediate",
           "-w", " ".join("%%{%s}" % f for f in fields) + "\\n"] + extra
    for url in urls:
        cmd += ["-o", "/dev/null", url]
    start = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    wall = time.monotonic() - start
    if proc.returncode not in (0, 28):
        raise RuntimeError("curl failed (%d): %s" % (proc.returncode, proc.stderr[-2000:]))
    return [[float(x) for x in line.split()] for line in proc.stdout.splitlines() if line.strip()], wall


def measure_ceiling(fake, big_fake, seconds, body_path):
    """The link's capacity with no Python in the way: eight TCP streams, as
    the library uses, each direction counted where the bytes arrive."""
    result = {}
    # Downloads: eight bodies too large to finish, all cut after `seconds`;
    # curl counts what it received.
    rows, _ = curl_parallel([big_fake.url("random4000x4000.jpg?x=%d" % i) for i in range(8)],
                            ["--max-time", str(seconds)], ["size_download", "time_total"])
    received = sum(r[0] for r in rows)
    result["download"] = received * 8 / max(r[1] for r in rows) / 1e6
    result["bytes_received"] = received
    # Uploads: eight bodies sized to take about `seconds`, each sent whole:
    # the service's answer comes once it has read the last byte.
    rows, wall = curl_parallel([fake.url("upload.php?x=%d" % i) for i in range(8)],
                               ["-H", "Expect:", "-H", "Content-Type: application/x-www-form-urlencoded",
                                "--data-binary", "@" + body_path], ["size_upload"])
    sent = sum(r[0] for r in rows)
    result["upload"] = sent * 8 / wall / 1e6
    result["bytes_sent"] = sent

    # The library's ping: three probes, each a new connection and one GET of
    # latency.txt, summed and divided by six (half the mean request time).
    totals, connects = [], []
    for i in range(3):
        out, _ = bl.run_measured(["curl", "-s", "-o", "/dev/null", "-w", "%{time_connect} %{time_total}",
                                  fake.url("latency.txt?x=%d" % i)])
        c, t = (float(x) for x in out.split())
        connects.append(c * 1000)
        totals.append(t * 1000)
    result["ping"] = sum(totals) / 6
    result["tcp_connect_ms"] = sum(connects) / 3
    return result


def upload_body(path, size):
    # The library's own body: "content1=" and then its 36-character pattern.
    chars = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    body = (b"content1=" + chars * (size // 36 + 1))[:size]
    with open(path, "wb") as f:
        f.write(body)


def ratio_summary(rows, a, b, key):
    pairs = [r[a][key] / r[b][key] for r in rows
             if r.get(a) and r.get(b) and r[a].get(key) and r[b].get(key)]
    return bl.summary(pairs)


def main():
    args = parse_args()
    build = bl.build_dir(args.build)
    bl.need(os.path.join(build, "bench", "velomark_bench_measure"),
            "configure with -DVELOMARK_BENCH=ON and build the bench targets")
    bl.enter_private_netns()

    rates = [int(x) for x in args.rates.split(",")]
    contenders = args.only.split(",")
    link = bl.Link(build, args.delay_ms)
    fake = bl.FakeService()
    big_fake = bl.FakeService(["--download-bytes", "200000000"]) if "ceiling" in contenders else None
    body_path = tempfile.mktemp(prefix="upload-body-")
    report = {"delay_ms": args.delay_ms, "runs": args.runs, "rates": {}}
    started = time.monotonic()
    try:
        for rate in rates:
            link.set_rate(rate)
            if big_fake:
                # Eight bodies that together take about ceiling-seconds.
                rate_bytes = (rate or 8000) * 1e6 / 8
                upload_body(body_path, max(524288, int(rate_bytes * args.ceiling_seconds / 8)))
            rows = []
            for run in range(args.runs):
                order = contenders[run % len(contenders):] + contenders[:run % len(contenders)]
                row = {}
                for who in order:
                    if who == "program":
                        row[who] = measure_program(build, fake)
                    elif who == "cli":
                        row[who] = measure_cli(fake)
                    elif who == "cli-shared":
                        row[who] = measure_cli(fake, os.path.join(build, "bench", "velomark_bench_python_shared"))
                    elif who == "ceiling":
                        row[who] = measure_ceiling(fake, big_fake, args.ceiling_seconds, body_path)
                rows.append(row)
                print("rate %s run %d: %s" % (rate or "unshaped", run + 1, "; ".join(
                    "%s %s/%s Mbit/s %s ms" % (who, bl.fmt(row[who]["download"]), bl.fmt(row[who]["upload"]),
                                               bl.fmt(row[who]["ping"])) for who in order)),
                      file=sys.stderr, flush=True)
            report["rates"][str(rate)] = rows
    finally:
        fake.close()
        if big_fake:
            big_fake.close()
        link.close()
        if os.path.exists(body_path):
            os.unlink(body_path)
    report["elapsed_seconds"] = time.monotonic() - started

    out_path = os.path.join(build, "bench-results", "accuracy.json")
    bl.save_json(out_path, report)
    print_tables(report, contenders)
    print("\nRaw figures: %s (%.0f s in all)" % (out_path, report["elapsed_seconds"]))


NAMES = {"program": "program", "cli": "speedtest-cli", "cli-shared": "speedtest-cli on shared libpython",
         "ceiling": "curl ceiling"}


def print_tables(report, contenders):
    shown = [who for who in ("program", "cli", "cli-shared", "ceiling") if who in contenders]
    ratios = [who for who in ("cli", "cli-shared", "ceiling") if who in contenders and "program" in contenders]
    print("Link: loopback in a private network namespace, tbf rate, %g ms delay per packet "
          "(round trip %g ms). %d runs per rate; median (min–max).\n"
          % (report["delay_ms"], 2 * report["delay_ms"], report["runs"]))
    print("| rate | figure | %s | %s |" % (" | ".join(NAMES[w] for w in shown),
                                          " | ".join("program / %s" % NAMES[w] for w in ratios)))
    print("|---|---|%s" % ("---|" * (len(shown) + len(ratios))))
    for rate, rows in report["rates"].items():
        label = "unshaped" if rate == "0" else "%s Mbit/s" % rate
        for key, unit in (("download", "Mbit/s"), ("upload", "Mbit/s"), ("ping", "ms")):
            cells = [bl.fmt_summary(bl.summary([r[who][key] for r in rows if who in r]), 1) for who in shown]
            for other in ratios:
                mine = bl.summary([r["program"][key] for r in rows])
                theirs = bl.summary([r[other][key] for r in rows])
                paired = ratio_summary(rows, "program", other, key)
                if mine and theirs and theirs["median"]:
                    cells.append("%.3f (%.3f–%.3f)" % (mine["median"] / theirs["median"], paired["min"], paired["max"]))
                else:
                    cells.append("–")
            print("| %s | %s (%s) | %s |" % (label, key, unit, " | ".join(cells)))
    print("\nRatios: of the medians; in brackets the lowest and highest ratio of one run's pair "
          "(same round, same link).")
    print("\n| rate | who | CPU s (whole process) | max RSS MiB | wall s |")
    print("|---|---|---|---|---|")
    for rate, rows in report["rates"].items():
        label = "unshaped" if rate == "0" else "%s Mbit/s" % rate
        for who in shown:
            if who == "ceiling":
                continue
            cpu = bl.summary([r[who]["cpu"] for r in rows])
            rss = bl.summary([r[who]["max_rss_kb"] / 1024 for r in rows])
            wall = bl.summary([r[who]["wall"] for r in rows])
            print("| %s | %s | %s | %s | %s |" % (label, NAMES[who], bl.fmt_summary(cpu, 2), bl.fmt_summary(rss, 0),
                                               bl.fmt_summary(wall, 1)))


if __name__ == "__main__":
    main()
