#!/usr/bin/python3
"""A loopback HTTPS double of the breach range service, for the breach-check tests.

Serves GET /range/{PREFIX} on 127.0.0.1 with the given certificate and key, on a port the
system chooses; prints that port as the first line of standard output. Every requested path is
recorded. Commands, one per line on standard input, each answered with one JSON line:
  paths           the requested paths so far, in arrival order
  max_concurrent  the largest number of requests that were being served at the same time
The double ends when its standard input closes.

Modes (--mode):
  answer     200 with the body the replies file gives for the prefix (empty when none)
  silent     accepts the connection and the TLS handshake, then never answers
  status:N   answers status N with a short body
--delay S holds every answer for S seconds first.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--replies", help="JSON object: prefix -> reply body")
    parser.add_argument("--mode", default="answer")
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()

    replies = {}
    if args.replies:
        with open(args.replies, encoding="utf-8") as f:
            replies = json.load(f)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    lock = threading.Lock()
    paths = []
    active = [0, 0]  # now, most
    never = threading.Event()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out in separate writes: with Nagle's algorithm on, the body would
        # wait for the client's delayed acknowledgement of the headers (about 40 ms a request).
        disable_nagle_algorithm = True

        def log_message(self, *_):
            pass

        def do_GET(self):
            with lock:
                paths.append(self.path)
                active[0] += 1
                active[1] = max(active[1], active[0])
            try:
                self.answer()
            finally:
                with lock:
                    active[0] -= 1

        def answer(self):
            if args.delay:
                time.sleep(args.delay)
            status = 200
            body = b""
            if args.mode.startswith("status:"):
                status = int(args.mode.split(":", 1)[1])
                body = b"not here\n"
            elif self.path.startswith("/range/"):
                body = replies.get(self.path[len("/range/"):], "").encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def finish_request(self, request, client_address):
            # The handshake runs in the connection's own thread, so a silent or slow peer
            # never holds up the next connection.
            try:
                request = context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            if args.mode == "silent":
                never.wait()
            super().finish_request(request, client_address)

        def handle_error(self, request, client_address):
            pass

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)

    for line in sys.stdin:
        command = line.strip()
        with lock:
            if command == "paths":
                answer = list(paths)
            elif command == "max_concurrent":
                answer = active[1]
            else:
                answer = None
        print(json.dumps(answer), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
