#!/usr/bin/env python3
"""Serves driver archives and manifests on 127.0.0.1 in the ways a real service
and a broken one answer.

usage: dl_server.py <port-file> <root> <control-file> <log-file>
GET /<path> answers the file <root>/<path>, shaped by the control file (JSON:
path -> {"status", "mode", "chunk", "delay"}). Modes: "plain" (Content-Length),
"nolength" (no length, the body ends when the connection closes), "truncate"
(states twice the length, sends half and closes), "slow" ("chunk" bytes every
"delay" seconds). Absent files answer 404. Every request path is logged.
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, root, control_file, log_file = sys.argv[1:5]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_file, "a") as log:
            log.write(self.path + "\n")
        try:
            with open(control_file) as f:
                control = (json.load(f) or {}).get(self.path, {})
        except (OSError, ValueError):
            control = {}
        path = os.path.normpath(os.path.join(root, self.path.lstrip("/")))
        if not path.startswith(os.path.abspath(root)) or not os.path.isfile(path):
            self.send_response(control.get("status", 404))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = f.read()
        mode = control.get("mode", "plain")
        self.send_response(control.get("status", 200))
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        if mode == "truncate":
            self.send_header("Content-Length", str(2 * len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2 or 1])
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "slow":
            chunk, delay = control.get("chunk", 1024), control.get("delay", 0.2)
            try:
                for i in range(0, len(body), chunk):
                    self.wfile.write(body[i:i + chunk])
                    self.wfile.flush()
                    time.sleep(delay)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
