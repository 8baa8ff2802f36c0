#!/usr/bin/env python3
"""Stand-in for the maker's API service on 127.0.0.1.

usage: maker_stub.py <port-file> <control-file> <log-file>
Each request is answered from the control file (JSON: path -> {"status", "body",
"stall"}); a "stall" answer accepts the request and never replies. Every request
is appended to the log file as one JSON line (method, path, query, headers, body).
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

port_file, control_file, log_file = sys.argv[1:4]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with lock:
            with open(log_file, "a") as log:
                log.write(json.dumps({"method": self.command, "path": parts.path, "query": parts.query,
                                      "content_type": self.headers.get("Content-Type"), "body": body}) + "\n")
            with open(control_file) as f:
                control = json.load(f)
        answer_spec = control.get(parts.path, {"status": 404, "body": ""})
        if answer_spec.get("stall"):
            threading.Event().wait(60)
            return
        payload = answer_spec.get("body", "").encode("utf-8")
        self.send_response(answer_spec["status"])
        if answer_spec["status"] in (301, 302):
            self.send_header("Location", answer_spec.get("location", "/"))
        if answer_spec["status"] not in (204, 304):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if answer_spec["status"] not in (204, 304):
            self.wfile.write(payload)

    do_GET = answer
    do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
