#!/usr/bin/python3
# Time from process start to "http.uri" (the JSON-RPC server's discovery file), median of N runs,
# each run in fresh private folders, stopped with SIGTERM after the measurement.
#
#   bench/start_to_http_uri.py PROGRAM [--runs 10] [--display]
#
# Headless by default (ORVANE_HEADLESS=1). With --display the program gets a private X server
# (Xvfb) and no session bus at all: DBUS_SESSION_BUS_ADDRESS unset and no $XDG_RUNTIME_DIR/bus.
# A run that has not written the file after --limit seconds (default 90) counts as "no start".
# Run it as `taskset -c 2-7 bench/start_to_http_uri.py ...` on a shared machine.
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["/usr/bin/Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        return proc, ":" + f.readline().strip()


def one_run(program, display, limit):
    root = tempfile.mkdtemp(prefix="start-bench-")
    try:
        for d in ("home", "config", "run"):
            os.makedirs(os.path.join(root, d), mode=0o700)
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": os.path.join(root, "home"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "ORVANE_LOG_FILE": os.path.join(root, "orvane.log"),
            "ORVANE_RPC_PORT": str(free_port()),
        }
        if display:
            env.update({"DISPLAY": display, "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"})
        else:
            env["ORVANE_HEADLESS"] = "1"
        uri = os.path.join(root, "config", "com.zelmora.orvane-desktop", "var", "run", "http.uri")
        begin = time.monotonic()
        proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        took = None
        while time.monotonic() - begin < limit:
            if os.path.exists(uri):
                took = time.monotonic() - begin
                break
            time.sleep(0.002)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        return took
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--display", action="store_true")
    ap.add_argument("--limit", type=float, default=90.0)
    a = ap.parse_args()
    xvfb, display = (None, None)
    if a.display:
        xvfb, display = start_xvfb()
    try:
        times = [one_run(a.program, display, a.limit) for _ in range(a.runs)]
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
    done = [t for t in times if t is not None]
    mode = "display, no session bus" if a.display else "headless"
    print(f"{mode}: {len(done)}/{a.runs} runs wrote http.uri", end="")
    if done:
        print(f"; median {statistics.median(done) * 1000:.0f} ms, min {min(done) * 1000:.0f} ms, max {max(done) * 1000:.0f} ms")
    else:
        print(f" within {a.limit:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
