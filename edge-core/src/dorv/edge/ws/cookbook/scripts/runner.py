"""Supervisor of one cookbook execution: runs the kit's installer once and keeps its receipt.

Usage: python3 -I runner.py EXECUTION_FOLDER STORE_ROOT

From its start it is the only writer of EXECUTION_FOLDER/receipt.json. It takes
STORE_ROOT/installer.lock, which every process of the kit inherits, so a second kit never
starts beside a survivor of the first, even after this runner or the desktop program died;
STORE_ROOT/active.json names the kit's process group for the case where the lock was let go
but processes of that group live on. The kit's whole group is killed at the end, whatever the
outcome, and the staging files go; only the receipt, this script, "admitted" and
diagnostics.log stay.

The program does not watch this process: it reads the receipt and writes the cancel marker.
Standard library only; Python 3.10 or later.
"""

import fcntl
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

# Times in seconds. A test may shorten them with EXECUTION_FOLDER/runner-timing.json, read
# once at the start; the program never writes that file. There a test may also name a clock
# file ("clock") that the installer's deadline is measured on instead of the monotonic clock.
TIMING = {
    "preview_deadline": 180.0,
    "install_deadline": 3600.0,
    "gate_wait": 30.0,
    "gate_poll": 0.02,
    "line_wait": 0.5,
    "periodic_save": 5.0,
    "ps_limit": 5.0,
    "cleanup_wait": 15.0,
}

MAX_LINE = 524288
DIAGNOSTICS_MAX = 65536
MAX_STEPS = 200
MAX_ERRORS = 200
MAX_EXTRA_PAIRS = 6
TOKEN = re.compile(r"[A-Za-z0-9_.:\-]{1,160}")
DIGEST = re.compile(r"[0-9a-f]{64}")
KIT_CODES = frozenset([
    "plan_changed", "native_identity_mismatch", "native_node_not_running",
    "native_node_management_refused", "native_platform_update_required",
    "native_installation_not_registered", "preflight_failed", "installation_failed",
])

# The gate: started in the kit's place so the kit's process group is recorded before any of
# the kit's own code runs. It waits for the "admitted" file, then becomes the installer
# (same process, so the same group).
GATE = """
import os, sys, time
job, installer, wait, poll = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
end = time.monotonic() + wait
while not os.path.exists(os.path.join(job, "admitted")):
    if time.monotonic() > end:
        sys.exit(1)
    time.sleep(poll)
os.execv(sys.executable, [sys.executable, installer, "--native-request",
                          os.path.join(job, "kit-request.json")])
"""


class Fault(Exception):
    """Invalid kit output or a fault of the runner: "invalid_installer_output"."""


def encode(value):
    # Raises for values the receipt cannot hold (a lone surrogate).
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "), allow_nan=False).encode("utf-8")


def durable_write(path, value):
    data = encode(value)
    temp = os.path.splitext(path)[0] + ".tmp"
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(temp, path)
    folder = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"), parse_constant=refuse_constant)


def refuse_constant(name):
    raise ValueError("not JSON: " + name)


def is_token(value):
    return isinstance(value, str) and TOKEN.fullmatch(value) is not None


def is_protocol_one(value):
    return type(value) is int and value == 1


def clean_errors(errors):
    """The cleaned list, or None when `errors` is not a valid list."""
    if not isinstance(errors, list) or len(errors) > MAX_ERRORS:
        return None
    cleaned = []
    for entry in errors:
        if not isinstance(entry, dict) or not is_token(entry.get("key")) or not is_token(entry.get("code")):
            return None
        kept = {"key": entry["key"], "code": entry["code"]}
        extra = 0
        for name, value in entry.items():
            if extra == MAX_EXTRA_PAIRS:
                break
            if name in ("key", "code") or not is_token(name) or not is_token(value):
                continue
            kept[name] = value
            extra += 1
        cleaned.append(kept)
    return cleaned


def file_clock(path):
    """A clock a test moves by hand: the seconds written in `path` (replaced whole, never
    rewritten in place), read on every look at the time. A file that cannot be read is a fault
    of the run."""
    def now():
        try:
            with open(path, "rb") as f:
                return float(f.read().decode("ascii"))
        except (OSError, ValueError, UnicodeError):
            raise Fault()
    return now


class Runner:
    def __init__(self, job, root, clock=time.monotonic):
        self.job = job
        self.root = root
        # What the installer's deadline is measured on.
        self.clock = clock
        self.receipt = read_json(os.path.join(job, "receipt.json"))
        request = read_json(os.path.join(job, "kit-request.json"))
        if not isinstance(self.receipt, dict) or not isinstance(request, dict):
            raise SystemExit("unreadable receipt or request")
        self.action = request.get("action")
        self.digest = request.get("digest")
        self.lock = -1
        self.kit = None
        self.last_save = time.monotonic()

    # ---- the receipt ----

    def save(self):
        self.receipt["updated_at"] = int(time.time())
        try:
            durable_write(os.path.join(self.job, "receipt.json"), self.receipt)
        except Exception:
            pass  # the next save records the state; a stale receipt reads as "uncertain"
        self.last_save = time.monotonic()

    def finish(self, state, error=None):
        self.receipt["state"] = state
        if error is not None:
            self.receipt["error"] = error

    # ---- kit output ----

    def apply(self, line):
        """Applies one line of the kit's standard output to the receipt; Fault when invalid."""
        try:
            event = json.loads(line.decode("utf-8"), parse_constant=refuse_constant)
        except ValueError:
            raise Fault()
        if not isinstance(event, dict) or not is_protocol_one(event.get("protocol")):
            raise Fault()
        kind = event.get("event")
        changed = dict(self.receipt)
        if kind == "step":
            step, state = event.get("step"), event.get("state")
            if not is_token(step) or state not in ("running", "completed"):
                raise Fault()
            steps = [s for s in changed.get("steps", []) if not (isinstance(s, dict) and s.get("step") == step)]
            steps.append({"step": step, "state": state})
            if len(steps) > MAX_STEPS:
                raise Fault()
            changed["steps"] = steps
        elif kind == "preview":
            plan, digest = event.get("plan"), event.get("digest")
            if self.action != "preview" or not isinstance(plan, dict):
                raise Fault()
            if not isinstance(digest, str) or DIGEST.fullmatch(digest) is None:
                raise Fault()
            changed["result"] = {"event": "preview", "plan": plan, "digest": digest}
        elif kind == "completed":
            installation = event.get("installation_id")
            if self.action != "install" or "digest" not in event or event["digest"] != self.digest:
                raise Fault()
            if not is_token(installation):
                raise Fault()
            changed["result"] = {"event": "completed", "installation_id": installation, "digest": event["digest"]}
        elif kind == "error":
            if "code" not in event:
                raise Fault()
            code = event["code"]
            changed["error"] = code if isinstance(code, str) and code in KIT_CODES else "installation_failed"
            if "errors" in event:
                cleaned = clean_errors(event["errors"])
                if cleaned:
                    changed["errors"] = cleaned
        elif kind == "invalid":
            cleaned = clean_errors(event.get("errors"))
            if cleaned is None:
                raise Fault()
            changed["error"] = "invalid_answers"
            changed["errors"] = cleaned
        else:
            raise Fault()
        try:
            encode(changed)
        except (ValueError, UnicodeError):
            raise Fault()
        self.receipt = changed

    # ---- the prior kit ----

    def prior_group_alive(self):
        path = os.path.join(self.root, "active.json")
        if not os.path.exists(path):
            return False
        try:
            group = read_json(path).get("group")
        except Exception:
            raise Fault()
        if type(group) is not int or group <= 1:
            raise Fault()
        if not group_exists(group):
            return False
        try:
            listing = subprocess.run(["ps", "-ax", "-o", "pgid=", "-o", "stat="], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     timeout=TIMING["ps_limit"], check=False)
        except (OSError, subprocess.SubprocessError):
            raise Fault()
        if listing.returncode != 0:
            raise Fault()
        listed = False
        for row in listing.stdout.decode("ascii", "replace").splitlines():
            fields = row.split()
            if len(fields) < 2 or fields[0] != str(group):
                continue
            listed = True
            if not fields[1].startswith("Z"):
                return True
        if listed:
            return False  # only zombies are left
        return group_exists(group)

    # ---- the run ----

    def run(self):
        try:
            self.supervise()
        except Exception:
            self.finish("failed", "invalid_installer_output")
        self.end()

    def supervise(self):
        """From the lock to the kit's outcome; self.kit is set once the kit was started."""
        self.lock = os.open(os.path.join(self.root, "installer.lock"),
                            os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.finish("failed", "installer_busy")
            return
        if self.prior_group_alive():
            self.finish("failed", "installer_busy")
            return
        if self.cancelled():
            self.finish("cancelled")
            return

        package = os.path.join(self.job, "package")
        kit_dir = os.path.join(package, sorted(os.listdir(package))[0])
        installer = os.path.join(kit_dir, "scripts", "install.py")
        self.kit = subprocess.Popen(
            [sys.executable, "-I", "-c", GATE, self.job, installer,
             str(TIMING["gate_wait"]), str(TIMING["gate_poll"])],
            cwd=kit_dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, pass_fds=(self.lock,))
        durable_write(os.path.join(self.root, "active.json"), {"group": self.kit.pid, "supervisor": os.getpid()})
        durable_write(os.path.join(self.job, "admitted"), {"ready": True})
        self.finish("running")
        self.save()

        lines = queue.Queue(8)
        threading.Thread(target=read_lines, args=(self.kit.stdout, lines), daemon=True).start()
        threading.Thread(target=drain_errors, args=(self.kit.stderr, os.path.join(self.job, "diagnostics.log")),
                         daemon=True).start()
        limit = TIMING["preview_deadline"] if self.action == "preview" else TIMING["install_deadline"]
        deadline = self.clock() + limit
        output_ended = False
        while not (output_ended and self.kit.poll() is not None):
            if self.cancelled():
                self.finish("cancelled")
                return
            left = deadline - self.clock()
            if left <= 0:
                self.finish("failed", "installer_timeout")
                return
            wait = min(TIMING["line_wait"], left)
            if output_ended:
                try:
                    self.kit.wait(timeout=wait)
                except subprocess.TimeoutExpired:
                    pass
            else:
                try:
                    item = lines.get(timeout=wait)
                except queue.Empty:
                    item = None
                if item is END:
                    output_ended = True
                elif item is TOO_LONG:
                    raise Fault()
                elif item is not None:
                    self.apply(item)
                    self.save()
            if time.monotonic() - self.last_save >= TIMING["periodic_save"]:
                self.save()
        if self.kit.returncode == 0 and "result" in self.receipt and "error" not in self.receipt:
            self.finish("completed")
        else:
            self.finish("failed", self.receipt.get("error", "installer_failed"))

    def cancelled(self):
        return os.path.lexists(os.path.join(self.job, "cancel"))

    def end(self):
        if self.kit is not None:
            try:
                os.killpg(self.kit.pid, signal.SIGKILL)
            except OSError:
                pass  # the group is already gone
            try:
                self.kit.wait(timeout=TIMING["cleanup_wait"])
            except Exception:
                self.finish("uncertain", "process_cleanup_failed")
        shutil.rmtree(os.path.join(self.job, "package"), ignore_errors=True)
        for name in ("archive.zip", "kit-request.json"):
            try:
                os.unlink(os.path.join(self.job, name))
            except OSError:
                pass
        self.save()
        if self.lock >= 0:
            os.close(self.lock)


END = object()
TOO_LONG = object()


def read_lines(stream, lines):
    try:
        while True:
            line = stream.readline(MAX_LINE + 1)
            if not line:
                break
            if len(line) > MAX_LINE:
                lines.put(TOO_LONG)
                return
            lines.put(line)
    except Exception:
        pass
    lines.put(END)


def drain_errors(stream, path):
    kept = 0
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError:
        fd = -1
    try:
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                break
            if fd >= 0 and kept < DIAGNOSTICS_MAX:
                piece = chunk[:DIAGNOSTICS_MAX - kept]
                kept += len(piece)
                try:
                    view = memoryview(piece)
                    while view:
                        view = view[os.write(fd, view):]
                except OSError:
                    pass
    except Exception:
        pass
    finally:
        if fd >= 0:
            os.close(fd)


def group_exists(group):
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def load_timing(job):
    """Applies a test's overrides; returns the clock the installer's deadline is measured on."""
    clock = time.monotonic
    path = os.path.join(job, "runner-timing.json")
    if not os.path.exists(path):
        return clock
    for name, value in read_json(path).items():
        if name in TIMING and type(value) in (int, float) and value >= 0:
            TIMING[name] = float(value)
        elif name == "clock" and isinstance(value, str) and os.path.isabs(value):
            clock = file_clock(value)
    return clock


def main():
    os.umask(0o077)
    job, root = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    clock = load_timing(job)
    Runner(job, root, clock).run()


if __name__ == "__main__":
    main()
