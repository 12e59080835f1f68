#!/usr/bin/env python3
"""Runs every benchmark of bench/run and prints Markdown tables: each figure
of install beside dialog's and whiptail's, measured in the same run, and
beside its target.

Usage: measure.py INSTALL_PROGRAM QAV_BENCH QAV_LAUNCH SAMPLE_DRIVE

Settings (environment):
  BENCH_FRAMES        rounds of the first-frame timing (default 20)
  BENCH_STEP_ROUNDS   rounds of the AUTOEXEC.BAT step at 1 KB, 1 MB and 10 MB (default 9)
  BENCH_BIG_ROUNDS    rounds at 100 MB (default 5; 0 leaves 100 MB out)
  BENCH_LOOKUP_ROUNDS rounds of the name lookup (default 3)
  BENCH_IDLE          seconds of waiting for a key that are watched (default 2)
  BENCH_ROOT_FILES    files added to the root for the directory-listing figures (default 20000)
  BENCH_ROOT_ROUNDS   rounds of the installation over that root (default 3)
  BENCH_IMAGE_ROUNDS  rounds of the whole installations into disk images (default 3)
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terminal  # noqa: E402

MESSAGE = ("To operate properly, QAV must establish a 'Home'\n"
           "directory, i.e. the directory where RUNQAV.BAT is\n"
           "located.  If the current directory holds the QAV\n"
           "files, press ENTER.  Otherwise, enter the letter\n"
           "of the Home DRIVE.  (Most Hard Drives are 'C'.)")
BACKTITLE = "QAV Menu System Installation Utility 1.5"
# The peers show a comparable screen: an input box of 18 x 76 with the same
# text and the offered C, over a back title.
PEERS = {
    "dialog": ["dialog", "--backtitle", BACKTITLE, "--inputbox", MESSAGE, "18", "76", "C"],
    "whiptail": ["whiptail", "--backtitle", BACKTITLE, "--inputbox", MESSAGE, "18", "76", "C"],
}
PEER_FIRST = {"dialog": "Most Hard Drives", "whiptail": "Most Hard Drives"}
TERMS = {16: "xterm-256color", 8: "xterm"}

# The installation as a user answers it on the sample drive, one screen after
# another: (what the step is, keys, a text the screen then shows).
WALK = [
    ("first frame", None, "Enter Drive Letter"),
    ("typed key D at the drive prompt", b"D", "Drive Letter > D"),
    ("typed key C at the drive prompt", b"C", "Drive Letter > C"),
    ("Enter: the path prompt", b"\r", "full pathname"),
    ("Enter: home directory message, consent box", b"\r", "(Y)es, Continue"),
    ("Y: IF/GOTO placement question", b"y", "placed at the top"),
    ("B: start-up question", b"b", "started automatically"),
    ("N: the last box", b"n", "now Installed"),
]


def env_int(name, default):
    return int(os.environ.get(name, default))


# ---------------------------------------------------------------------------
# Statistics

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    """Median and quartiles: "m (q1-q3)"."""
    values = [v for v in values if v is not None]
    if not values:
        return None, None, None
    if len(values) == 1:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q2, q1, q3


def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, int) or float(value).is_integer() and abs(value) >= 10:
        return str(int(round(value)))
    return f"{value:.{digits}f}"


def fmt_spread(values, digits=2):
    m, lo, hi = spread(values)
    if m is None:
        return "-"
    return f"{m:.{digits}f} ({lo:.{digits}f}-{hi:.{digits}f})"


def verdict(ok):
    if ok is None:
        return "-"
    return "met" if ok else "**missed**"


# ---------------------------------------------------------------------------
# Environments

class Drive:
    """A scratch copy of the sample drive."""

    def __init__(self, sample):
        self.work = tempfile.mkdtemp(prefix="qav-bench.")
        self.root = os.path.join(self.work, "C")
        shutil.copytree(sample, self.root)

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)


def base_env(term):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QAV_")}
    env.update(TERM=term, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    for name in ("DIALOGRC", "NEWT_COLORS", "NEWT_COLORS_FILE", "LINES", "COLUMNS"):
        env.pop(name, None)
    return env


def install_env(term, drive):
    env = base_env(term)
    env.update(QAV_DRIVE_C=drive.root, QAV_DOS_PATH="C:\\;C:\\DOS")
    return env


def have(program):
    return shutil.which(program) is not None


# ---------------------------------------------------------------------------
# Terminal output

class Step:
    def __init__(self, label, frames, before, pos):
        self.label, self.frames = label, frames
        self.before, self.pos = before, pos
        self.writes = None

    @property
    def data(self):
        return b"".join(f.data for f in self.frames)

    def floors(self, caps):
        """Greedy floors of the step's frames, without and with REP: each
        frame painted over the one before it, from where the terminal's
        cursor was."""
        plain = rep = 0
        before, pos, attr = self.before, self.pos, None
        for frame in self.frames:
            for use_rep in (False, True):
                f = terminal.floor_bytes(before, frame.picture, frame.cursor, caps, use_rep,
                                         pos=pos, attr=attr)
                if use_rep:
                    rep += f.total
                else:
                    plain += f.total
                    if before is None:
                        self.colour_changes = f.colour_changes
            before, pos = frame.picture, frame.end_pos
        return plain + terminal.mode_bytes(self.data), rep + terminal.mode_bytes(self.data)


def walk(argv, env, cwd, steps, trace=None, idle_s=0):
    """Runs steps in one session (under strace when trace names a file, for
    the write() calls: output and pictures are the same) and watches it wait
    for idle_s seconds at its first picture; returns (steps, figures of the
    wait)."""
    program = argv[0]
    if trace:
        argv = ["strace", "-f", "-qq", "-ttt", "-y", "-e", "trace=write,writev,pwrite64,pwritev",
                "-o", trace] + argv
    session = terminal.Session(argv, env, cwd)
    if trace:
        session.follow_child(program)
    done, extra = [], {}
    before, pos = None, None
    try:
        for label, keys, expect in steps:
            if keys is not None:
                session.send(keys)
            frames = session.read_picture(expect=expect)
            done.append(Step(label, frames, before, pos))
            before, pos = frames[-1].picture, frames[-1].end_pos
            if keys is None and idle_s > 0:
                extra.update(watch_idle(session, idle_s))
    finally:
        session.end()
    if trace:
        count_writes(trace, done)
    return done, extra


def watch_idle(session, seconds):
    cpu0 = session.cpu_ms()
    switches0 = session.status_field("voluntary_ctxt_switches")
    written = len(b"".join(f.data for f in session.read_picture(quiet=seconds, limit=seconds + 1)))
    return {
        "idle_cpu_ms": session.cpu_ms() - cpu0,
        "idle_wakeups": session.status_field("voluntary_ctxt_switches") - switches0,
        "idle_output_b": written,
        "vmhwm_kb": session.status_field("VmHWM"),
    }


WRITE_LINE = re.compile(r"^\d+\s+([\d.]+)\s+(write|writev|pwrite64|pwritev)\((\d+)<([^>]*)>")


def count_writes(trace, steps):
    """write() calls to the terminal in each frame of each step, from a
    system call trace with wall-clock times."""
    bounds = []
    for step in steps:
        for frame in step.frames:
            bounds.append((frame.last_wall + terminal.GAP_S / 2, frame))
            frame.writes = 0
    with open(trace) as f:
        for line in f:
            m = WRITE_LINE.match(line)
            if not m or not m.group(4).startswith(("/dev/pts", "/dev/tty")):
                continue
            when = float(m.group(1))
            for bound, frame in bounds:
                if when <= bound:
                    frame.writes += 1
                    break
    for step in steps:
        step.writes = sum(frame.writes for frame in step.frames)
    os.remove(trace)


def peer_steps(name):
    return [("first frame", None, PEER_FIRST[name]), ("typed key D", b"D", None)]


def check_picture(qav_bench, sample, step, term_colours):
    """Whether the replayed first frame is the console's first screen, cell
    for cell (characters, colours)."""
    out = subprocess.run([qav_bench, "first-screen", sample], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    text, attributes = out[:25], out[25:50]
    picture = step.frames[-1].picture
    differences = 0
    for y in range(25):
        row_attributes = attributes[y].split()
        for x in range(80):
            want_char = text[y][x] if x < len(text[y]) else " "
            a = int(row_attributes[x], 16)
            char, fg, bg, bold, _ = picture[y][x]
            if char != want_char:
                differences += 1
                continue
            want_bg = ansi((a >> 4) & 7)
            if bg not in (want_bg, "default" if want_bg == 0 else None):
                differences += 1
                continue
            if char == " ":
                continue
            want_fg = ansi(a & 15)
            if term_colours == 8:
                want_fg, want_bold = want_fg & 7, bool(want_fg & 8)
            else:
                want_bold = bold
            if fg not in (want_fg, "default" if want_fg == 7 else None) or bold != want_bold:
                differences += 1
    return differences


def ansi(dos_colour):
    """A DOS colour as the terminal's indexed colour: red and blue swapped."""
    return (dos_colour & 10) | ((dos_colour & 1) << 2) | ((dos_colour & 4) >> 2)


def callgrind_instructions(argv, env, cwd, expect):
    """Instructions executed from the program's first one (dynamic loader
    included) to the end of its first frame."""
    out = tempfile.mkdtemp(prefix="qav-bench-cg.")
    try:
        pattern = os.path.join(out, "cg.%p")
        session = terminal.Session(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + pattern]
                                   + argv, env, cwd)
        try:
            session.read_picture(expect=expect, quiet=1.5, limit=120)
            subprocess.run(["callgrind_control", "--dump", str(session.pid)], check=True,
                           capture_output=True, timeout=60)
            deadline = time.time() + 30
            dump = os.path.join(out, f"cg.{session.pid}.1")
            while not os.path.exists(dump) and time.time() < deadline:
                time.sleep(0.1)
            time.sleep(0.3)
        finally:
            session.end()
        with open(dump) as f:
            for line in f:
                if line.startswith("summary:"):
                    return int(line.split()[1])
        return None
    finally:
        shutil.rmtree(out, ignore_errors=True)


def first_frame_times(program, launcher, sample, rounds):
    """Milliseconds from the spawn to the end of the first picture, each
    program started by the C launcher, in an order that turns from round to
    round."""
    drive = Drive(sample)
    try:
        runs = [("install", [program], install_env(TERMS[16], drive), os.path.join(drive.root, "QAV"),
                 "Enter Drive Letter")]
        for name, argv in PEERS.items():
            if have(argv[0]):
                runs.append((name, argv, base_env(TERMS[16]), "/", PEER_FIRST[name]))
        times = {name: [] for name, *_ in runs}
        for r in range(rounds):
            order = runs[r % len(runs):] + runs[:r % len(runs)]
            row = {}
            for name, argv, env, cwd, expect in order:
                row[name], _ = terminal.launch_first_picture(launcher, argv, env, cwd, expect)
            for name in times:
                times[name].append(row[name])
        return times
    finally:
        drive.close()


def esc_latency(program, sample):
    drive = Drive(sample)
    try:
        session = terminal.Session([program], install_env(TERMS[16], drive),
                                   os.path.join(drive.root, "QAV"))
        try:
            session.read_picture(expect="Enter Drive Letter")
            session.send(b"\r")
            session.read_picture(expect="full pathname")
            sent = session.send(b"\x1b")
            frames = session.read_picture()
            return (frames[0].first - sent) * 1000 if frames else None
        finally:
            session.end()
    finally:
        drive.close()


# ---------------------------------------------------------------------------
# Files

def step_rounds(qav_bench, size, rounds):
    out = subprocess.run([qav_bench, "autoexec", size, str(rounds)], check=True,
                         capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        parts = line.split()
        rows.append({parts[i]: float(parts[i + 1]) for i in range(0, len(parts), 2)})
    return rows


def generated_autoexec(size):
    block = (b"SET VAR=C:\\SOME\\DIRECTORY\\AND\\A\\VALUE\r\n"
             b"REM A comment line of the kind AUTOEXEC.BAT files collect\r\n"
             b"LH C:\\UTIL\\TSR.COM /X\r\n")
    head = b"@ECHO OFF\r\nPATH C:\\DOS;C:\\WINDOWS\r\n"
    return head + block * ((size - len(head)) // len(block) + 1)


def install_by_keys(session, reinstall=False, patience=None):
    """Answers a whole installation on the sample drive, up to its last box;
    returns the frames up to the first prompt. `patience`, when given, is how
    long every screen may take (the biggest drives take minutes when traced)."""
    def wait(expect, limit=15.0):
        return session.read_picture(expect=expect, limit=patience or limit)

    if reinstall:
        wait("Reinstall")
        session.send(b"y")
    first = wait("Enter Drive Letter")
    session.send(b"\r")
    wait("full pathname")
    session.send(b"\r")
    wait("(Y)es, Continue", limit=30)
    session.send(b"y")
    wait(("placed at the top", "started automatically"), limit=120)
    if "placed at the top" in session.replay.text():
        session.send(b"b")
        wait("started automatically")
    session.send(b"n")
    wait("now Installed", limit=120)
    return first


def installation_memory(program, sample, autoexec=None, earlier_backup=None, reinstall=False):
    """VmHWM (kB) of a whole installation, read at its last box, when every
    file of the AUTOEXEC.BAT step has been written."""
    drive = Drive(sample)
    try:
        if autoexec is not None:
            with open(os.path.join(drive.root, "AUTOEXEC.BAT"), "wb") as f:
                f.write(autoexec)
        if earlier_backup is not None:
            with open(os.path.join(drive.root, "AUTOEXEC.OLD"), "wb") as f:
                f.write(earlier_backup)
        if reinstall:
            with open(os.path.join(drive.root, "QAV", "HOME.DIR"), "wb") as f:
                f.write(b"C:\r\ncd \\QAV\r\n")
        session = terminal.Session([program], install_env(TERMS[16], drive),
                                   os.path.join(drive.root, "QAV"))
        try:
            install_by_keys(session, reinstall)
            return session.status_field("VmHWM")
        finally:
            session.end()
    finally:
        drive.close()


GETDENTS_LINE = re.compile(r"^(?:\d+\s+)?getdents64\(\d+<([^>]*)>.*\)\s+=\s+(\d+)")


def getdents_bytes(trace, root):
    """Directory listings in a trace (strace -y): bytes of the root's, bytes
    of all, and the listings of the root read to their end (a getdents64
    that returns 0 ends one)."""
    in_root = total = root_listings = 0
    with open(trace) as f:
        for line in f:
            m = GETDENTS_LINE.match(line)
            if m:
                total += int(m.group(2))
                if m.group(1) == root:
                    in_root += int(m.group(2))
                    root_listings += int(m.group(2)) == 0
    return in_root, total, root_listings


def root_listing_figures(program, qav_bench, sample, files, rounds):
    """A whole installation by keys of the real program on a drive whose root
    holds `files` more files: the bytes of directory listings it reads (strace)
    beside one listing of that root; and, in-process (qav_bench), its time
    beside the time of one listing of the root, paired by round."""
    figures = {"files": files}
    if have("strace"):
        drive = Drive(sample)
        try:
            for n in range(files):
                open(os.path.join(drive.root, f"F{n:07d}.DAT"), "wb").close()
            # The files were there before the program started: a directory
            # changed within the last few ticks of the clock is read again at
            # each operation.
            time.sleep(0.1)
            root = os.path.realpath(drive.root)
            trace = tempfile.mktemp(prefix="qav-bench-listings.")
            subprocess.run(["strace", "-qq", "-y", "-e", "trace=getdents64", "-o", trace,
                            "ls", "-U", "-a", root], check=True, capture_output=True)
            figures["one_listing_b"] = getdents_bytes(trace, root)[0]
            argv = ["strace", "-f", "-qq", "-y", "-e", "trace=getdents64", "-o", trace, program]
            session = terminal.Session(argv, install_env(TERMS[16], drive), os.path.join(drive.root, "QAV"))
            session.follow_child(program)
            try:
                install_by_keys(session)
            finally:
                session.end()
            figures["root_b"], figures["all_b"], figures["root_listings"] = getdents_bytes(trace, root)
            os.remove(trace)
        finally:
            drive.close()
    if rounds > 0:
        out = subprocess.run([qav_bench, "root-install", str(files), str(rounds)], check=True,
                             capture_output=True, text=True).stdout.split()
        figures["listing_s"] = [float(out[i + 1]) for i in range(0, len(out), 8)]
        figures["install_s"] = [float(out[i + 3]) for i in range(0, len(out), 8)]
        figures["reads"] = [int(out[i + 7]) for i in range(0, len(out), 8)]
    return figures


TRACE_LINE = re.compile(r"^\d+\s+(\w+)\(")


def lookup_figures(qav_bench, rounds):
    out = subprocess.run([qav_bench, "lookup", "1000", "1000", str(rounds)], check=True,
                         capture_output=True, text=True).stdout.split()
    find = [float(out[i + 1]) for i in range(0, len(out), 4)]
    opens = [float(out[i + 3]) for i in range(0, len(out), 4)]
    calls = {}
    if have("strace"):
        trace = tempfile.mktemp(prefix="qav-bench-lookup.")
        subprocess.run(["strace", "-f", "-qq", "-o", trace, qav_bench, "lookup", "1000", "1000", "1"],
                       check=True, capture_output=True)
        part = None
        with open(trace) as f:
            for line in f:
                if "/qav-bench-mark/" in line:
                    name = line.split("/qav-bench-mark/")[1].split('"')[0]
                    part = name[:-6] if name.endswith("-start") else None
                    continue
                m = TRACE_LINE.match(line)
                if part and m:
                    calls.setdefault(part, {}).setdefault(m.group(1), 0)
                    calls[part][m.group(1)] += 1
        os.remove(trace)
    return find, opens, calls


def calls_text(counts, per):
    if not counts:
        return "-"
    total = sum(counts.values()) / per
    parts = ", ".join(f"{name} {n / per:.1f}" for name, n in
                      sorted(counts.items(), key=lambda kv: -kv[1]) if n / per >= 0.05)
    return f"{total:.1f} ({parts})"


def image_install_figures(qav_bench, rounds):
    """The time of a whole installation on a directory drive and in disk
    images, and the mtools programs each image installation runs, one line
    each as qav_bench prints them; empty without mkfs.fat and mtools."""
    if rounds <= 0 or not (have("mkfs.fat") and have("mcopy")):
        return []
    out = subprocess.run([qav_bench, "image-install", str(rounds)], capture_output=True, text=True)
    if out.returncode != 0:
        return []
    return [" ".join(line.split()) for line in out.stdout.splitlines() if line.strip()]


# ---------------------------------------------------------------------------

def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    program, qav_bench, launcher, sample = sys.argv[1:]
    idle_s = float(os.environ.get("BENCH_IDLE", 2))
    frame_rounds = env_int("BENCH_FRAMES", 20)
    step_rounds_small = env_int("BENCH_STEP_ROUNDS", 9)
    big_rounds = env_int("BENCH_BIG_ROUNDS", 5)
    lookup_rounds = env_int("BENCH_LOOKUP_ROUNDS", 3)
    peers = [name for name, argv in PEERS.items() if have(argv[0])]
    began = time.monotonic()
    progress = lambda what: print(f"bench: {time.monotonic() - began:5.0f} s: {what}",  # noqa: E731
                                  file=sys.stderr, flush=True)

    # Output: every screen of the installation, and the peers' first frame
    # and key, at 16 and 8 colours; then once more under strace for the
    # write() calls.
    progress("terminal output")
    screens, peer_screens, extra, writes = {}, {}, {}, {}

    def trace():
        return tempfile.mktemp(prefix="qav-bench-trace.") if have("strace") else None

    for colours, term in TERMS.items():
        drive = Drive(sample)
        try:
            screens[colours], extra["install", colours] = walk(
                [program], install_env(term, drive), os.path.join(drive.root, "QAV"), WALK,
                trace=trace(), idle_s=idle_s if colours == 16 else 0)
        finally:
            drive.close()
        for name in peers:
            peer_screens[name, colours], extra[name, colours] = walk(
                PEERS[name], base_env(term), "/", peer_steps(name), trace=trace(),
                idle_s=idle_s if colours == 16 else 0)
        if have("strace"):
            writes["install", colours] = [s.writes for s in screens[colours]]
            for name in peers:
                writes[name, colours] = [s.writes for s in peer_screens[name, colours]]
    picture_differences = check_picture(qav_bench, sample, screens[16][0], 16)

    progress("instructions to the first frame (callgrind)")
    instructions = {}
    if have("valgrind") and have("callgrind_control"):
        drive = Drive(sample)
        try:
            instructions["install"] = callgrind_instructions(
                [program], install_env(TERMS[16], drive), os.path.join(drive.root, "QAV"),
                "Enter Drive Letter")
        finally:
            drive.close()
        for name in peers:
            instructions[name] = callgrind_instructions(PEERS[name], base_env(TERMS[16]), "/",
                                                        PEER_FIRST[name])

    progress(f"time to the first frame, {frame_rounds} rounds")
    times = first_frame_times(program, launcher, sample, frame_rounds)
    esc_ms = esc_latency(program, sample)

    progress("the AUTOEXEC.BAT step")
    sizes = [("1K", step_rounds_small), ("1M", step_rounds_small), ("10M", step_rounds_small)]
    if big_rounds > 0:
        sizes.append(("100M", big_rounds))
    step = {size: step_rounds(qav_bench, size, rounds) for size, rounds in sizes}

    progress("memory of whole installations")
    big = generated_autoexec(100 * 1024 * 1024)
    memory = {
        "first": installation_memory(program, sample),
        "first_big": installation_memory(program, sample, autoexec=big),
        "reinstall_big_old": installation_memory(program, sample, earlier_backup=big, reinstall=True),
    }
    del big

    progress("name lookup")
    find_s, open_s, lookup_calls = lookup_figures(qav_bench, lookup_rounds)

    progress("directory listings of a whole installation over a large root")
    root_files = env_int("BENCH_ROOT_FILES", 20000)
    listings = root_listing_figures(program, qav_bench, sample, root_files, env_int("BENCH_ROOT_ROUNDS", 3))

    progress("whole installations into disk images")
    images = image_install_figures(qav_bench, env_int("BENCH_IMAGE_ROUNDS", 3))

    # ------------------------------------------------------------------
    caps = {c: terminal.capabilities(t) for c, t in TERMS.items()}
    first = screens[16][0]
    first_b = len(first.data)
    floor_plain, floor_rep = first.floors(caps[16])
    # What a terminal surely does, whatever its entry claims: no REP (rxvt and
    # GNU screen repeat nothing) and no erase in the current background (GNU
    # screen erases in the default colours). install sends neither.
    floor_here, _ = first.floors(dict(caps[16], bce=False))

    def key_bytes(steps):
        return len(steps[1].data)

    def peer(name, colours, f):
        return f(peer_screens[name, colours]) if (name, colours) in peer_screens else None

    rows = []

    def row(figure, ours, peer_values, target, ok):
        rows.append([figure, ours] + [peer_values.get(n, "-") for n in PEERS] + [target, verdict(ok)])

    w = {k: v for k, v in writes.items()}
    if w:
        row("`write()` calls, first frame / typed key (xterm-256color)",
            f"{w['install', 16][0]} / {w['install', 16][1]}",
            {n: f"{w[n, 16][0]} / {w[n, 16][1]}" for n in peers}, "1 / 1",
            w["install", 16][0] <= 1 and w["install", 16][1] <= 1)
        most = max(f.writes for c in TERMS for s in screens[c] for f in s.frames)
        row("`write()` calls per frame, most in any screen of the installation (16 and 8 colours)",
            str(most), {}, "1", most <= 1)
    sgr_sent = terminal.sgr_count(first.data)
    dialog_b = len(peer_screens["dialog", 16][0].data) if ("dialog", 16) in peer_screens else None
    row("first-frame bytes, `TERM=xterm-256color`", str(first_b),
        {n: str(len(peer_screens[n, 16][0].data)) for n in peers},
        "<= dialog's" + (f" ({dialog_b})" if dialog_b else ""), first_b <= dialog_b if dialog_b else None)
    if w:
        row("first frame: bytes; `write()` calls (xterm-256color)", f"{first_b}; {w['install', 16][0]}",
            {n: f"{len(peer_screens[n, 16][0].data)}; {w[n, 16][0]}" for n in peers},
            "<= dialog's bytes, in 1 write",
            w["install", 16][0] <= 1 and (first_b <= dialog_b if dialog_b else True))
    peer_floor = {n: peer_screens[n, 16][0].floors(caps[16]) for n in peers}
    peer_floor_here = {n: peer_screens[n, 16][0].floors(dict(caps[16], bce=False))[0] for n in peers}
    row("greedy floor of that picture: no REP, no bce / as terminfo claims (bce), with REP",
        f"{floor_here} / {floor_plain} / {floor_rep}",
        {n: f"{peer_floor_here[n]} / {peer_floor[n][0]} / {peer_floor[n][1]}" for n in peers}, "", None)
    row("first-frame bytes / floor without REP or bce", f"{first_b / floor_here:.2f}",
        {n: f"{len(peer_screens[n, 16][0].data) / peer_floor_here[n]:.2f}" for n in peers},
        "<= 1.1", first_b <= 1.1 * floor_here)
    row("colour sequences sent / colour changes the floor needs", f"{sgr_sent} / {first.colour_changes}",
        {n: f"{terminal.sgr_count(peer_screens[n, 16][0].data)} / {peer_screens[n, 16][0].colour_changes}"
         for n in peers}, "", None)
    for colours, term in TERMS.items():
        kb = key_bytes(screens[colours])
        row(f"bytes per typed key, {colours} colours (`{term}`)", str(kb),
            {n: str(peer(n, colours, key_bytes)) for n in peers}, "<= 12", kb <= 12)
    if instructions.get("install"):
        d = instructions.get("dialog")
        row("instructions to the first frame (M, callgrind)", f"{instructions['install'] / 1e6:.2f}",
            {n: f"{instructions[n] / 1e6:.2f}" for n in peers if instructions.get(n)},
            "<= 0.5 x dialog's" + (f": {instructions['install'] / d:.2f} x" if d else ""),
            instructions["install"] <= 0.5 * d if d else None)
    row(f"first frame, ms from the spawn (median of {frame_rounds})", fmt(median(times["install"])),
        {n: fmt(median(times[n])) for n in peers}, "", None)
    if "dialog" in times:
        ratios = [a / b for a, b in zip(times["install"], times["dialog"])]
        paired = {"dialog": fmt_spread(ratios)}
        if "whiptail" in times:
            paired["whiptail"] = fmt_spread([a / b for a, b in zip(times["install"], times["whiptail"])])
        row("first frame, install's time / the peer's, paired by round: median (quartiles)", "-", paired,
            "<= 0.75 x dialog", median(ratios) <= 0.75)

    for size, r in step.items():
        size_label = size[:-1] + (" KB" if size.endswith("K") else " MB")

        def ms(keys):
            return " / ".join(fmt(median([x[k] for x in r]) * 1000, 2) for k in keys)

        def paired(a, b):
            return fmt_spread([x[a] / x[b] for x in r])

        row(f"AUTOEXEC.BAT step, {size_label}: ms, step / safe floor / with write-behind / backup a copy "
            f"(medians of {len(r)}); with an earlier AUTOEXEC.OLD",
            ms(("step", "floor", "behind", "copies")) + "; "
            + ms(("step_old", "floor_old", "behind_old", "copies_old")), {}, "", None)
        ratio = [x["step"] / x["floor"] for x in r]
        ratio_old = [x["step_old"] / x["floor_old"] for x in r]
        row(f"AUTOEXEC.BAT step, {size_label}: step / safe floor, paired", fmt_spread(ratio), {},
            "<= 1.3", median(ratio) <= 1.3)
        row(f"AUTOEXEC.BAT step, {size_label}, earlier AUTOEXEC.OLD: step / safe floor, paired",
            fmt_spread(ratio_old), {}, "<= 1.3", median(ratio_old) <= 1.3)
        row(f"AUTOEXEC.BAT step, {size_label}: step / safe floor with write-behind, paired; "
            "with an earlier AUTOEXEC.OLD", paired("step", "behind") + "; " + paired("step_old", "behind_old"),
            {}, "", None)
        row(f"AUTOEXEC.BAT step, {size_label}: step / floor with the backup a flushed copy, paired; "
            "with an earlier AUTOEXEC.OLD", paired("step", "copies") + "; " + paired("step_old", "copies_old"),
            {}, "", None)

    first_kb = memory["first"]
    row("VmHWM (kB): first installation, sample AUTOEXEC.BAT", fmt(first_kb), {}, "", None)
    row("VmHWM (kB): first installation over a 100 MB AUTOEXEC.BAT", fmt(memory["first_big"]), {},
        "within 1 MB of the first", memory["first_big"] - first_kb <= 1024)
    row("VmHWM (kB): reinstallation over a 100 MB AUTOEXEC.OLD", fmt(memory["reinstall_big_old"]), {},
        "within 1 MB of the first", memory["reinstall_big_old"] - first_kb <= 1024)
    row(f"name lookup: `find_on_path`, 1000 PATH entries over a root of 1000 files, ms "
        f"(median of {len(find_s)})", fmt(median(find_s) * 1000), {}, "", None)
    row("name lookup: system calls per PATH entry (AUTOEXEC.BAT absent from all but the last)",
        calls_text(lookup_calls.get("find"), 1000), {}, "", None)
    row("name lookup: opening C:\\Pnnnn\\README.TXT, exact case, system calls per open "
        "(2 components, the open and the close included)",
        calls_text(lookup_calls.get("open"), 1000), {}, "4: one `lstat`-class call per component",
        sum(lookup_calls["open"].values()) <= 4000 if lookup_calls.get("open") else None)
    row("name lookup: 1000 such opens, ms", fmt(median(open_s) * 1000), {}, "", None)
    for line in images:
        row(f"whole installation by keys: {line}", "", {}, "", None)
    n = listings["files"]
    if "one_listing_b" in listings:
        one = listings["one_listing_b"]
        row(f"whole installation by keys, {n} more files in the root: bytes of directory listings "
            "read, of the root / of all / one listing of the root (getdents64, strace)",
            f"{listings['root_b']} / {listings['all_b']} / {one}", {}, "", None)
        row(f"whole installation by keys, {n} more files in the root: listings of the root read; "
            "their bytes in listings of the root as it was at the start",
            f"{listings['root_listings']}; {listings['root_b'] / one:.4f}", {}, "<= 2 listings",
            listings["root_listings"] <= 2)
    if listings.get("install_s"):
        row(f"whole installation by keys, {n} more files in the root: ms, installation / one listing "
            f"of the root (medians of {len(listings['install_s'])}, in-process)",
            f"{median(listings['install_s']) * 1000:.1f} / {median(listings['listing_s']) * 1000:.2f}",
            {}, "", None)
        row(f"whole installation by keys, {n} more files in the root: installation / one listing of "
            "the root, paired", fmt_spread([a / b for a, b in zip(listings["install_s"], listings["listing_s"])]),
            {}, "", None)
        row(f"whole installation by keys, {n} more files in the root: directories the drive read from "
            "the host (its counter, in-process; the root and C:\\QAV)", fmt(median(listings["reads"])), {}, "", None)

    header = ["Figure", "install"] + list(PEERS) + ["Target", "Result"]
    print("Main figures: 80 x 25 pseudo-terminal, C.UTF-8; "
          f"drive on {filesystem(tempfile.gettempdir())}.\n")
    print_table(header, rows)

    print("\nEvery screen of the installation (bytes; `write()` calls; greedy floor without REP or "
          "bce / as terminfo claims, without and with REP; bytes / floor without REP or bce):\n")
    screen_rows = []
    for i, (label, _, _) in enumerate(WALK):
        cells = [label]
        for colours in TERMS:
            s = screens[colours][i]
            here, _ = s.floors(dict(caps[colours], bce=False))
            plain, rep = s.floors(caps[colours])
            wr = writes.get(("install", colours))
            cells.append(f"{len(s.data)}; {wr[i] if wr else '-'}; {here} / {plain} / {rep}; "
                         f"{len(s.data) / here:.2f}" if here else "-")
        screen_rows.append(cells)
    print_table(["Screen"] + [f"{c} colours (`{t}`)" for c, t in TERMS.items()], screen_rows)

    print("\nWaiting and earlier figures:\n")
    other = []
    e = {n: extra.get((n, 16), {}) for n in ["install"] + peers}
    other.append(["CPU while waiting for a key (ms over %s s)" % fmt(idle_s)]
                 + [fmt(e[n].get("idle_cpu_ms")) for n in ["install"] + peers] + ["0"])
    other.append(["voluntary context switches while waiting"]
                 + [fmt(e[n].get("idle_wakeups")) for n in ["install"] + peers] + ["0"])
    other.append(["VmHWM at the first screen (kB)"]
                 + [fmt(e[n].get("vmhwm_kb")) for n in ["install"] + peers] + ["no more than dialog"])
    other.append(["lone Esc at the path prompt to the answer (ms)", fmt(esc_ms)]
                 + ["-"] * len(peers) + ["<= 50"])
    other.append(["replayed first frame against the console's first screen: cells that differ",
                  str(picture_differences)] + ["-"] * len(peers) + ["0"])
    print_table(["Figure", "install"] + peers + ["Target"], other)
    return 0


def filesystem(path):
    try:
        out = subprocess.run(["df", "-T", path], capture_output=True, text=True).stdout.splitlines()
        return out[1].split()[1]
    except (IndexError, OSError):
        return "?"


def print_table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        print("| " + " | ".join(str(c) for c in r) + " |")


if __name__ == "__main__":
    sys.exit(main())
