#!/usr/bin/python3
"""Stand-in for the brand's hosts: an HTTPS server (and a plain HTTP one) on 127.0.0.1 with
scripted answers, logging every request it gets as one JSON line.

Usage: brand_http_server.py --workdir WORK
Makes a test CA and a server certificate with `openssl` in WORK (names files.example.test,
*.blob.example.test, other.example.test, localhost and 127.0.0.1), prints one line
{"https_port": N, "http_port": M, "ca": "WORK/ca.pem", "log": "WORK/requests.jsonl"} and
serves until killed. Tests pin the names to 127.0.0.1 in their client.

Log lines: {"scheme", "host", "method", "path", "headers": [[name, value], ...], "body_length"}.

Paths:
  /bytes/N                 N bytes (byte i is i % 251) with Content-Length
  /bytes/N?chunked         the same, chunked (no length known up front)
  /status/CODE             that status; 204 and 304 without a body, others with a short one
  /redirect/CODE/N/REST    N redirects with status CODE (relative Locations), then /REST
  /to?code=C&location=L    one redirect with status C and exactly the Location L
  /stall-head              the request is read, then nothing is sent
  /stall-body/N            headers announcing 2N bytes, N bytes, then nothing
  /cut/N                   headers announcing 2N bytes, N bytes, then the connection closes
"""
import argparse
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PATTERN = bytes(i % 251 for i in range(251 * 4096))


def make_certificates(work):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca_pem = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, pem = os.path.join(work, "server.key"), os.path.join(work, "server.csr"), os.path.join(work, "server.pem")
    ext = os.path.join(work, "server.ext")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
        "-out", ca_pem, "-days", "2", "-subj", "/CN=brand host test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=files.example.test")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:files.example.test,DNS:*.blob.example.test,DNS:other.example.test,"
                "DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem, "-days", "2",
        "-extfile", ext)
    return ca_pem, pem, key


def pattern_bytes(n):
    out = bytearray()
    while len(out) < n:
        out += PATTERN[: n - len(out)]
    return bytes(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "https"
    log_path = None
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self, body_length):
        entry = {
            "scheme": self.scheme,
            "host": self.headers.get("Host", ""),
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body_length": body_length,
        }
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD" and code not in (204, 304):
            self.wfile.write(body)

    def silence(self):
        time.sleep(120)
        self.close_connection = True

    def handle_any(self):
        body = self.read_body()
        self.record(len(body))
        url = urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p != ""]
        query = parse_qs(url.query, keep_blank_values=True)
        try:
            self.route(parts, query)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def route(self, parts, query):
        head = parts[0] if parts else ""
        if head == "bytes":
            n = int(parts[1])
            data = pattern_bytes(n)
            if "chunked" in query:
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                step = 1 << 16
                for i in range(0, n, step):
                    piece = data[i:i + step]
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.answer(200, data, [("Content-Type", "application/octet-stream")])
        elif head == "status":
            code = int(parts[1])
            self.answer(code, b"status %d" % code)
        elif head == "redirect":
            code, n, rest = int(parts[1]), int(parts[2]), "/".join(parts[3:])
            target = "/redirect/%d/%d/%s" % (code, n - 1, rest) if n > 1 else "/" + rest
            self.answer(code, b"moved", [("Location", target)])
        elif head == "to":
            code = int(query.get("code", ["302"])[0])
            self.answer(code, b"moved", [("Location", query["location"][0])])
        elif head == "stall-head":
            self.silence()
        elif head in ("stall-body", "cut"):
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(pattern_bytes(n))
            self.wfile.flush()
            if head == "cut":
                self.close_connection = True
            else:
                self.silence()
        else:
            self.answer(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    ca, pem, key = make_certificates(args.workdir)
    log = os.path.join(args.workdir, "requests.jsonl")
    open(log, "w").close()

    class Secure(Handler):
        scheme = "https"
        log_path = log

    class Plain(Handler):
        scheme = "http"
        log_path = log

    https = Server(("127.0.0.1", 0), Secure)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    https.socket = context.wrap_socket(https.socket, server_side=True)
    http = Server(("127.0.0.1", 0), Plain)
    for server in (https, http):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"https_port": https.server_address[1], "http_port": http.server_address[1], "ca": ca,
                      "log": log}), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
