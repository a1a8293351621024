#!/usr/bin/python3
"""A stand-in for llama-server, for what the tiny test model cannot show.

It speaks real HTTP on the host and port of its command line, checks the bearer key of
LLAMA_API_KEY like llama-server does, answers GET /health, and answers
POST /v1/chat/completions with a scripted body. Started by the program under test exactly
like the real server (DORV_EDGE_LLAMA_SERVER points here); the test steers it through the
environment the child inherits:

FAKE_LLAMA_SCRIPT  JSON file: {"status": 200, "chunks": [...], "delay_ms": 0,
                   "hang_after": false, "repeat": 1}. A chunk is a text, or {"b64": "..."} for
                   raw bytes. The body is sent chunk by chunk, each flushed, with delay_ms
                   between; "repeat" sends the whole list that many times.
                   hang_after keeps the connection open and silent after the last chunk.
FAKE_LLAMA_RECORD  file to append one JSON line per chat request: {"authorization", "body"}.
FAKE_LLAMA_GATE    a path: a streamed body waits (after its headers) until this file exists.
FAKE_LLAMA_MODE    comma-separated: "never_healthy" (503 on /health forever),
                   "ignore_sigterm" (SIGTERM does nothing),
                   "grandchild" (starts a "sleep" in its own process group first),
                   "hang_probe" (with --list-devices: prints nothing and never ends),
                   "port_thief" (the listening socket is handed to a helper process that
                   answers in its place, as a stranger that took the port would).
"""
import base64
import json
import os
import signal
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def argument(name, default=None):
    args = sys.argv[1:]
    return args[args.index(name) + 1] if name in args else default


MODES = set(filter(None, os.environ.get("FAKE_LLAMA_MODE", "").split(",")))
KEY = os.environ.get("LLAMA_API_KEY", "")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path != "/health":
            self.send_body(404, b'{"error":{"code":404,"message":"File Not Found","type":"not_found_error"}}')
        elif "never_healthy" in MODES:
            self.send_body(503, b'{"error":{"code":503,"message":"Loading model","type":"unavailable_error"}}')
        else:
            self.send_body(200, b'{"status":"ok"}')

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        authorization = self.headers.get("Authorization", "")
        record = os.environ.get("FAKE_LLAMA_RECORD")
        if record:
            with open(record, "a") as out:
                out.write(json.dumps({"authorization": authorization, "body": body.decode()}) + "\n")
        if authorization != "Bearer " + KEY:
            self.send_body(401, b'{"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}}')
            return
        with open(os.environ["FAKE_LLAMA_SCRIPT"]) as f:
            script = json.load(f)
        chunks = [base64.b64decode(c["b64"]) if isinstance(c, dict) else c.encode() for c in script["chunks"]]
        chunks = chunks * script.get("repeat", 1)
        status = script.get("status", 200)
        if status != 200:
            try:
                self.send_body(status, b"".join(chunks))
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        gate = os.environ.get("FAKE_LLAMA_GATE")
        while gate and not os.path.exists(gate):
            time.sleep(0.01)
        for chunk in chunks:
            if not chunk:
                continue
            try:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                return
            time.sleep(script.get("delay_ms", 0) / 1000.0)
        if script.get("hang_after"):
            time.sleep(3600)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def main():
    if "ignore_sigterm" in MODES:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if "grandchild" in MODES:
        import subprocess
        subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL)
    if "--list-devices" in sys.argv[1:]:
        while "hang_probe" in MODES:
            time.sleep(3600)
        return
    server = ThreadingHTTPServer((argument("--host", "127.0.0.1"), int(argument("--port", "8080"))), Handler)
    server.daemon_threads = True
    if "port_thief" in MODES:
        # The helper keeps the only copy of the listening socket; we stay alive without one.
        if os.fork() == 0:
            server.serve_forever()
            os._exit(0)
        server.socket.close()
        while True:
            time.sleep(3600)
    server.serve_forever()


if __name__ == "__main__":
    main()
