#!/usr/bin/env python3
"""Runs every benchmark of bench/run and prints the results as a Markdown
table (medians of RUNS runs), each figure beside its target.

Usage: measure.py INSTALL_PROGRAM QAV_BENCH SAMPLE_DRIVE RUNS [IDLE_SECONDS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terminal_bench  # noqa: E402


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def first_screen_bound(qav_bench, sample):
    out = subprocess.run([qav_bench, "first-screen", sample], check=True,
                         capture_output=True, text=True).stdout
    fields = {}
    for line in out.splitlines()[:4]:
        name, value = line.split()
        fields[name] = int(value)
    return fields


def rewrite_runs(qav_bench, sample, megabytes, runs):
    out = subprocess.run([qav_bench, "autoexec", str(megabytes), str(runs), sample], check=True,
                         capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        parts = line.split()
        rows.append({"rewrite": float(parts[1]), "copy_in_process": float(parts[3]),
                     "bytes": int(parts[5])})
    return rows


def stream_passes(qav_bench, megabytes):
    parts = subprocess.run([qav_bench, "streams", str(megabytes)], check=True,
                           capture_output=True, text=True).stdout.split()
    return {parts[i]: float(parts[i + 1]) for i in range(0, len(parts), 2)}


def cp_twice(size, runs):
    """Seconds for `cp f a && cp f b` on a file of `size` bytes, as a shell
    user would run it (two processes)."""
    work = tempfile.mkdtemp(prefix="qav-bench-cp.")
    try:
        source = os.path.join(work, "f")
        with open(source, "wb") as f:
            line = b"SET VAR=C:\\SOME\\DIRECTORY\\AND\\A\\VALUE\r\n"
            f.write((line * (size // len(line) + 1))[:size])
        times = []
        for _ in range(runs):
            start = time.monotonic()
            subprocess.run(["cp", source, os.path.join(work, "a")], check=True)
            subprocess.run(["cp", source, os.path.join(work, "b")], check=True)
            times.append(time.monotonic() - start)
        return median(times)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, int) or float(value).is_integer():
        return str(int(value))
    return f"{value:.{digits}f}"


def verdict(ok):
    return "met" if ok else "**missed**"


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    program, qav_bench, sample, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    idle_s = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0

    bound = first_screen_bound(qav_bench, sample)
    install, dialog = [], []
    for _ in range(runs):
        install.append(terminal_bench.run_install(program, sample, idle_s))
        if shutil.which("dialog"):
            dialog.append(terminal_bench.run_dialog(idle_s))

    def m(rows, key):
        return median([r[key] for r in rows]) if rows else None

    frame_runs = max(4 * runs, 20)
    install_frames, dialog_frames = terminal_bench.first_frames(program, sample, frame_runs)
    i_ms = median([ms for ms, _ in install_frames])
    d_ms = median([ms for ms, _ in dialog_frames]) if dialog_frames else None
    i_b, d_b = m(install, "first_frame_b"), m(dialog, "first_frame_b")
    lower = bound["lower_bound"]
    rows = [
        (f"First frame, time from fork (ms, median of {frame_runs})", fmt(i_ms), fmt(d_ms),
         "no slower than dialog",
         verdict(d_ms is None or i_ms <= d_ms)),
        ("First frame, bytes", fmt(i_b), fmt(d_b),
         f"<= 1.3 x lower bound {lower} ({bound['cells']} cell bytes + "
         f"{bound['colour_changes']} colour changes in {bound['colour_bytes']} bytes): "
         f"{i_b / lower:.2f} x", verdict(i_b <= 1.3 * lower)),
        ("One typed key (D at the drive prompt), bytes", fmt(m(install, "key_b")),
         fmt(m(dialog, "key_b")), "<= 30", verdict(m(install, "key_b") <= 30)),
        ("Enter: drive prompt to path prompt, bytes", fmt(m(install, "enter_b")), "-", "-", ""),
        ("Lone Esc at the path prompt to the answer (ms)", fmt(m(install, "esc_ms")), "-",
         "<= 50", verdict(m(install, "esc_ms") <= 50)),
        (f"CPU while waiting {fmt(idle_s)} s for a key (ms)", fmt(m(install, "idle_cpu_ms")),
         fmt(m(dialog, "idle_cpu_ms")), "0", verdict(m(install, "idle_cpu_ms") == 0)),
        (f"Voluntary context switches while waiting {fmt(idle_s)} s",
         fmt(m(install, "idle_wakeups")), fmt(m(dialog, "idle_wakeups")), "0",
         verdict(m(install, "idle_wakeups") == 0)),
        ("Peak resident memory, VmHWM (kB)", fmt(m(install, "vmhwm_kb")), fmt(m(dialog, "vmhwm_kb")),
         "no more than dialog", verdict(d_ms is None or m(install, "vmhwm_kb") <= m(dialog, "vmhwm_kb"))),
    ]

    rewrite = []
    for megabytes in (0, 1, 10):
        runs_ = rewrite_runs(qav_bench, sample, megabytes, runs)
        size = runs_[0]["bytes"]
        seconds = median([r["rewrite"] for r in runs_])
        in_process = median([r["copy_in_process"] for r in runs_])
        cp = cp_twice(size, runs)
        rewrite.append((megabytes, size, seconds, cp, in_process))
    for megabytes, size, seconds, cp, in_process in rewrite:
        if megabytes == 0:
            rows.append((f"Whole scripted installation, 2-line AUTOEXEC.BAT ({size} bytes), ms",
                         fmt(seconds * 1000, 2), "-", "fixed part of the runs below", ""))
            continue
        rows.append((f"Rewriting a {megabytes} MB AUTOEXEC.BAT, whole installation (ms)",
                     fmt(seconds * 1000), "-",
                     f"<= 3 x `cp` twice {fmt(cp * 1000)} ms: {seconds / cp:.1f} x "
                     f"(in-process copy twice {fmt(in_process * 1000, 2)} ms)",
                     verdict(seconds <= 3 * cp)))
    one = next(r for r in rewrite if r[0] == 1)
    ten = next(r for r in rewrite if r[0] == 10)
    rows.append(("Rewriting: 10 MB time / 1 MB time", f"{ten[2] / one[2]:.1f}", "-",
                 "about 10 (linear)", verdict(ten[2] / one[2] <= 13)))
    passes = [stream_passes(qav_bench, 10) for _ in range(runs)]
    rows.append(("Where it goes, 10 MB once: read_line / read_bytes in 16 KiB blocks / "
                 "write_bytes by lines (ms)",
                 " / ".join(fmt(median([p[k] for p in passes]) * 1000) for k in
                            ("read_line", "read_blocks", "write_lines")),
                 "-", "the step reads the file twice and writes it three times", ""))

    print(f"Medians of {runs} runs, 80 x 25 pseudo-terminal, TERM=xterm-256color, C.UTF-8.\n")
    print("| Measure | install | dialog | Target | Result |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
