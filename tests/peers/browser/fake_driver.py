#!/usr/bin/python3
"""A scripted stand-in of the protected-browser driver, for replies the real driver never gives.

Speaks MCP over standard input and output (initialize, ping, tools/list with the driver's five
tools, tools/call) and reads the private value pipe on descriptor 2, like the real driver.

Usage: fake_driver.py SCRIPT RECORD
  SCRIPT: a JSON object mapping a tool name to a list of replies, used in order (the last one
          again once the list is used up). A tool without a list answers like the real driver.
          A reply is an object:
            {"result": <the tools/call result, sent as it is>}
            {"text": "<text of one item>", "isError": false}
            {"error": {"code": -32000, "message": "..."}}   a JSON-RPC error answer
            {"silent": true}                                 never answers
          plus optionally "delay_ms" (waits first) and "hold": "<path>" (waits until that file
          exists).
  RECORD: every event is appended as one JSON line: {"call": name, "arguments": ...} for a tool
          call, {"private": "<line>"} for a line of the private pipe.
"""
import json
import os
import sys
import threading
import time
import uuid

script_path, record_path = sys.argv[1], sys.argv[2]
with open(script_path, encoding="utf-8") as f:
    script = json.load(f)
record_lock = threading.Lock()
write_lock = threading.Lock()
used = {}
session_id = str(uuid.uuid4())
# Like the real driver, a submit waits for its line of the private pipe: the caller writes the
# line and then calls submit, and the line may still be on its way through the pipe, however
# long a loaded machine holds it there. The bound only ends a caller that never writes it (the
# real driver waits until its session ends); that submit then fails as the real one does.
private_lines = threading.Condition()
private_received = 0
submits_answered = 0
PRIVATE_HANG_BOUND_S = 120
FAILURE_TEXT = "protected browser operation failed"


def record(event):
    with record_lock, open(record_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")


def send(message):
    with write_lock:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()


def default_reply(name, arguments):
    replies = {
        "__edge_browser_prepare": {"ready": True, "session": session_id},
        "__edge_browser_submit": {"submitted": True, "status": 200},
        "__edge_browser_action": {"performed": True},
        "__edge_browser_status": {"active": True, "submitted": True},
        "__edge_browser_close": {"closed": True},
    }
    return {"text": json.dumps(replies.get(name, {}))}


def next_reply(name, arguments):
    replies = script.get(name)
    if not replies:
        return default_reply(name, arguments)
    index = used.get(name, 0)
    used[name] = index + 1
    return replies[min(index, len(replies) - 1)]


def wait_for_private_line():
    """True once this submit's line has come; False when none came within the hang bound."""
    global submits_answered
    with private_lines:
        if not private_lines.wait_for(lambda: private_received > submits_answered, timeout=PRIVATE_HANG_BOUND_S):
            return False
        submits_answered += 1
        return True


def answer_call(message_id, name, arguments):
    if name == "__edge_browser_submit" and not wait_for_private_line():
        send({"jsonrpc": "2.0", "id": message_id,
              "result": {"content": [{"type": "text", "text": FAILURE_TEXT}], "isError": True}})
        return
    reply = next_reply(name, arguments)
    if "hold" in reply:
        while not os.path.exists(reply["hold"]):
            time.sleep(0.02)
    if "delay_ms" in reply:
        time.sleep(reply["delay_ms"] / 1000)
    if reply.get("silent"):
        return
    if "error" in reply:
        send({"jsonrpc": "2.0", "id": message_id, "error": reply["error"]})
        return
    if "result" in reply:
        result = reply["result"]
    else:
        text = reply["text"].replace("{session}", session_id)
        result = {"content": [{"type": "text", "text": text}], "isError": reply.get("isError", False)}
    send({"jsonrpc": "2.0", "id": message_id, "result": result})


def handle(message):
    method = message.get("method")
    message_id = message.get("id")
    if message_id is None:
        return
    params = message.get("params") or {}
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": message_id,
              "result": {"protocolVersion": params.get("protocolVersion", "2025-06-18"),
                         "capabilities": {"tools": {}}, "serverInfo": {"name": "fake-driver", "version": "1"}}})
    elif method == "ping":
        send({"jsonrpc": "2.0", "id": message_id, "result": {}})
    elif method == "tools/list":
        names = ["__edge_browser_prepare", "__edge_browser_submit", "__edge_browser_action",
                 "__edge_browser_status", "__edge_browser_close"]
        send({"jsonrpc": "2.0", "id": message_id,
              "result": {"tools": [{"name": n, "inputSchema": {"type": "object"}} for n in names]}})
    elif method == "tools/call":
        name = params.get("name")
        arguments = params.get("arguments")
        record({"call": name, "arguments": arguments})
        threading.Thread(target=answer_call, args=(message_id, name, arguments), daemon=True).start()
    else:
        send({"jsonrpc": "2.0", "id": message_id, "error": {"code": -32601, "message": "method not found"}})


def read_private():
    global private_received
    with os.fdopen(2, "rb", buffering=0) as pipe:
        pending = b""
        while True:
            chunk = pipe.read(4096)
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                record({"private": line.decode("utf-8", "replace")})
                with private_lines:
                    private_received += 1
                    private_lines.notify_all()


threading.Thread(target=read_private, daemon=True).start()
for raw in sys.stdin:
    try:
        message = json.loads(raw)
    except ValueError:
        continue
    if isinstance(message, dict):
        handle(message)
