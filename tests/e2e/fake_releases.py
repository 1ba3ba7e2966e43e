#!/usr/bin/python3
"""A stand-in for the release host: real HTTPS on one address inside the test namespace, serving
the files of one folder. "/latest.json" answers 204 (no update) while the folder has no such file;
any other missing file is a 404. Every request is appended to a log as one JSON line. With --plain
it answers plain HTTP instead, as a certificate authority's revocation list is served."""
import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Releases(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        entry = {"time": time.time(), "method": "GET", "host": (self.headers.get("Host") or "").split(":")[0],
                 "path": self.path, "user_agent": self.headers.get("User-Agent", ""),
                 "accept": self.headers.get("Accept", "")}
        with self.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")
        name = os.path.basename(path)
        file = os.path.join(self.server.root, name)
        if name and os.path.isfile(file):
            with open(file, "rb") as f:
                body = f.read()
            kind = "application/json" if name.endswith(".json") else "application/octet-stream"
            self.send(200, body, kind)
        elif path == "/latest.json":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send(404, b"not found\n", "text/plain")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true", help="plain HTTP, without a certificate")
    parser.add_argument("--log", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--address", default="127.0.0.2")
    parser.add_argument("--port", type=int, default=443)
    args = parser.parse_args()
    if not args.plain and not (args.cert and args.key):
        parser.error("--cert and --key are needed unless --plain is given")

    server = ThreadingHTTPServer((args.address, args.port), Releases)
    server.daemon_threads = True
    server.log_path = args.log
    server.root = args.root
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.ready, "w", encoding="utf-8") as ready:
        ready.write("ready\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
