"""Shared parts of the benchmark scripts: the private network namespace, the
shaped loopback link, the fake measurement service, the contenders and the
statistics. Run the scripts with /usr/bin/python3 (Debian's, which sees the
speedtest module)."""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NETNS_MARK = "VELOMARK_BENCH_NETNS"
IPTABLES = "/usr/sbin/iptables-legacy"
SPEEDTEST_CLI = ["/usr/bin/python3", "/usr/bin/speedtest-cli"]
QUEUE = 0


def build_dir(args_value=None):
    return os.path.abspath(args_value or os.environ.get("VELOMARK_BENCH_BUILD") or os.path.join(ROOT, "build-bench"))


def need(path, hint):
    if not os.path.exists(path):
        sys.exit("missing %s: %s" % (path, hint))


def enter_private_netns():
    """Re-runs this script inside a new network namespace (only a loopback
    device, nothing reaches out), unless it already runs in one."""
    if os.environ.get(NETNS_MARK) == "1":
        return
    env = dict(os.environ, **{NETNS_MARK: "1"})
    flags = "-n" if os.geteuid() == 0 else "-rn"
    os.execvpe("unshare", ["unshare", flags, sys.executable] + sys.argv, env)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


class Link:
    """Loopback shaped like an access link: tbf for the rate (with a queue of
    one bandwidth-delay product) and a fixed delay on every packet that
    arrives on lo, so a round trip takes twice the delay. This kernel has no
    netem; the delay comes from bench/link/delay_line.c through an NFQUEUE."""

    def __init__(self, build, delay_ms):
        self.delay_ms = delay_ms
        self.rate_mbit = None
        self.delay_proc = None
        # What close() has to take down again: only what was set up here, so
        # that a link without a delay never needs iptables at all.
        self.queue_rule = None
        self.shaped = False
        run(["ip", "link", "set", "lo", "up"])
        # A real access link's packet size, not loopback's 64 KiB.
        run(["ip", "link", "set", "lo", "mtu", "1500"])
        # Every connection starts afresh, as a new client's would: otherwise
        # the kernel remembers the slow-start threshold of earlier
        # connections to 127.0.0.1 and whoever measures later starts slower.
        with open("/proc/sys/net/ipv4/tcp_no_metrics_save", "w") as f:
            f.write("1\n")
        if delay_ms > 0:
            need(IPTABLES, "apt-get install iptables")
            tool = os.path.join(build, "bench", "velomark_bench_delay_line")
            need(tool, "build with -DVELOMARK_BENCH=ON")
            ready = tempfile.mktemp(prefix="delay-ready-")
            self.delay_proc = subprocess.Popen([tool, str(QUEUE), str(delay_ms), ready])
            deadline = time.time() + 5
            while not os.path.exists(ready):
                if self.delay_proc.poll() is not None or time.time() > deadline:
                    self.close()
                    sys.exit("the delay line did not start")
                time.sleep(0.01)
            os.unlink(ready)
            rule = ["PREROUTING", "-i", "lo", "-j", "NFQUEUE", "--queue-num", str(QUEUE)]
            try:
                run([IPTABLES, "-t", "raw", "-A"] + rule)
            except subprocess.CalledProcessError:
                self.close()  # no caller gets a link to close: don't leave the delay line behind
                raise
            self.queue_rule = rule

    def set_rate(self, mbit):
        self.rate_mbit = mbit
        if not mbit:
            self._unshape()
            return
        bytes_per_s = mbit * 1e6 / 8
        burst = max(15140, int(bytes_per_s / 1000))  # one millisecond's worth
        bdp = int(bytes_per_s * 2 * self.delay_ms / 1000)
        limit = max(65536, bdp)
        run(["tc", "qdisc", "replace", "dev", "lo", "root", "tbf", "rate", "%dmbit" % mbit,
             "burst", str(burst), "limit", str(limit)])
        self.shaped = True

    def _unshape(self):
        if self.shaped:
            subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
            self.shaped = False

    def close(self):
        # The rule goes before the delay line: a packet queued to a queue
        # that nobody reads any more would be dropped.
        if self.queue_rule:
            subprocess.run([IPTABLES, "-t", "raw", "-D"] + self.queue_rule, stderr=subprocess.DEVNULL)
            self.queue_rule = None
        if self.delay_proc:
            self.delay_proc.send_signal(signal.SIGTERM)
            self.delay_proc.wait()
            self.delay_proc = None
        self._unshape()


class FakeService:
    """bench/fake_service.py: the project's fake with the real service's sizes."""

    def __init__(self, extra=()):
        self.port_file = tempfile.mktemp(prefix="fake-port-")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "fake_service.py"), "--port-file", self.port_file,
             "--lifeline"] + list(extra),
            stdin=subprocess.PIPE)
        deadline = time.time() + 10
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None or time.time() > deadline:
                sys.exit("the fake service did not start")
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.port = int(f.read())
        os.unlink(self.port_file)
        self.proxy = "http://127.0.0.1:%d" % self.port

    def env(self):
        env = dict(os.environ)
        for name in ("no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY"):
            env.pop(name, None)
        env["http_proxy"] = self.proxy
        env["HTTP_PROXY"] = self.proxy
        return env

    def url(self, path):
        return "http://127.0.0.1:%d/s/1/speedtest/%s" % (self.port, path)

    def close(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait()


def run_measured(cmd, env=None, timeout=180):
    """Runs cmd; returns (stdout, wall seconds). Raises when it fails."""
    out, wall, _, _ = child_rusage(cmd, env=env, timeout=timeout)
    return out, wall


def child_rusage(cmd, env=None, timeout=180):
    """Runs cmd and returns (stdout, wall seconds, max RSS in KiB, CPU seconds).
    Raises when it fails or outlives the timeout."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    # Both pipes at once: a child that fills one while we wait on the other
    # would never end. The child is reaped with wait4 for its resource usage,
    # which Popen's own wait would throw away.
    output = {}
    readers = [threading.Thread(target=lambda name, pipe: output.__setitem__(name, pipe.read()), args=item)
               for item in (("out", proc.stdout), ("err", proc.stderr))]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(max(0.0, start + timeout - time.monotonic()))
    timed_out = any(reader.is_alive() for reader in readers)
    if timed_out:
        proc.kill()
        for reader in readers:
            reader.join()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    proc.stderr.close()
    wall = time.monotonic() - start
    err = output["err"].decode(errors="replace")[-2000:]
    if timed_out:
        raise RuntimeError("%s timed out: %s" % (cmd[0], err))
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], proc.returncode, err))
    return output["out"].decode(), wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def percentile(values, p):
    """Nearest-rank percentile."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(min(len(ordered), rank)) - 1]


def fmt(value, digits=1):
    return "–" if value is None else ("%.*f" % (digits, value))


def fmt_summary(s, digits=1):
    if not s:
        return "–"
    return "%s (%s–%s)" % (fmt(s["median"], digits), fmt(s["min"], digits), fmt(s["max"], digits))


def save_json(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(data, f, indent=1)

