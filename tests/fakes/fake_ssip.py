#!/usr/bin/python3
"""A fake speech-dispatcher server for tests.

It speaks enough SSIP (the speech-dispatcher line protocol) for libspeechd's
spd_open2/spd_say/spd_close, and records what clients ask it to say instead of
saying it.

Usage:
    /usr/bin/python3 fake_ssip.py --socket PATH --log PATH [--hang-after N]

Point a client at it with the environment
    SPEECHD_ADDRESS=unix_socket:PATH
    SPEECHD_CMD=false        (so that an autospawn attempt can't start the real server)

Once the socket listens, the fake prints one line "READY <socket path>" on
stdout and flushes it; it writes nothing else to stdout. A stale socket file at
PATH is removed first, so a test can kill the fake and start a new one on the
same path to simulate a restarted service. SIGTERM or SIGKILL end it.

--log PATH   JSON-lines file, appended to and flushed after every record. One
             object per line, ASCII only (json.dumps defaults), flat, with these
             records:
               {"event": "client", "connection": N, "name": "user:client:conn"}
                   a client set its name (SET SELF CLIENT_NAME)
               {"event": "speak", "connection": N, "priority": "message",
                "text": "...", "valid_utf8": true}
                   one complete message (SPEAK); "priority" is the last
                   SET SELF PRIORITY of that connection ("text" when none was
                   set, the server's default); text is decoded with invalid
                   bytes replaced by U+FFFD and valid_utf8 tells whether that
                   was needed
               {"event": "disconnect", "connection": N}
               {"event": "hang"}
                   from now on nothing is answered (see --hang-after)
             Connections are numbered from 1 in the order they were accepted,
             per process.
--hang-after N
             after N messages (SPEAK data) have been accepted, stop answering:
             every later line on every connection, new ones included, is read
             and then left without a reply, with the socket kept open. The
             client blocks, as with a frozen server. 0 hangs before the first
             reply (so spd_open2 itself blocks).

Like the real server, a message that is not valid UTF-8 gets "501" and
poisons its connection: every later command on it gets an error.
"""

import argparse
import json
import os
import socket
import socketserver
import sys
import threading

_log_lock = threading.Lock()
_log_file = None
_state_lock = threading.Lock()
_messages = 0
_hang_after = -1
_hung = threading.Event()
_never = threading.Event()
_next_connection = 0
_next_message_id = 0


def log(record):
    with _log_lock:
        _log_file.write(json.dumps(record) + "\n")
        _log_file.flush()


def enter_hang():
    if not _hung.is_set():
        _hung.set()
        log({"event": "hang"})


def hang_forever():
    _never.wait()


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        global _next_connection
        super().setup()
        with _state_lock:
            _next_connection += 1
            self.connection_id = _next_connection
        self.priority = "text"
        self.poisoned = False

    def reply(self, *lines):
        self.wfile.write(b"".join(line.encode("ascii") + b"\r\n" for line in lines))
        self.wfile.flush()

    def read_line(self):
        line = self.rfile.readline()
        if not line:
            return None
        if _hung.is_set():
            hang_forever()
        return line[:-2] if line.endswith(b"\r\n") else line.rstrip(b"\n")

    def handle(self):
        try:
            self.serve()
        except (ConnectionError, OSError):
            pass
        finally:
            log({"event": "disconnect", "connection": self.connection_id})

    def serve(self):
        if _hang_after == 0:
            enter_hang()
        while True:
            line = self.read_line()
            if line is None:
                return
            words = line.split()
            command = words[0].upper() if words else b""
            if self.poisoned:
                self.reply("300 ERR INVALID ENCODING")
                continue
            if command == b"SPEAK":
                self.reply("230 OK RECEIVING DATA")
                if not self.receive_message():
                    return
            elif command == b"SET":
                self.set(words, line)
            elif command == b"HISTORY":
                self.reply("240-%d" % self.connection_id, "240 OK CLIENT ID SENT")
            elif command == b"QUIT":
                self.reply("231 HAPPY HACKING")
                return
            elif command in (b"CANCEL", b"STOP", b"PAUSE", b"RESUME"):
                self.reply("210 OK")
            else:
                self.reply("300 ERR UNKNOWN COMMAND")

    def set(self, words, line):
        what = words[2].upper() if len(words) > 2 else b""
        if what == b"CLIENT_NAME":
            name = line.split(None, 3)[3].decode("utf-8", "replace").strip('"')
            log({"event": "client", "connection": self.connection_id, "name": name})
            self.reply("208 OK CLIENT NAME SET")
        elif what == b"PRIORITY" and len(words) > 3:
            self.priority = words[3].decode("ascii", "replace").lower()
            self.reply("202 OK PRIORITY SET")
        else:
            self.reply("203 OK SET")

    def receive_message(self):
        # Data ends with "\r\n.\r\n"; a line of the text that starts with "."
        # comes doubled. Lines are kept raw so that a lone "\n" in the text
        # survives.
        global _messages, _next_message_id
        raw = []
        while True:
            line = self.rfile.readline()
            if not line:
                return False
            if _hung.is_set():
                hang_forever()
            if line == b".\r\n" and (not raw or raw[-1].endswith(b"\r\n")):
                break
            raw.append(line)
        data = b"".join(raw)
        if data.endswith(b"\r\n"):
            data = data[:-2]
        if data.startswith(b".."):
            data = data[1:]
        data = data.replace(b"\r\n..", b"\r\n.")
        try:
            text = data.decode("utf-8")
            valid = True
        except UnicodeDecodeError:
            text = data.decode("utf-8", "replace")
            valid = False
        log({"event": "speak", "connection": self.connection_id,
             "priority": self.priority, "text": text, "valid_utf8": valid})
        if not valid:
            self.poisoned = True
            self.reply("501 ERR INVALID ENCODING")
            return True
        with _state_lock:
            _messages += 1
            _next_message_id += 1
            message_id = _next_message_id
            hang_now = _hang_after >= 0 and _messages >= _hang_after
        # The last message before a hang is still acknowledged.
        self.reply("225-%d" % message_id, "225 OK MESSAGE QUEUED")
        if hang_now:
            enter_hang()
        return True


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    request_queue_size = 16


def main():
    global _log_file, _hang_after
    parser = argparse.ArgumentParser(description="Fake speech-dispatcher (SSIP) for tests.")
    parser.add_argument("--socket", required=True, help="unix socket path to listen on")
    parser.add_argument("--log", required=True, help="JSON-lines file to record to")
    parser.add_argument("--hang-after", type=int, default=-1,
                        help="stop answering after N messages (0: at once)")
    args = parser.parse_args()
    _hang_after = args.hang_after
    _log_file = open(args.log, "a", encoding="ascii")
    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    server = Server(args.socket, Handler)
    sys.stdout.write("READY %s\n" % args.socket)
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
