#!/usr/bin/env python3
"""Writes the seeds of the fat_image fuzz target to fuzz/corpus/fat_image:
images made by mkfs.fat and mtools (FAT12 floppies of 512- and 1024-byte
sectors, FAT16 and FAT32 hard disks with an MBR, a disk with an extended
partition chain), with files, subdirectories, long names, a deleted entry
and a volume label, each stored as the target reads its input: the image's
size, then its runs of non-zero bytes (all of the metadata, and the few
data clusters) as pieces at their offsets.

Usage: fuzz/fat_seeds.py   (needs mkfs.fat and mtools)
"""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fat_image")
MOST = 4096  # fuzz/run's -max_len


def env():
    e = dict(os.environ)
    e.update(MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
    e.pop("MTOOLSRC", None)
    return e


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True, env=env())


def partition_entry(path, table_sector, index, kind, first, sectors, status=0):
    with open(path, "r+b") as f:
        f.seek(table_sector * 512 + 0x1BE + 16 * index)
        f.write(struct.pack("<B3sB3sII", status, b"\1\1\0", kind, b"\xfe\xff\xff", first, sectors))
        f.seek(table_sector * 512 + 510)
        f.write(b"\x55\xaa")


def fill(image, offset, work):
    """Files, a subdirectory, a long name, a deleted file and a label."""
    target = f"{image}@@{offset}" if offset else image
    with open(os.path.join(work, "a"), "wb") as f:
        f.write(b"PATH C:\\DOS\r\n")
    with open(os.path.join(work, "b"), "wb") as f:
        f.write(bytes(range(256)) * 5)
    run("mmd", "-i", target, "::/QAV")
    run("mcopy", "-i", target, os.path.join(work, "a"), "::/AUTOEXEC.BAT")
    run("mcopy", "-i", target, os.path.join(work, "b"), "::/QAV/RUNQAV.BAT")
    run("mcopy", "-i", target, os.path.join(work, "a"), "::/QAV/Long Name.txt")
    run("mcopy", "-i", target, os.path.join(work, "a"), "::/GONE.TXT")
    run("mdel", "-i", target, "::/GONE.TXT")
    run("mlabel", "-i", target, "::QAVDISK")


def pieces(path):
    """The image's size and its non-zero runs (gaps under 16 bytes joined)."""
    data = open(path, "rb").read()
    out = [struct.pack("<I", len(data))]
    at = 0
    block = 1 << 16
    while at < len(data):
        chunk = data[at:at + block]
        if not chunk.strip(b"\0"):
            at += block
            continue
        i = 0
        while i < len(chunk):
            if chunk[i] == 0:
                i += 1
                continue
            j = i
            zeros = 0
            while j < len(chunk) and zeros < 16:
                zeros = zeros + 1 if chunk[j] == 0 else 0
                j += 1
            end = j - zeros
            while end - i > 0xFFFF:
                out.append(struct.pack("<IH", at + i, 0xFFFF) + chunk[i:i + 0xFFFF])
                i += 0xFFFF
            out.append(struct.pack("<IH", at + i, end - i) + chunk[i:end])
            i = j
        at += block
    return b"".join(out)


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        os.remove(os.path.join(OUT, old))
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "disk.img")
        seeds = {}

        for name, sector in (("floppy12", 512), ("floppy12-1k", 1024)):
            if os.path.exists(image):
                os.remove(image)
            run("mkfs.fat", "-C", "-F", "12", "-S", str(sector), image, "1440")
            fill(image, 0, work)
            seeds[name] = pieces(image)

        for name, size, bits, kind, extra in (("disk16", 32, 16, 0x06, []),
                                              ("disk32", 40, 32, 0x0C, ["-s", "1"])):
            os.remove(image)
            with open(image, "wb") as f:
                f.truncate(size << 20)
            run("mkfs.fat", "--offset", "63", "-h", "63", "-F", str(bits), *extra, image)
            partition_entry(image, 0, 0, kind, 63, (size << 20) // 512 - 63, 0x80)
            fill(image, 63 * 512, work)
            seeds[name] = pieces(image)

        # An extended partition from sector 2048 whose second logical
        # partition holds the file system.
        os.remove(image)
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        fs_at = 2048 + 8000 + 63
        run("mkfs.fat", "--offset", str(fs_at), "-F", "12", image)
        total = (16 << 20) // 512
        partition_entry(image, 0, 0, 0x05, 2048, total - 2048)
        partition_entry(image, 2048, 0, 0x83, 63, 4000)
        partition_entry(image, 2048, 1, 0x05, 8000, total - 2048 - 8000)
        partition_entry(image, 2048 + 8000, 0, 0x01, 63, total - fs_at)
        fill(image, fs_at * 512, work)
        seeds["extended"] = pieces(image)

    for name, seed in seeds.items():
        if len(seed) > MOST:
            raise SystemExit(f"fat_seeds.py: {name} is {len(seed)} bytes, more than {MOST}")
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(seed)
        print(f"{name}: {len(seed)} bytes")


if __name__ == "__main__":
    main()
