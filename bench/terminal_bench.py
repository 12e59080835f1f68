#!/usr/bin/env python3
"""Measures install and dialog in an 80 x 25 pseudo-terminal.

Usage: terminal_bench.py INSTALL_PROGRAM SAMPLE_DRIVE RUNS [IDLE_SECONDS]

Each run starts the program on a fresh copy of the sample drive (install) or
with a comparable box (dialog --inputbox with the same text, 18 x 76, over a
back title), TERM=xterm-256color, a UTF-8 locale, and records:

  first_frame_ms   from fork to the last byte of the first picture (the
                   program then waits for a key: no output for QUIET_S)
  first_frame_b    the bytes written up to then
  idle_cpu_ms      user + system CPU time while it waits IDLE_SECONDS for a key
                   (/proc/PID/stat)
  idle_wakeups     voluntary context switches meanwhile (/proc/PID/status)
  vmhwm_kb         peak resident memory, read while it runs (VmHWM)
  key_b            bytes written for one typed key (D at the drive prompt)
  enter_b          install only: bytes for Enter (drive prompt to path prompt)
  esc_ms           install only: from a lone Esc at the path prompt to the
                   first byte of the answer (the question's bell)

Prints one JSON object: {"install": [run, ...], "dialog": [run, ...]}.
"""
import json
import os
import select
import shutil
import signal
import struct
import sys
import tempfile
import termios
import fcntl
import time

QUIET_S = 0.4
ROWS, COLS = 25, 80

MESSAGE = ("To operate properly, QAV must establish a 'Home'\n"
           "directory, i.e. the directory where RUNQAV.BAT is\n"
           "located.  If the current directory holds the QAV\n"
           "files, press ENTER.  Otherwise, enter the letter\n"
           "of the Home DRIVE.  (Most Hard Drives are 'C'.)")


def spawn(argv, env, cwd):
    start = time.monotonic()
    pid, fd = os.forkpty()
    if pid == 0:
        try:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    return pid, fd, start


def read_until_quiet(fd, quiet=QUIET_S, limit=10.0):
    """Bytes read until nothing came for `quiet` seconds; (bytes, time of the
    first byte, time of the last byte)."""
    data = b""
    first = last = None
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], quiet)
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        now = time.monotonic()
        if first is None:
            first = now
        last = now
        data += chunk
    return data, first, last


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) * 1000.0 / ticks


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return None


def idle(pid, fd, seconds):
    """CPU time and voluntary context switches while the program waits;
    whatever it writes meanwhile is read (and counted) so that it never
    blocks on a full terminal."""
    cpu0 = cpu_ms(pid)
    switches0 = status_field(pid, "voluntary_ctxt_switches")
    written = 0
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            written += len(os.read(fd, 65536))
    return {
        "idle_cpu_ms": cpu_ms(pid) - cpu0,
        "idle_wakeups": status_field(pid, "voluntary_ctxt_switches") - switches0,
        "idle_output_b": written,
        "vmhwm_kb": status_field(pid, "VmHWM"),
    }


def end(pid, fd):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        try:
            if select.select([fd], [], [], 0.05)[0]:
                os.read(fd, 65536)
        except OSError:
            pass
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    os.close(fd)


def base_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("QAV_")}
    env.update(TERM="xterm-256color", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("DIALOGRC", None)
    return env


def run_install(program, sample, idle_s):
    work = tempfile.mkdtemp(prefix="qav-bench.")
    try:
        drive = os.path.join(work, "C")
        shutil.copytree(sample, drive)
        env = base_env()
        env.update(QAV_DRIVE_C=drive, QAV_DOS_PATH="C:\\;C:\\DOS")
        pid, fd, start = spawn([program], env, os.path.join(drive, "QAV"))
        frame, _, last = read_until_quiet(fd)
        if last is None or b"Enter Drive Letter" not in frame:
            raise RuntimeError("install showed no first screen: %r" % frame[-200:])
        result = {"first_frame_ms": (last - start) * 1000, "first_frame_b": len(frame)}
        result.update(idle(pid, fd, idle_s))
        os.write(fd, b"D")
        result["key_b"] = len(read_until_quiet(fd)[0])
        os.write(fd, b"\r")
        path_prompt = read_until_quiet(fd)[0]
        if b"full pathname" not in path_prompt:
            raise RuntimeError("install showed no path prompt: %r" % path_prompt[-200:])
        result["enter_b"] = len(path_prompt)
        sent = time.monotonic()
        os.write(fd, b"\x1b")
        _, first, _ = read_until_quiet(fd)
        result["esc_ms"] = (first - sent) * 1000 if first else None
        end(pid, fd)
        return result
    finally:
        shutil.rmtree(work, ignore_errors=True)


DIALOG = ["dialog", "--backtitle", "QAV Menu System Installation Utility 1.5",
          "--inputbox", MESSAGE, "18", "76", "C"]


def first_frame_only(argv, env, cwd):
    """Milliseconds from fork to the end of the first picture, and its bytes."""
    pid, fd, start = spawn(argv, env, cwd)
    frame, _, last = read_until_quiet(fd)
    end(pid, fd)
    if last is None:
        raise RuntimeError("%s showed nothing" % argv[0])
    return (last - start) * 1000, len(frame)


def first_frames(program, sample, runs):
    """First frames of install and dialog, started alternately so that both
    see the same load of the machine."""
    work = tempfile.mkdtemp(prefix="qav-bench.")
    try:
        drive = os.path.join(work, "C")
        shutil.copytree(sample, drive)
        env = base_env()
        env.update(QAV_DRIVE_C=drive, QAV_DOS_PATH="C:\\;C:\\DOS")
        install, dialog = [], []
        for _ in range(runs):
            install.append(first_frame_only([program], env, os.path.join(drive, "QAV")))
            if shutil.which("dialog"):
                dialog.append(first_frame_only(DIALOG, base_env(), "/"))
        return install, dialog
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_dialog(idle_s):
    env = base_env()
    pid, fd, start = spawn(DIALOG, env, "/")
    frame, _, last = read_until_quiet(fd)
    if last is None:
        raise RuntimeError("dialog showed nothing")
    result = {"first_frame_ms": (last - start) * 1000, "first_frame_b": len(frame)}
    result.update(idle(pid, fd, idle_s))
    os.write(fd, b"D")
    result["key_b"] = len(read_until_quiet(fd)[0])
    end(pid, fd)
    return result


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    program, sample, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    idle_s = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    results = {"install": [], "dialog": []}
    for _ in range(runs):
        results["install"].append(run_install(program, sample, idle_s))
        if shutil.which("dialog"):
            results["dialog"].append(run_dialog(idle_s))
    print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
