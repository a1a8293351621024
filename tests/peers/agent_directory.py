#!/usr/bin/python3
"""Stand-in for the Dorv service's agent directory, on 127.0.0.1 (http, or https with --cert).

Speaks the directory API: GET and POST "{base}/me/agents" with "Authorization: Bearer {token}"
checked against --token (anything else answers 401). Other paths answer 404.

--script is a JSON object {"GET": [answers], "POST": [answers]}; each method's requests take
the next answer of its list (the last one repeats). An answer may hold:
  "status": N          the status (default 200, POST with "echo" 201)
  "body": value        a JSON body (sent compact)
  "text": "..."        a body sent as UTF-8 text
  "hex": "..."         a body given as hex bytes (invalid UTF-8 and the like)
  "echo": true         POST only: create an agent from the request body (id "agent-N", the
                       body's name, model, edge_device_id and channel_type) and answer it
  "delay_ms": N        wait before the status line
  "until_file": PATH   then wait until this file exists (the test says when)
  "stall_ms": N        send half the body, wait, then the rest
  "cut": true          announce the whole body but close after half of it
Without a body, GET answers {"agents": [every agent created so far]} and POST echoes.

Every request goes to standard output as one JSON line when it arrives:
  {"event":"listening","port":P}
  {"event":"request","method":...,"path":...,"headers":[[name,value],...],"body":...}
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
counters = {"GET": 0, "POST": 0}
created = []


def emit(**event):
    with lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def make_handler(script, token):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def next_answer(self, method):
            answers = script.get(method) or [{}]
            with lock:
                index = min(counters[method], len(answers) - 1)
                counters[method] += 1
            return answers[index]

        def serve(self, method):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            emit(event="request", method=method, path=self.path,
                 headers=[[k, v] for k, v in self.headers.items()],
                 body=body.decode("utf-8", "replace"))
            answer = self.next_answer(method)
            time.sleep(answer.get("delay_ms", 0) / 1000)
            while answer.get("until_file") and not os.path.exists(answer["until_file"]):
                time.sleep(0.01)
            if self.headers.get("Authorization") != "Bearer " + token:
                return self.send(401, b"bad token", "text/plain")
            if not self.path.endswith("/me/agents"):
                return self.send(404, b"no such path", "text/plain")
            if "body" in answer:
                payload = json.dumps(answer["body"], separators=(",", ":")).encode()
            elif "text" in answer:
                payload = answer["text"].encode()
            elif "hex" in answer:
                payload = bytes.fromhex(answer["hex"])
            elif method == "POST":
                asked = json.loads(body or b"{}")
                with lock:
                    agent = {"id": "agent-%d" % (len(created) + 1), "name": asked.get("name"),
                             "model": asked.get("model"), "edge_device_id": asked.get("edge_device_id"),
                             "channel_type": asked.get("channel_type")}
                    created.append(agent)
                payload = json.dumps(agent).encode()
                answer = dict(answer, status=answer.get("status", 201))
            else:
                with lock:
                    payload = json.dumps({"agents": list(created)}).encode()
            self.send(answer.get("status", 200), payload, "application/json",
                      answer.get("stall_ms", 0), answer.get("cut", False))

        def send(self, status, payload, content_type, stall_ms=0, cut=False):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            half = len(payload) // 2
            if stall_ms or cut:
                self.wfile.write(payload[:half])
                self.wfile.flush()
                if cut:
                    self.close_connection = True
                    return
                time.sleep(stall_ms / 1000)
                self.wfile.write(payload[half:])
            else:
                self.wfile.write(payload)

        def do_GET(self):
            self.serve("GET")

        def do_POST(self):
            self.serve("POST")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", default="{}")
    parser.add_argument("--token", default="token-1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(json.loads(args.script), args.token))
    server.daemon_threads = True
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    emit(event="listening", port=server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
