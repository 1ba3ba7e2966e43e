"""Loopback HTTPS server with canned answers for the updater tests.

Usage: https_server.py CERT KEY ROUTES_FILE REQUESTS_FILE

Binds 127.0.0.1 on a free port and prints the port on its first line of output. On every request
it reads ROUTES_FILE (a JSON object: path -> {"status", "headers", "body_file", "send_length"}),
answers from it (404 for an unknown path) and appends the request, as one JSON line with its path
and headers, to REQUESTS_FILE.
"""

import http.server
import json
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 keeps connections open unless the client asks to close them, as release hosts do;
    # an answer without a usable length is then only readable by a client that asked.
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_GET(self):
        with open(self.server.requests_file, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "headers": list(self.headers.items())}) + "\n")
        with open(self.server.routes_file, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "headers": [], "body_file": None, "send_length": True}
        body = b""
        if route.get("body_file"):
            with open(route["body_file"], "rb") as f:
                body = f.read()
        self.send_response(route["status"])
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        if route.get("send_length", True):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if route["status"] not in (204, 304):
            self.wfile.write(body)

    def log_message(self, format, *args):
        pass


def main():
    cert, key, routes_file, requests_file = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.routes_file = routes_file
    server.requests_file = requests_file
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
