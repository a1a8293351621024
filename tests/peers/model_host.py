#!/usr/bin/python3
"""Stand-in for the model download hosts: an HTTPS server on 127.0.0.1 that serves files from
a folder and plays scripted faults, and counts every request it gets.

Usage: model_host.py --dir FILES --workdir WORK
Makes a CA and a server certificate (for 127.0.0.1 and localhost) with `openssl` in WORK,
then prints one line {"port": N, "ca": "WORK/ca.pem"} and serves until killed.

Paths:
  /files/NAME             the file FILES/NAME (200, with Content-Length)
  /status/CODE            an empty answer with that status
  /redirect/N/REST        a 302 chain of N hops ending at /REST
  /http-redirect/REST     a 302 to the same server over plain http
  /stall/N/NAME           the headers and the first N bytes of NAME, then silence
  /stall-head             the connection is accepted and the request read, then silence
  /reset/N/NAME           the first N bytes of NAME, then a TCP reset
  /endless                200 without a length, zeros until the client goes away
  /_counts                (not counted) a JSON object: request path -> number of requests
"""
import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # the sibling module below leaves no __pycache__ in the source tree
import test_certificates  # noqa: E402

CHUNK = 1 << 20


def make_certificates(work):
    return test_certificates.make_certificates(work, "model host test CA", "127.0.0.1", ["IP:127.0.0.1", "DNS:localhost"])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = "."
    counts = {}
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def count(self):
        with self.lock:
            self.counts[self.path] = self.counts.get(self.path, 0) + 1

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.close_connection = True

    def file_path(self, name):
        path = os.path.join(self.files, os.path.basename(name))
        return path if os.path.isfile(path) else None

    def send_file_head(self, path):
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        if parts[0] == "_counts":
            with self.lock:
                body = json.dumps(self.counts).encode()
            return self.answer(200, body, [("Content-Type", "application/json")])
        self.count()
        kind = parts[0]
        try:
            if kind == "files" and len(parts) == 2:
                path = self.file_path(parts[1])
                if not path:
                    return self.answer(404)
                self.send_file_head(path)
                with open(path, "rb") as f:
                    while True:
                        data = f.read(CHUNK)
                        if not data:
                            break
                        self.wfile.write(data)
            elif kind == "status" and len(parts) == 2:
                self.answer(int(parts[1]))
            elif kind == "redirect" and len(parts) >= 3:
                hops = int(parts[1])
                rest = "/".join(parts[2:])
                target = "/" + rest if hops <= 1 else "/redirect/%d/%s" % (hops - 1, rest)
                self.answer(302, b"", [("Location", target)])
            elif kind == "http-redirect":
                port = self.server.server_address[1]
                self.answer(302, b"", [("Location", "http://127.0.0.1:%d/%s" % (port, "/".join(parts[1:])))])
            elif kind == "stall" and len(parts) == 3:
                path = self.file_path(parts[2])
                self.send_file_head(path)
                with open(path, "rb") as f:
                    self.wfile.write(f.read(int(parts[1])))
                self.wfile.flush()
                time.sleep(120)
            elif kind == "stall-head":
                time.sleep(120)
            elif kind == "reset" and len(parts) == 3:
                path = self.file_path(parts[2])
                self.send_file_head(path)
                with open(path, "rb") as f:
                    self.wfile.write(f.read(int(parts[1])))
                self.wfile.flush()
                raw = self.connection
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                # Closing without a TLS close_notify and with a zero linger time: a TCP reset.
                raw.close()
                self.close_connection = True
                self.wfile = open(os.devnull, "wb")
            elif kind == "endless":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                zeros = bytes(CHUNK)
                while True:
                    self.wfile.write(zeros)
            else:
                self.answer(404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # a client that went away is part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    ca, pem, key = make_certificates(args.workdir)
    Handler.files = args.dir
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    # The handshake runs in the request's thread, so a client that never completes it does not
    # hold up the others.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(json.dumps({"port": server.server_address[1], "ca": ca}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
