#!/usr/bin/python3
"""A small HTTP proxy that only tunnels (CONNECT), as corporate proxies do for HTTPS: it never sees
what goes through the tunnel. Every request is appended to a log as one JSON line ("method",
"target", "host", "port", "credentials" as "user:password" or null, "status"). `--map NAME=ADDRESS`
sends tunnels to NAME to ADDRESS without asking DNS, so a name only the proxy knows can be reached
only through it; `--auth USER:PASSWORD` answers 407 to requests without those credentials. Prints
its port on the first line of its output (and writes it to `--ready`) once it accepts connections.
"""
import argparse
import base64
import json
import select
import socket
import socketserver
import threading
import time


class Tunnel(socketserver.StreamRequestHandler):
    def handle(self):
        request_line = self.rfile.readline(8192).decode("latin-1").rstrip("\r\n")
        headers = {}
        while True:
            line = self.rfile.readline(8192).decode("latin-1")
            if line in ("\r\n", "\n", ""):
                break
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        method, _, rest = request_line.partition(" ")
        target = rest.split(" ")[0]
        host, _, port = target.rpartition(":")
        credentials = None
        scheme, _, token = headers.get("proxy-authorization", "").partition(" ")
        if scheme.lower() == "basic":
            credentials = base64.b64decode(token).decode("utf-8", "replace")
        entry = {"time": time.time(), "method": method, "target": target, "host": host.strip("[]"),
                 "port": int(port) if port.isdigit() else None, "credentials": credentials}

        if method != "CONNECT" or entry["port"] is None:
            return self.answer(entry, 501, "Not Implemented")
        if self.server.auth is not None and credentials != self.server.auth:
            return self.answer(entry, 407, "Proxy Authentication Required",
                               'Proxy-Authenticate: Basic realm="proxy"\r\n')
        address = self.server.names.get(entry["host"], entry["host"])
        try:
            upstream = socket.create_connection((address, entry["port"]), timeout=10)
        except OSError:
            return self.answer(entry, 502, "Bad Gateway")
        self.answer(entry, 200, "Connection established")
        upstream.settimeout(None)
        self.pipe(self.connection, upstream)

    def answer(self, entry, status, reason, extra=""):
        entry["status"] = status
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")
        body = "" if status == 200 else f"{reason}\n"
        length = "" if status == 200 else f"Content-Length: {len(body)}\r\nConnection: close\r\n"
        self.wfile.write(f"HTTP/1.1 {status} {reason}\r\n{extra}{length}\r\n{body}".encode("latin-1"))
        self.wfile.flush()

    @staticmethod
    def pipe(client, upstream):
        sockets = [client, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 300)
                if not readable:
                    return
                for source in readable:
                    data = source.recv(65536)
                    if not data:
                        return
                    (upstream if source is client else client).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", required=True)
    parser.add_argument("--map", action="append", default=[], metavar="NAME=ADDRESS")
    parser.add_argument("--auth", metavar="USER:PASSWORD")
    parser.add_argument("--ready")
    args = parser.parse_args()

    server = Proxy((args.address, args.port), Tunnel)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.names = dict(entry.split("=", 1) for entry in args.map)
    server.auth = args.auth
    port = server.server_address[1]
    print(port, flush=True)
    if args.ready:
        with open(args.ready, "w", encoding="utf-8") as ready:
            ready.write(f"{port}\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
