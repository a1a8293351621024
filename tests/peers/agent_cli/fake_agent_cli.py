#!/usr/bin/python3
"""Stand-ins for the Claude, Codex and Kimi command-line programs, as the account probes meet
them. Tests put links named `claude`, `codex` and `kimi` to this file on a temporary PATH; the
name it was started under picks the program.

The behaviour comes from the JSON file named by DORV_FAKE_CLI (keys below); what the program
saw is appended to the file named by its "record" key, one JSON object per line.

Common keys:
  "record": PATH               where to append records
  "grandchild": true           start a child in our process group that ignores SIGTERM and
                               sleeps; its pid is recorded as {"grandchild": PID}
  "ignore_sigterm": true       this program ignores SIGTERM too
  "silent": true               answer nothing, never exit by itself
  "exit_at_once": true         read nothing, write nothing, exit 0

claude (stream-json control protocol; `claude -p --input-format stream-json ...`):
  "usage": OBJECT              the usage document of the "dorv-usage" reply
  "usage_subtype": TEXT        subtype of that reply (default "success")
  "before": [TEXT, ...]        raw lines written before the reply (each gets a newline)
  "before_hex": HEX            raw bytes written before the reply
  "fill_bytes": N              N bytes of "x" and a newline before the reply

codex (`codex app-server --listen stdio://`, JSON-RPC lines):
  "account": OBJECT            result of "account/read"
  "account_error": TEXT        answer "account/read" with this error instead
  "rate_limits": OBJECT        result of "account/rateLimits/read"
  "hold_account_until": PATH   answer "account/read" only once this file exists
  "ask_client": true           send a request "item/tool/call" to the client first and answer
                               initialize only once the client has answered it
  "fill_bytes": N              write N bytes of "x" and a newline before answering initialize

kimi (`kimi web --no-open --host 127.0.0.1 --port 0`, an HTTP server on 127.0.0.1:0):
  "lines": [TEXT, ...]         printed before the address line ("{port}" is replaced)
  "split": true                the address line is written in three pieces, 100 ms apart
  "no_newline": true           the address line has no line feed (and nothing follows)
  "end_output": true           the output ends after the address line (the server goes on)
  "token": TEXT                the token (default "tok_ABC-123")
  "userinfo": [STATUS, BODY]   answer of /api/v1/oauth/userinfo (BODY: JSON or "raw:TEXT")
  "auth": [STATUS, BODY]       answer of /api/v1/auth
  "hold_address_until": PATH   print the address line only once this file exists
"""
import json
import os
import signal
import sys
import threading
import time

NAME = os.path.basename(sys.argv[0])
SCRIPT = {}
if os.environ.get("DORV_FAKE_CLI"):
    with open(os.environ["DORV_FAKE_CLI"]) as f:
        SCRIPT = json.load(f)
LOCK = threading.Lock()


def record(entry):
    path = SCRIPT.get("record")
    if not path:
        return
    with LOCK, open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def out(data):
    if isinstance(data, str):
        data = data.encode()
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def sleep_forever():
    while True:
        time.sleep(3600)


def common_start():
    record({"started": NAME, "pid": os.getpid(), "pgid": os.getpgid(0), "argv": sys.argv[1:],
            "env": {k: os.environ.get(k) for k in ("DISABLE_AUTOUPDATER", "KIMI_CODE_NO_AUTO_UPDATE", "NO_COLOR",
                                                   "FORCE_COLOR", "CODEX_HOME")},
            "time": time.time()})
    if SCRIPT.get("ignore_sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        def on_term(signum, frame):
            record({"ended": NAME, "pid": os.getpid(), "time": time.time()})
            os._exit(0)
        signal.signal(signal.SIGTERM, on_term)
    if SCRIPT.get("grandchild"):
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            os.closerange(0, 3)
            sleep_forever()
        record({"grandchild": pid})
    if SCRIPT.get("silent"):
        sleep_forever()
    if SCRIPT.get("exit_at_once"):
        sys.exit(0)


# ---- claude ----

def claude():
    lines = []
    for _ in range(2):
        line = sys.stdin.readline()
        if not line:
            break
        lines.append(line)
    record({"stdin": lines})
    for text in SCRIPT.get("before", []):
        out(text + "\n")
    if SCRIPT.get("before_hex"):
        out(bytes.fromhex(SCRIPT["before_hex"]))
    if SCRIPT.get("fill_bytes"):
        out(b"x" * SCRIPT["fill_bytes"] + b"\n")
    out(json.dumps({"type": "control_response", "response": {"request_id": "dorv-initialize", "subtype": "success",
                                                             "response": {"commands": []}}}) + "\n")
    reply = {"request_id": "dorv-usage", "subtype": SCRIPT.get("usage_subtype", "success")}
    if "usage" in SCRIPT:
        reply["response"] = SCRIPT["usage"]
    out(json.dumps({"type": "control_response", "response": reply}) + "\n")
    # Like the real program: go on until the input ends.
    while sys.stdin.readline():
        pass
    record({"stdin_closed": NAME, "time": time.time()})


# ---- codex ----

def codex():
    def send(message):
        out(json.dumps(message, separators=(",", ":")) + "\n")

    held = None  # the initialize answer, held until the client answered our own request
    for line in sys.stdin:
        record({"line": line})
        try:
            message = json.loads(line)
        except ValueError:
            continue
        method = message.get("method")
        if method is None and message.get("id") == "srv-1" and held is not None:
            send(held)
            held = None
            continue
        if method is None or "id" not in message:
            continue
        if method == "initialize":
            if SCRIPT.get("fill_bytes"):
                out(b"x" * SCRIPT["fill_bytes"] + b"\n")
            answer = {"jsonrpc": "2.0", "id": message["id"], "result": {"userAgent": "codex/0.0"}}
            if SCRIPT.get("ask_client"):
                send({"jsonrpc": "2.0", "id": "srv-1", "method": "item/tool/call", "params": {}})
                held = answer
            else:
                send(answer)
        elif method == "account/read":
            hold = SCRIPT.get("hold_account_until")
            if hold:
                while not os.path.exists(hold):
                    time.sleep(0.01)
            if "account_error" in SCRIPT:
                send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": SCRIPT["account_error"]}})
            else:
                send({"jsonrpc": "2.0", "id": message["id"], "result": SCRIPT.get("account")})
        elif method == "account/rateLimits/read":
            send({"jsonrpc": "2.0", "id": message["id"], "result": SCRIPT.get("rate_limits")})
        else:
            send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "Method not found"}})


# ---- kimi ----

def kimi():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    token = SCRIPT.get("token", "tok_ABC-123")

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            record({"request": self.path, "authorization": self.headers.get("Authorization"),
                    "host": self.headers.get("Host"), "time": time.time()})
            key = {"/api/v1/oauth/userinfo": "userinfo", "/api/v1/auth": "auth"}.get(self.path)
            status, body = SCRIPT.get(key, [404, {"code": 1}]) if key else (404, {"code": 1})
            if self.headers.get("Authorization") != "Bearer " + token:
                status, body = 401, {"code": 401}
            data = body[4:].encode() if isinstance(body, str) and body.startswith("raw:") else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    hold = SCRIPT.get("hold_address_until")
    if hold:
        while not os.path.exists(hold):
            time.sleep(0.01)
    for text in SCRIPT.get("lines", []):
        out(text.replace("{port}", str(port)) + "\n")
    line = "Kimi web is running at http://127.0.0.1:%d/#token=%s" % (port, token)
    if SCRIPT.get("split"):
        third = len(line) // 3
        for piece in (line[:third], line[third:2 * third], line[2 * third:]):
            out(piece)
            time.sleep(0.1)
    else:
        out(line)
    if not SCRIPT.get("no_newline"):
        out("\n")
    if SCRIPT.get("end_output"):
        os.close(1)
    sleep_forever()


if __name__ == "__main__":
    common_start()
    {"claude": claude, "codex": codex, "kimi": kimi}[NAME]()
