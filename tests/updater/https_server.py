#!/usr/bin/python3
"""A scriptable HTTP(S) server on 127.0.0.1 for the updater's tests.

    https_server.py --port N --routes routes.json --log requests.jsonl --ready ready
                    [--cert server.pem --key server.key]

Without --cert it speaks plain HTTP. Once it listens it writes the file --ready. Every
request is appended to --log as one JSON line: {"path", "accept", "user_agent"}.

routes.json maps a request path to its response; it is read again for every request, so a
test may rewrite it while the server runs. A path without a route gets 404.

    {"status": 200,                       # default 200
     "headers": {"Location": "..."},      # sent as given
     "body": "text" | "body_file": "path",
     "content_length": "text" | null,     # absent: the body's length; null: no header;
                                          # a text is sent literally ("+100", "abc")
     "chunks": [n, ...],                  # write the body in these pieces, the rest after
     "delay": seconds,                    # pause after each piece
     "hang": true}                        # never answer
"""

import argparse
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    # HTTP/1.0: the connection closes after each response, so a body without a
    # Content-Length ends with the connection.
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):  # noqa: A002 - quiet
        pass

    def handle(self):
        try:
            if self.server.tls:
                self.request.do_handshake()
            super().handle()
        except OSError:
            pass  # the client went away, or refused the certificate

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def do_GET(self):  # noqa: N802 - http.server's naming
        with open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "path": self.path,
                "accept": self.headers.get("Accept"),
                "user_agent": self.headers.get("User-Agent"),
            }) + "\n")
        with open(self.server.routes_path, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path, {"status": 404, "body": "no such path\n"})

        if route.get("hang"):
            time.sleep(3600)
            return

        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()

        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if "content_length" not in route:
            self.send_header("Content-Length", str(len(body)))
        elif route["content_length"] is not None:
            self.send_header("Content-Length", route["content_length"])
        self.end_headers()
        self.wfile.flush()

        delay = route.get("delay", 0)
        at = 0
        for size in route.get("chunks", []):
            self.wfile.write(body[at:at + size])
            self.wfile.flush()
            at += size
            if delay:
                time.sleep(delay)
        if at < len(body):
            self.wfile.write(body[at:])
            self.wfile.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.routes_path = args.routes
    server.log_path = args.log
    server.tls = args.cert is not None
    if server.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # The handshake runs in the request's thread, not in the accepting loop.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    with open(args.ready, "w", encoding="utf-8") as f:
        f.write("listening\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
