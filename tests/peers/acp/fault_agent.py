#!/usr/bin/python3
"""An ACP agent that misbehaves on request, for what a well-behaved SDK agent cannot do.

Usage: fault_agent.py [--record FILE] [--script JSON] [--answer-all]

Every line read from standard input is appended to the record file unchanged (with its
newline), so a test can check our bytes exactly. A request with the method "fault/do" (or a
notification of it) runs the actions of its params {"actions": [...]}; --script runs actions at
start, before anything is read. With --answer-all every other request (an id and a method) is
answered {"jsonrpc": "2.0", "id": <its id>, "result": {"method": <its method>}}.

Actions, run in order ("$id" anywhere inside "line" becomes the triggering request's id):
  {"line": VALUE}            write VALUE as compact JSON and a newline
  {"raw": TEXT}              write TEXT (UTF-8) as it is, no newline added
  {"raw_hex": HEX}           write these bytes as they are
  {"file": PATH}             write the bytes of this file as they are (for lines too long to
                             pass in a command line or a message)
  {"fill": N, "byte": "x", "newline": true}   write N bytes of one character (+ newline)
  {"sleep_ms": N}
  {"exit": CODE}             end at once with this code (nothing flushed)
  {"exit_after_ms": N}       end N ms later, whatever is being done then
  {"stop_reading": true}     never read standard input again (the process stays)
  {"close_stdout": true}     close standard output, keep running
  {"close_stdin": true}      close standard input, keep running (our writes then fail)
  {"requests": N, "method": M, "ids": "int" | "string" | "object", "first": K}
                             send N requests to the client with ids K, K+1, ...
  {"fork_grandchild": true}  start a child that sleeps in our process group
  {"replies": {METHOD: RULE}} from now on answer requests of METHOD by RULE (before
                             --answer-all): {"result": VALUE}, {"error": {"code", "message"}},
                             {"hang": true} (never answered), or {"actions": [...]} (run
                             these actions instead of answering; "$id" is the request's id)
"""
import json
import os
import sys
import threading
import time

args = sys.argv[1:]


def option(name):
    if name in args:
        return args[args.index(name) + 1]
    return None


record_path = option("--record")
answer_all = "--answer-all" in args
reading = True
replies = {}


def write_all(data):
    view = memoryview(data)
    while view:
        written = os.write(1, view)
        view = view[written:]


def substitute(value, request_id):
    if value == "$id":
        return request_id
    if isinstance(value, dict):
        return {k: substitute(v, request_id) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, request_id) for v in value]
    return value


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def run(actions, request_id=None):
    global reading
    for action in actions:
        if "line" in action:
            write_all(compact(substitute(action["line"], request_id)) + b"\n")
        elif "raw" in action:
            write_all(action["raw"].encode("utf-8"))
        elif "raw_hex" in action:
            write_all(bytes.fromhex(action["raw_hex"]))
        elif "file" in action:
            with open(action["file"], "rb") as source:
                write_all(source.read())
        elif "fill" in action:
            data = action.get("byte", "x").encode("ascii") * action["fill"]
            write_all(data + (b"\n" if action.get("newline", True) else b""))
        elif "sleep_ms" in action:
            time.sleep(action["sleep_ms"] / 1000)
        elif "exit" in action:
            os._exit(action["exit"])
        elif "exit_after_ms" in action:
            timer = threading.Timer(action["exit_after_ms"] / 1000, lambda: os._exit(0))
            timer.daemon = True
            timer.start()
        elif action.get("stop_reading"):
            reading = False
        elif action.get("close_stdout"):
            os.close(1)
        elif action.get("close_stdin"):
            os.close(0)
            reading = False
        elif "requests" in action:
            first = action.get("first", 1)
            for n in range(first, first + action["requests"]):
                kind = action.get("ids", "int")
                rid = n if kind == "int" else (str(n) if kind == "string" else {"n": n})
                write_all(compact({"jsonrpc": "2.0", "id": rid, "method": action["method"],
                                   "params": action.get("params", {})}) + b"\n")
        elif "replies" in action:
            replies.update(action["replies"])
        elif action.get("fork_grandchild"):
            if os.fork() == 0:
                time.sleep(3600)
                os._exit(0)


def handle(line):
    if record_path:
        with open(record_path, "ab") as out:
            out.write(line)
    try:
        message = json.loads(line)
    except ValueError:
        return
    if not isinstance(message, dict):
        return
    method = message.get("method")
    request_id = message.get("id")
    if method == "fault/do":
        run((message.get("params") or {}).get("actions", []), request_id)
    elif method in replies and request_id is not None:
        rule = replies[method]
        if rule.get("hang"):
            return
        if "actions" in rule:
            run(rule["actions"], request_id)
            return
        if "error" in rule:
            write_all(compact({"jsonrpc": "2.0", "id": request_id, "error": rule["error"]}) + b"\n")
        else:
            write_all(compact({"jsonrpc": "2.0", "id": request_id, "result": rule.get("result")}) + b"\n")
    elif answer_all and method is not None and request_id is not None:
        write_all(compact({"jsonrpc": "2.0", "id": request_id, "result": {"method": method}}) + b"\n")


def main():
    script = option("--script")
    if script:
        run(json.loads(script))
    stdin = sys.stdin.buffer
    while True:
        if not reading:
            time.sleep(3600)
            continue
        line = stdin.readline()
        if not line:
            return
        handle(line)


main()
