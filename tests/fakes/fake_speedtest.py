#!/usr/bin/python3
"""A stand-in for the speedtest.net service on 127.0.0.1, for tests and benchmarks.

The real speedtest-cli talks to it unchanged:

* as an HTTP proxy (point http_proxy at it) it answers the absolute URLs that
  the library fetches through its opener: the client configuration
  (www.speedtest.net/speedtest-config.php) and the server lists
  (www.speedtest.net and c.speedtest.net, speedtest-servers-static.php and
  speedtest-servers.php). Any other absolute URL gets 502: nothing is ever
  forwarded;
* as every measurement server of its list: server ID has the URL
  http://127.0.0.1:PORT/s/ID/speedtest/upload.php, so the latency probes
  (which ignore the proxy) reach it directly, the downloads and uploads
  through the proxy or directly, and it knows which server each was meant for.

The configuration it hands out keeps a full test short: one-second transfers,
few threads, the smallest upload sizes and modest download bodies.

Each request it handles is appended to --log as one JSON object per line:
{"kind": "config"|"servers"|"latency"|"download"|"upload"|"other",
 "server": "ID" or "", "path": "..."}.
"""

import argparse
import json
import math
import os
import random
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

EARTH_RADIUS_KM = 6371  # as speedtest.distance() uses it
SERVICE_HOSTS = {"www.speedtest.net", "c.speedtest.net"}
SERVER_LIST_PATHS = {"/speedtest-servers-static.php", "/speedtest-servers.php"}


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: any free port)")
    p.add_argument("--port-file", help="write the port here once listening (atomically)")
    p.add_argument("--log", help="append one JSON line per request to this file")
    p.add_argument("--no-config", action="store_true",
                   help="answer the configuration request with 503 (ConfigRetrievalError)")
    p.add_argument("--no-servers", action="store_true",
                   help="answer every server-list request with 404 (get_servers() gives {})")
    p.add_argument("--servers", default="30,10,10,20,45,60,75,90",
                   help="comma-separated distances in km from the client, one per "
                        "server; server IDs are 1, 2, ... in this order, which is also "
                        "the order of the list (default: %(default)s)")
    p.add_argument("--dead", action="append", default=[], metavar="ID",
                   help="this server's URL points to a closed port: every probe fails")
    p.add_argument("--slow", action="append", default=[], metavar="ID=SECONDS",
                   help="delay this server's latency answers")
    p.add_argument("--omit", action="append", default=[], metavar="ID=ATTRIBUTE",
                   help="leave this attribute out of this server's record")
    p.add_argument("--download-bytes", type=int, default=100_000,
                   help="size of every download body (default: %(default)s)")
    p.add_argument("--test-length", type=int, default=1,
                   help="seconds the library allows each transfer phase (default: %(default)s)")
    p.add_argument("--threads", type=int, default=2,
                   help="threadcount of the configuration: the library downloads "
                        "with twice as many threads (default: %(default)s)")
    p.add_argument("--upload-threads", type=int, default=2, help="(default: %(default)s)")
    p.add_argument("--lifeline", action="store_true",
                   help="exit when standard input reaches end of file (the parent died)")
    args = p.parse_args(argv)
    args.distances = [float(x) for x in args.servers.split(",") if x.strip()]
    ids = {str(i) for i in range(1, len(args.distances) + 1)}
    args.slow_map = {}
    for item in args.slow:
        sid, _, secs = item.partition("=")
        args.slow_map[sid] = float(secs)
    args.omit_map = {}
    for item in args.omit:
        sid, _, attr = item.partition("=")
        args.omit_map.setdefault(sid, set()).add(attr)
    for sid in list(args.dead) + list(args.slow_map) + list(args.omit_map):
        if sid not in ids:
            p.error("no server with ID %s" % sid)
    return args


def config_xml(args):
    # speedtest.get_config(): upload sizes start at ratio (1 = the smallest,
    # 32 KiB), and maxchunkcount 7 makes one request per size.
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        "<settings>\n"
        '<client ip="127.0.0.1" lat="0" lon="0" isp="Loopback" isprating="3.7" '
        'rating="0" ispdlavg="0" ispulavg="0" loggedin="0" country="TL"/>\n'
        '<server-config threadcount="%d" ignoreids="" notonmap="" forcepingid="" '
        'preferredserverid=""/>\n'
        '<download testlength="%d" initialtest="250K" mintestsize="250K" threadsperurl="1"/>\n'
        '<upload testlength="%d" ratio="1" initialtest="0" mintestsize="32K" threads="%d" '
        'maxchunksize="512K" maxchunkcount="7" threadsperurl="1"/>\n'
        "</settings>\n"
        % (args.threads, args.test_length, args.test_length, args.upload_threads)
    ).encode()


def xml_attr(value):
    return (str(value).replace("&", "&amp;").replace('"', "&quot;")
            .replace("<", "&lt;").replace(">", "&gt;"))


def servers_xml(args, port, dead_port):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<settings>", "<servers>"]
    for index, km in enumerate(args.distances):
        sid = str(index + 1)
        host = "127.0.0.1:%d" % (dead_port if sid in args.dead else port)
        # Due north of the client at (0, 0): the library's great-circle
        # distance then comes out as km (equal inputs give equal keys).
        attrs = {
            "url": "http://%s/s/%s/speedtest/upload.php" % (host, sid),
            "lat": repr(math.degrees(km / EARTH_RADIUS_KM)),
            "lon": "0",
            "name": "City %s" % sid,
            "country": "Testland",
            "cc": "TL",
            "sponsor": "Sponsor %s" % sid,
            "id": sid,
            "host": host,
        }
        for attr in args.omit_map.get(sid, ()):
            attrs.pop(attr, None)
        lines.append("<server %s />" % " ".join('%s="%s"' % (k, xml_attr(v)) for k, v in attrs.items()))
    lines += ["</servers>", "</settings>", ""]
    return "\n".join(lines).encode()


def upload_body_length(content_length):
    # speedtest.HTTPUploaderData repeats a 36-character pattern a rounded
    # number of times after "content1=" and may fall a few bytes short of the
    # Content-Length it announces (65536 gives 65529): waiting for the rest
    # would stall until the client's timeout.
    if content_length <= 9:
        return content_length
    pattern = 36 * int(round(content_length / 36.0))
    return 9 + min(content_length - 9, pattern)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "FakeSpeedtest/1"

    def log_message(self, format, *args):  # noqa: A002 - keep stderr quiet
        pass

    def record(self, kind, server=""):
        self.server.write_log({"kind": kind, "server": server, "path": self.path})

    def reply(self, status, body=b"", content_type="text/plain"):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def route(self):
        parts = urlsplit(self.path)
        if parts.scheme:
            # The library sends its transfers through the proxy too (only the
            # latency probes connect directly); a proxied request for one of
            # our own servers is served as if it had come straight here.
            if parts.hostname == "127.0.0.1" and parts.port == self.server.port:
                return "direct", "", parts.path
            return "proxy", parts.hostname or "", parts.path
        return "direct", "", parts.path

    def do_GET(self):
        how, host, path = self.route()
        opts = self.server.options
        if how == "proxy":
            if host not in SERVICE_HOSTS:
                self.record("other")
                return self.reply(502, b"this proxy forwards nothing\n")
            if path == "/speedtest-config.php":
                self.record("config")
                if opts.no_config:
                    return self.reply(503, b"no configuration\n")
                return self.reply(200, self.server.config, "text/xml")
            if path in SERVER_LIST_PATHS:
                self.record("servers")
                if opts.no_servers:
                    return self.reply(404, b"no server list\n")
                return self.reply(200, self.server.servers, "text/xml")
            self.record("other")
            return self.reply(404)
        sid, rest = self.server_path(path)
        if sid is None:
            self.record("other")
            return self.reply(404)
        if rest == "latency.txt":
            self.record("latency", sid)
            delay = opts.slow_map.get(sid)
            if delay:
                time.sleep(delay)
            return self.reply(200, b"test=test\n")
        if rest.startswith("random") and rest.endswith(".jpg"):
            self.record("download", sid)
            return self.reply(200, self.server.download_body, "image/jpeg")
        self.record("other", sid)
        return self.reply(404)

    def do_POST(self):
        how, _, path = self.route()
        sid, rest = self.server_path(path) if how == "direct" else (None, "")
        if sid is None or rest != "upload.php":
            self.record("other")
            return self.reply(404)
        self.record("upload", sid)
        remaining = upload_body_length(int(self.headers.get("Content-Length") or 0))
        received = 0
        # A client that gives up half-way (its test time ran out) may leave
        # the connection open: answer once it has gone quiet.
        self.connection.settimeout(1.0)
        try:
            while remaining > 0:
                chunk = self.rfile.read1(min(remaining, 65536))
                if not chunk:
                    break
                received += len(chunk)
                remaining -= len(chunk)
        except socket.timeout:
            pass
        except ConnectionResetError:
            return
        self.reply(200, b"size=%d" % received)

    def server_path(self, path):
        # /s/ID/speedtest/NAME
        parts = path.split("/")
        if len(parts) == 5 and parts[1] == "s" and parts[3] == "speedtest":
            if parts[2] in self.server.server_ids:
                return parts[2], parts[4]
        return None, ""


class FakeSpeedtestServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # up to ten transfers and probes arrive at once

    def __init__(self, options):
        super().__init__(("127.0.0.1", options.port), Handler)
        self.options = options
        # A port that refuses every connection: bound, never listening, and
        # held so that nothing else can take it while we run.
        self.dead_socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.dead_socket.bind(("127.0.0.1", 0))
        self.dead_port = self.dead_socket.getsockname()[1]
        self.port = self.server_address[1]
        self.server_ids = {str(i) for i in range(1, len(options.distances) + 1)}
        self.config = config_xml(options)
        self.servers = servers_xml(options, self.port, self.dead_port)
        self.download_body = random.Random(7).randbytes(options.download_bytes)
        self.log_lock = threading.Lock()
        self.log_file = open(options.log, "a", encoding="utf-8") if options.log else None

    def write_log(self, entry):
        if self.log_file is None:
            return
        with self.log_lock:
            self.log_file.write(json.dumps(entry, sort_keys=True) + "\n")
            self.log_file.flush()


def publish_port(path, port):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="ascii") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def watch_lifeline():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def main(argv=None):
    options = parse_args(sys.argv[1:] if argv is None else argv)
    server = FakeSpeedtestServer(options)
    if options.lifeline:
        threading.Thread(target=watch_lifeline, daemon=True).start()
    if options.port_file:
        publish_port(options.port_file, server.port)
    else:
        print(server.port, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
