#!/usr/bin/env python3
"""How the cost of a whole installation grows with the drive: big roots, big
images, a full directory, a crafted boot sector. Each case is installed by
keys in a pseudo-terminal (the sample drive's answers: Enter, Enter, Yes,
Bottom, No) and measured at its last box:

- busy: CPU time of the program itself (user + system), not of its mtools runs;
- first screen: wall time from the start to the first prompt;
- VmHWM: the program's peak resident memory;
- read: bytes the program read from the image (strace of its own read and
  pread64 calls on the image, a second run), or, on a directory drive, the
  getdents64 bytes of the root and how many listings of it were read whole.

Usage: growth.py INSTALL_PROGRAM SAMPLE_DRIVE [CASE...]
Cases: root20k root200k fat16 fat32-2g fat32-8g-100k fat32-2t dir64k crafted
(default: all). BENCH_GROWTH_ROUNDS (default 3) rounds of the untraced run;
medians are shown. Scratch files live under TMPDIR.
"""
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terminal  # noqa: E402
from measure import TERMS, base_env, getdents_bytes, have, install_by_keys, median  # noqa: E402

SECTOR = 512
PARTITION_START = 2048  # sectors: the first partition starts at 1 MB
REFUSAL_MEMORY = 1 << 30


# ---------------------------------------------------------------------------
# Drives

def mtools_env():
    env = dict(os.environ)
    env["MTOOLS_SKIP_CHECK"] = "1"
    env.pop("MTOOLSRC", None)
    return env


def make_disk(path, size, fat_bits, cluster_sectors=None):
    """A hard-disk image of size bytes (sparse) with one primary FAT
    partition from 1 MB to its end; returns the partition's byte offset."""
    with open(path, "wb") as f:
        f.truncate(size)
    sectors = size // SECTOR - PARTITION_START
    argv = ["mkfs.fat", "--offset", str(PARTITION_START), "-F", str(fat_bits)]
    if cluster_sectors:
        argv += ["-s", str(cluster_sectors)]
    subprocess.run(argv + [path, str(sectors * SECTOR // 1024)], check=True, capture_output=True)
    kind = {16: 0x06, 32: 0x0C}[fat_bits]
    entry = struct.pack("<B3sB3sII", 0x80, b"\0\0\0", kind, b"\0\0\0", PARTITION_START, sectors)
    with open(path, "r+b") as f:
        f.seek(446)
        f.write(entry)
        f.seek(510)
        f.write(b"\x55\xaa")
    return PARTITION_START * SECTOR


def copy_in(image, offset, host_dir, target="::/"):
    items = [os.path.join(host_dir, name) for name in sorted(os.listdir(host_dir))]
    subprocess.run(["mcopy", "-s", "-i", f"{image}@@{offset}"] + items + [target], check=True,
                   capture_output=True, env=mtools_env())


def empty_files(directory, count, prefix="F"):
    os.makedirs(directory, exist_ok=True)
    for n in range(count):
        open(os.path.join(directory, f"{prefix}{n:07d}.DAT"), "wb").close()


class Case:
    """A scratch drive: a directory, or an image with its settings."""

    def __init__(self, name, work):
        self.name = name
        self.work = work
        self.image = None
        self.root = None
        self.expect_refusal = False

    def env(self):
        env = base_env(TERMS[16])
        if self.image:
            env.update(QAV_DRIVE_C=self.image, QAV_START="C:\\QAV", QAV_DOS_PATH="C:\\;C:\\DOS")
        else:
            env.update(QAV_DRIVE_C=self.root, QAV_DOS_PATH="C:\\;C:\\DOS")
        return env

    def restore(self, sample):
        """Puts back what an installation changed: HOME.DIR and AUTOEXEC.OLD
        gone, the sample's AUTOEXEC.BAT."""
        if self.root:
            for name in ("QAV/HOME.DIR", "AUTOEXEC.OLD"):
                try:
                    os.remove(os.path.join(self.root, name))
                except FileNotFoundError:
                    pass
            shutil.copyfile(os.path.join(sample, "AUTOEXEC.BAT"), os.path.join(self.root, "AUTOEXEC.BAT"))
            time.sleep(2.1)
            return
        target = f"{self.image}@@{self.offset}"
        for name in ("::/QAV/HOME.DIR", "::/AUTOEXEC.OLD"):
            subprocess.run(["mdel", "-i", target, name], capture_output=True, env=mtools_env())
        subprocess.run(["mcopy", "-o", "-i", target, os.path.join(sample, "AUTOEXEC.BAT"), "::/AUTOEXEC.BAT"],
                       check=True, capture_output=True, env=mtools_env())

    def cwd(self):
        return os.path.join(self.root, "QAV") if self.root else self.work


def prepare(name, sample, work):
    case = Case(name, work)
    if name.startswith("root"):
        case.root = os.path.join(work, "C")
        shutil.copytree(sample, case.root)
        empty_files(case.root, {"root20k": 20000, "root200k": 200000}[name])
        # The files were there well before the program starts: a directory
        # changed within the last ticks of the clock is read again anyway.
        time.sleep(2.1)
        return case
    image = os.path.join(work, "disk.img")
    case.image = image
    if name == "fat16":
        offset = make_disk(image, 32 << 20, 16)
    elif name == "fat32-2g":
        offset = make_disk(image, 2 << 30, 32)
    elif name == "fat32-8g-100k":
        offset = make_disk(image, 8 << 30, 32)
        tree = os.path.join(work, "tree")
        for d in range(100):
            empty_files(os.path.join(tree, f"D{d:03d}"), 1000)
        copy_in(image, offset, tree)
        shutil.rmtree(tree)
    elif name == "fat32-2t":
        offset = make_disk(image, 2 << 40, 32, cluster_sectors=16)
    elif name == "dir64k":
        offset = make_disk(image, 256 << 20, 16)
        tree = os.path.join(work, "tree")
        # 65,534 names and "." and "..": the most one directory can hold.
        empty_files(os.path.join(tree, "BIG"), 65534)
        copy_in(image, offset, tree)
        shutil.rmtree(tree)
    elif name == "crafted":
        # A FAT32 file system on the whole file (no partition table) whose
        # boot sector claims 0xFFFFFFFF sectors of one sector a cluster and
        # FATs of 16 GB each, in a sparse file as long as it says.
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run(["mkfs.fat", "-F", "32", "-s", "1", image], check=True, capture_output=True)
        with open(image, "r+b") as f:
            f.seek(32)
            f.write(struct.pack("<I", 0xFFFFFFFF))
            f.seek(36)
            f.write(struct.pack("<I", (16 << 30) // SECTOR))
            f.truncate(0xFFFFFFFF * SECTOR)
        case.expect_refusal = True
        return case
    else:
        raise SystemExit(f"growth.py: unknown case {name}")
    copy_in(image, offset, sample)
    case.offset = offset
    return case


# ---------------------------------------------------------------------------
# Runs

def refusal_run(program, case):
    """A run refused before the screen opens: its status, its line, its peak
    memory (from the rusage of its end) and its time."""
    def bounded():
        # A build that allocates from the declared sizes would take the
        # machine's memory: it is stopped at 1 GB of address space instead.
        resource.setrlimit(resource.RLIMIT_AS, (REFUSAL_MEMORY, REFUSAL_MEMORY))

    start = time.monotonic()
    proc = subprocess.Popen([program], env=case.env(), cwd=case.cwd(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=bounded)
    err = proc.stderr.read()
    proc.stderr.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return {"status": proc.returncode, "line": err.decode(errors="replace").strip(),
            "wall_s": time.monotonic() - start, "maxrss_kb": usage.ru_maxrss}


def walk(session):
    """The sample drive's answers up to the last box, patiently; the ms from
    the start to the first prompt."""
    frames = install_by_keys(session, patience=600)
    return (frames[-1].last_wall - session.start_wall) * 1000


def installation(program, case):
    """One untraced installation by keys: busy CPU ms, ms to the first
    prompt, VmHWM kB, all read at the last box."""
    session = terminal.Session([program], case.env(), case.cwd())
    try:
        first_ms = walk(session)
        return {"busy_ms": session.cpu_ms(), "first_ms": first_ms,
                "vmhwm_kb": session.status_field("VmHWM")}
    finally:
        session.end()


READ_LINE = re.compile(r"^(?:\d+\s+)?(read|pread64)\((\d+)<([^>]*)>.*\)\s+=\s+(\d+)")


def traced_reads(program, case):
    """A traced installation: for an image, the bytes the program itself
    read from it; for a directory drive, the getdents64 figures of its root."""
    trace = tempfile.mktemp(prefix="qav-growth-trace.")
    calls = "trace=getdents64" if case.root else "trace=read,pread64"
    argv = ["strace", "-qq", "-y", "-e", calls, "-o", trace, program]
    session = terminal.Session(argv, case.env(), case.cwd())
    session.follow_child(program)
    try:
        walk(session)
    finally:
        session.end()
    try:
        if case.root:
            root_b, all_b, listings = getdents_bytes(trace, os.path.realpath(case.root))
            return {"root_getdents_b": root_b, "all_getdents_b": all_b, "root_listings": listings}
        image = os.path.realpath(case.image)
        total = 0
        with open(trace) as f:
            for line in f:
                m = READ_LINE.match(line)
                if m and m.group(3) == image:
                    total += int(m.group(4))
        return {"image_read_b": total}
    finally:
        os.remove(trace)


def mb(n):
    return "-" if n is None else f"{n / 1e6:.1f} MB"


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, sample = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    names = sys.argv[3:] or ["root20k", "root200k", "fat16", "fat32-2g", "fat32-8g-100k",
                             "fat32-2t", "dir64k", "crafted"]
    rounds = int(os.environ.get("BENCH_GROWTH_ROUNDS", 3))
    if not (have("mkfs.fat") and have("mcopy")):
        names = [n for n in names if n.startswith("root")]
    rows = []
    for name in names:
        work = tempfile.mkdtemp(prefix=f"qav-growth-{name}.")
        try:
            started = time.monotonic()
            case = prepare(name, sample, work)
            made_s = time.monotonic() - started
            if case.expect_refusal:
                r = refusal_run(program, case)
                rows.append([name, f"refused, status {r['status']}", f"{r['wall_s'] * 1000:.0f} ms",
                             f"{r['maxrss_kb'] / 1024:.1f} MB", r["line"].splitlines()[0][:90] if r["line"] else "(no line)"])
                continue
            runs = []
            for _ in range(rounds):
                runs.append(installation(program, case))
                case.restore(sample)
            traced = traced_reads(program, case) if have("strace") else {}
            busy = median([r["busy_ms"] for r in runs])
            first = median([r["first_ms"] for r in runs])
            hwm = median([r["vmhwm_kb"] for r in runs])
            if case.root:
                read = (f"{mb(traced.get('root_getdents_b'))} of the root, "
                        f"{traced.get('root_listings', '-')} listings") if traced else "-"
            else:
                read = mb(traced.get("image_read_b")) if traced else "-"
            rows.append([name, f"{busy:.0f} ms", f"{first:.0f} ms", f"{hwm / 1024:.1f} MB", read])
            print(f"growth.py: {name} done (made in {made_s:.0f} s): {rows[-1]}", file=sys.stderr)
        except RuntimeError as failure:
            rows.append([name, "failed: " + str(failure).splitlines()[0]])
        finally:
            shutil.rmtree(work, ignore_errors=True)
    header = ["case", "busy (program)", "first screen", "VmHWM", "read by the program"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
