#!/usr/bin/python3
"""Stand-in for the service's kit archive downloads: an HTTP(S) server on 127.0.0.1 that
answers each path as --script says, and reports every request.

Usage: archive_server.py --script JSON [--cert PEM --key PEM]
--script maps a request path to a plan (paths not named answer 404):
  {"file": NAME}                     200 with the file's bytes and their Content-Length
  {"status": N, "location": URL}     status N (a 302 with its Location, a 404 ...), empty body
  {"file": NAME, "drop_after": N}    the head (full length) and N bytes, then a TCP reset
  {"file": NAME, "stall_after": N}   the head and N bytes, then silence until the client leaves

Events go to standard output as JSON lines:
  {"event":"listening","port":P}
  {"event":"request","path":...,"headers":[[name, value], ...]}
"""
import argparse
import json
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


def emit(**event):
    with LOCK:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def make_handler(script):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            emit(event="request", path=self.path, headers=[[k, v] for k, v in self.headers.items()])
            plan = script.get(self.path)
            if plan is None:
                plan = {"status": 404}
            if "file" not in plan:
                self.send_response(plan["status"])
                if "location" in plan:
                    self.send_header("Location", plan["location"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(plan["file"], "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if "drop_after" in plan:
                self.wfile.write(body[:plan["drop_after"]])
                self.wfile.flush()
                raw = self.connection
                if isinstance(raw, ssl.SSLSocket):
                    raw = socket.socket(fileno=raw.detach())
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raw.close()
                self.close_connection = True
                return
            if "stall_after" in plan:
                self.wfile.write(body[:plan["stall_after"]])
                self.wfile.flush()
                self.connection.settimeout(0.2)
                while True:  # until the client goes away
                    try:
                        if not self.connection.recv(1):
                            break
                    except socket.timeout:
                        continue
                    except OSError:
                        break
                self.close_connection = True
                return
            self.wfile.write(body)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", default="{}")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(json.loads(args.script)))
    server.daemon_threads = True
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    emit(event="listening", port=server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
