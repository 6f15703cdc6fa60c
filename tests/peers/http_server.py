#!/usr/bin/env python3
"""A Range-capable HTTP test server with fault switches, steered over stdin and stdout.

    http_server.py ROOT [--tls CERT KEY]

Serves the files below ROOT on 127.0.0.1 at a free port (over TLS with that certificate
chain and key when --tls is given) and prints {"port": N} once it listens. Then it reads one JSON command per line on stdin and answers one JSON line:

    {"cmd": "fault", "path": "/f", ...switch..., "times": 1, "range_only": false}
        queues a fault for the next `times` requests of that path (only requests with a
        Range header when range_only). Switches:
          "drop_after": N       full headers, then the connection closes after N body bytes
          "ignore_range": true  a Range request gets the whole file with 200
          "status": S           the bare status S (416 carries Content-Range: bytes */size)
          "chunked": true       chunked transfer coding, no Content-Length
          "no_content_range": true   a 206 reply without its Content-Range header
          "stall_after": N, "stall_seconds": T   N body bytes, then silence for T seconds
          "redirect": URL       302 to URL
    {"cmd": "put", "path": "/f", "body_b64": "..."}   serves these bytes at that path (with
        or without a query string)
    {"cmd": "log"}     -> {"log": [{"path", "range", "status"}, ...]}
    {"cmd": "clear"}   forgets faults, puts and the log

The server ends when stdin closes.
"""
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else ".")
lock = threading.Lock()
faults = {}  # path -> list of fault dicts
puts = {}  # path -> bytes
log = []


def take_fault(path, has_range):
    with lock:
        queue = faults.get(path, [])
        for f in queue:
            if f.get("range_only") and not has_range:
                continue
            f["times"] -= 1
            if f["times"] <= 0:
                queue.remove(f)
            return f
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, status):
        with lock:
            log.append({"path": self.path, "range": self.headers.get("Range"), "status": status})

    def body_source(self):
        with lock:
            if self.path in puts:
                return puts[self.path], None
            bare = self.path.split("?", 1)[0]
            if bare in puts:
                return puts[bare], None
        rel = self.path.split("?", 1)[0].lstrip("/")
        full = os.path.realpath(os.path.join(ROOT, rel))
        if not full.startswith(ROOT + os.sep) or not os.path.isfile(full):
            return None, None
        return None, full

    def do_GET(self):
        self.close_connection = True
        rng = self.headers.get("Range")
        fault = take_fault(self.path, rng is not None) or {}
        data, path = self.body_source()
        if data is None and path is None:
            return self.bare(404)
        size = len(data) if data is not None else os.path.getsize(path)
        if "redirect" in fault:
            self.record(302)
            self.send_response(302)
            self.send_header("Location", fault["redirect"])
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if "status" in fault:
            extra = {"Content-Range": f"bytes */{size}"} if fault["status"] == 416 else {}
            return self.bare(fault["status"], extra)
        start, status = 0, 200
        if rng and not fault.get("ignore_range"):
            spec = rng.strip()
            if not spec.startswith("bytes=") or "-" not in spec:
                return self.bare(400)
            first = spec[6:].split("-", 1)[0]
            start = int(first)
            if start >= size:
                return self.bare(416, {"Content-Range": f"bytes */{size}"})
            status = 206
        count = size - start
        self.record(status)
        self.send_response(status)
        if status == 206 and not fault.get("no_content_range"):
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        if fault.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(count))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        limit = count
        if "drop_after" in fault:
            limit = min(count, fault["drop_after"])
        if "stall_after" in fault:
            limit = min(count, fault["stall_after"])
        if data is not None:
            piece = data[start:start + limit]
            self.send_body(piece, fault.get("chunked"))
        elif fault.get("chunked") or limit != count:
            with open(path, "rb") as f:
                f.seek(start)
                left = limit
                while left > 0:
                    block = f.read(min(left, 65536))
                    if not block:
                        break
                    self.send_body(block, fault.get("chunked"), last=False)
                    left -= len(block)
                if fault.get("chunked") and limit == count:
                    self.wfile.write(b"0\r\n\r\n")
        else:
            with open(path, "rb") as f:
                self.connection.sendfile(f, start, count)
        self.wfile.flush()
        if "stall_after" in fault:
            time.sleep(fault.get("stall_seconds", 30))
        if limit != count:
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def send_body(self, block, chunked, last=True):
        if chunked:
            if block:
                self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
            if last:
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(block)

    def bare(self, status, extra=None):
        self.record(status)
        self.send_response(status)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    if "--tls" in sys.argv:
        i = sys.argv.index("--tls")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[i + 1], sys.argv[i + 2])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"port": srv.server_address[1]}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        answer = {"ok": True}
        with lock:
            if cmd["cmd"] == "fault":
                f = {k: v for k, v in cmd.items() if k not in ("cmd", "path")}
                f.setdefault("times", 1)
                faults.setdefault(cmd["path"], []).append(f)
            elif cmd["cmd"] == "put":
                puts[cmd["path"]] = base64.b64decode(cmd["body_b64"])
            elif cmd["cmd"] == "log":
                answer = {"log": list(log)}
            elif cmd["cmd"] == "clear":
                faults.clear()
                puts.clear()
                log.clear()
        print(json.dumps(answer), flush=True)
    srv.shutdown()


if __name__ == "__main__":
    main()
