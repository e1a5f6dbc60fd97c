#!/usr/bin/env python3
"""Reads the headers of the fat binaries of device code in a file: a GPU
program, or a library such as cuFFT, which keeps most of its fat binaries in
its data. Only headers are read: no code is decompressed or decoded.

The layout (little-endian), as the toolkits' fatbinary writes it:
- a fat binary: a 16-byte header, u32 magic 0xba55ed50, u16 version 1, u16
  header size 16, u64 size of the entries that follow it;
- an entry: its header, then its code (the payload):
    0  u16 kind: 1 PTX, 2 native code (an ELF cubin), 8 NVVM IR for
       link-time optimisation (what nvcc writes for code=lto_XY; cuobjdump
       lists it as "nvvm code")
    2  u16 0x0101, the entry header's version
    4  u32 size of the entry's header
    8  u64 size of its code
   24  u16 minor, u16 major: the code's version (PTX: the PTX ISA version;
       cubin: its ELF ABI version; NVVM IR: the IR's version)
   28  u32 architecture, major * 10 + minor (75 for 7.5)
   40  u64 flags: 0x1 64-bit code, 0x10 Linux host, 0x2000 compressed
       (cuobjdump 11.8 says "compressed"), 0x8000 compressed by CUDA 13's
       fatbinary (its native code and PTX then begin with zstd's magic
       number), 0x100000 the architecture's "a" variant (sm_90a),
       0x200000 its "f" variant (sm_100f), as CUDA 13.0's nvcc writes them
       for each variant.

A file is searched for the magic; one that begins no fat binary of version 1
with a 16-byte header is passed over and counted. A fat binary that does
begin so must read to its end: a header cut short, an entry or its code
running past the fat binary's end or the file's, an entry header of another
version or too short to hold the fields above, an unknown kind, or both
variant flags, and the file is refused with a line naming it, the byte and
the cause.

  fat_binary.py code <file>
      the device code the file carries, as nvcc names it (sm_XY native code,
      compute_XY PTX, lto_XY NVVM IR; with a or f), one line, sorted
  fat_binary.py list <file>
      one line per entry: fat binary's byte, kind, architecture, version, flags
  fat_binary.py compare <cuobjdump> <file>
      fails unless the given cuobjdump's listing of the file's fat binaries
      (gathered into one file) names the same entries in the same order:
      kind, architecture, code version, host, 64-bit, compressed
"""
import collections
import mmap
import os
import re
import subprocess
import sys
import tempfile

MAGIC = 0xBA55ED50
HEADER_SIZE = 16
ENTRY_VERSION = 0x0101
ENTRY_FIELDS_END = 48  # the fields read end with the flags at 40

KIND_PTX, KIND_ELF, KIND_NVVM = 1, 2, 8
KIND_NAMES = {KIND_PTX: "ptx", KIND_ELF: "elf", KIND_NVVM: "nvvm"}  # as cuobjdump lists them
CODE_PREFIX = {KIND_PTX: "compute_", KIND_ELF: "sm_", KIND_NVVM: "lto_"}  # as nvcc names them

FLAG_64BIT = 0x1
FLAG_LINUX = 0x10
FLAG_COMPRESSED = 0x2000
FLAG_ZSTD = 0x8000
FLAG_VARIANT_A = 0x100000
FLAG_VARIANT_F = 0x200000

# One entry of a fat binary: kind (1, 2 or 8), arch (major * 10 + minor),
# variant ("", "a" or "f"), version ((major, minor) of its code), flags.
Entry = collections.namedtuple("Entry", "kind arch variant version flags")
# One fat binary: its byte in the file, its size with its header, entries.
FatBinary = collections.namedtuple("FatBinary", "offset size entries")


class Refusal(Exception):
    """A fat binary that cannot be read to its end."""


def u16(data, at):
    return int.from_bytes(data[at:at + 2], "little")


def u32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def u64(data, at):
    return int.from_bytes(data[at:at + 8], "little")


def read_entries(data, start, end, where):
    """The entries between start and end (a fat binary's, after its header)."""
    entries = []
    at = start
    while at < end:
        n = len(entries) + 1
        if end - at < HEADER_SIZE:
            raise Refusal("%s: entry %d's header is cut short (%d bytes left of the fat binary)"
                          % (where, n, end - at))
        kind, version, header_size, code_size = u16(data, at), u16(data, at + 2), \
            u32(data, at + 4), u64(data, at + 8)
        if version != ENTRY_VERSION:
            raise Refusal("%s: entry %d has a header of version %#06x, not %#06x"
                          % (where, n, version, ENTRY_VERSION))
        if header_size < ENTRY_FIELDS_END:
            raise Refusal("%s: entry %d's header of %d bytes is shorter than the %d read"
                          % (where, n, header_size, ENTRY_FIELDS_END))
        if header_size > end - at:
            raise Refusal("%s: entry %d's header (%d bytes) runs past the fat binary's end"
                          % (where, n, header_size))
        if kind not in KIND_NAMES:
            raise Refusal("%s: entry %d is of kind %d, which is not read here (1 PTX, 2 native "
                          "code, 8 NVVM IR)" % (where, n, kind))
        if code_size > end - at - header_size:
            raise Refusal("%s: entry %d's code (%d bytes) runs past the fat binary's end"
                          % (where, n, code_size))
        flags = u64(data, at + 40)
        if flags & FLAG_VARIANT_A and flags & FLAG_VARIANT_F:
            raise Refusal("%s: entry %d is flagged as both the a and the f variant (flags %#x)"
                          % (where, n, flags))
        variant = "a" if flags & FLAG_VARIANT_A else "f" if flags & FLAG_VARIANT_F else ""
        entries.append(Entry(kind, u32(data, at + 28), variant,
                             (u16(data, at + 26), u16(data, at + 24)), flags))
        at += header_size + code_size
    return entries


def read_fat_binaries(path):
    """([FatBinary], how many occurrences of the magic begin no fat binary).
    Raises Refusal for a fat binary that cannot be read to its end, OSError
    for a file that cannot be read."""
    magic = MAGIC.to_bytes(4, "little")
    fat_binaries, passed_over = [], 0
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size == 0:
            return fat_binaries, passed_over
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            size = len(data)
            at = data.find(magic)
            while at >= 0:
                where = "%s: the fat binary at byte %d" % (path, at)
                if size - at < HEADER_SIZE:
                    raise Refusal("%s: its header is cut short by the end of the file (%d bytes "
                                  "of %d)" % (where, size - at, HEADER_SIZE))
                if u16(data, at + 4) != 1 or u16(data, at + 6) != HEADER_SIZE:
                    passed_over += 1
                    at = data.find(magic, at + 4)
                    continue
                entries_size = u64(data, at + 8)
                end = at + HEADER_SIZE + entries_size
                if end > size:
                    raise Refusal("%s: its entries (%d bytes) run past the end of the file"
                                  % (where, entries_size))
                entries = read_entries(data, at + HEADER_SIZE, end, where)
                fat_binaries.append(FatBinary(at, end - at, entries))
                at = data.find(magic, end)
    return fat_binaries, passed_over


def code_name(entry):
    """nvcc's name of an entry's code: sm_90a, compute_120, lto_75."""
    return "%s%d%s" % (CODE_PREFIX[entry.kind], entry.arch, entry.variant)


def code_list(fat_binaries):
    """The device code of all the fat binaries, sorted, each once."""
    return sorted({code_name(e) for fb in fat_binaries for e in fb.entries})


def write_gathered(path, fat_binaries, out_path):
    """Copies the fat binaries of the file into out_path, one after another:
    a file that cuobjdump reads whole."""
    with open(path, "rb") as f, open(out_path, "wb") as out:
        for fb in fat_binaries:
            f.seek(fb.offset)
            out.write(f.read(fb.size))


# ---------------------------------------------------------------------------
# The same entries as cuobjdump lists them (its listing without options).

def cuobjdump_entries(listing):
    """[(kind name, arch name, "[major,minor]", host, compile size,
    compressed)] of a cuobjdump listing, in its order."""
    entries, current = [], None
    for line in listing.splitlines():
        m = re.match(r"Fatbin (\w+) code:$", line)
        if m:
            current = {"kind": m.group(1), "compressed": False}
            entries.append(current)
            continue
        if current is None:
            continue
        m = re.match(r"(arch|code version|host|compile_size) = (.*)$", line)
        if m:
            current[m.group(1)] = m.group(2).strip()
        elif line.strip() == "compressed":
            current["compressed"] = True
    return [(e["kind"], e.get("arch"), e.get("code version"), e.get("host"),
             e.get("compile_size"), e["compressed"]) for e in entries]


def as_cuobjdump_lists(entry):
    return (KIND_NAMES[entry.kind], "sm_%d%s" % (entry.arch, entry.variant),
            "[%d,%d]" % entry.version, "linux" if entry.flags & FLAG_LINUX else "other",
            "64bit" if entry.flags & FLAG_64BIT else "32bit",
            bool(entry.flags & FLAG_COMPRESSED))


def cuobjdump_difference(cuobjdump, gathered, fat_binaries):
    """None when cuobjdump lists the entries of the fat binaries, gathered
    into the file gathered (write_gathered), as they are read here; else
    the first difference."""
    r = subprocess.run([cuobjdump, gathered], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, errors="replace")
    if r.returncode != 0:
        return "%s cannot list them: %s" % (cuobjdump, r.stderr.strip())
    theirs = cuobjdump_entries(r.stdout)
    mine = [as_cuobjdump_lists(e) for fb in fat_binaries for e in fb.entries]
    for n, (a, b) in enumerate(zip(mine, theirs), 1):
        if a != b:
            return "entry %d is read here as %s, by %s as %s" % (n, a, cuobjdump, b)
    if len(mine) != len(theirs):
        return "%d entries are read here, %d by %s" % (len(mine), len(theirs), cuobjdump)
    return None


# ---------------------------------------------------------------------------

def main(argv):
    if len(argv) == 3 and argv[1] in ("code", "list"):
        command, path = argv[1], argv[2]
    elif len(argv) == 4 and argv[1] == "compare":
        command, cuobjdump, path = argv[1], argv[2], argv[3]
    else:
        sys.stderr.write(__doc__.split("\n\n")[-1] + "\n")
        return 2
    try:
        fat_binaries, passed_over = read_fat_binaries(path)
    except (Refusal, OSError) as e:
        sys.stderr.write("fat_binary: %s\n" % e)
        return 1
    if not fat_binaries:
        sys.stderr.write("fat_binary: %s holds no fat binary of device code\n" % path)
        return 1
    if command == "code":
        print(" ".join(code_list(fat_binaries)))
    elif command == "list":
        for fb in fat_binaries:
            for e in fb.entries:
                print("%d %s %s %d.%d %#x" % (fb.offset, KIND_NAMES[e.kind], code_name(e),
                                              e.version[0], e.version[1], e.flags))
    else:
        with tempfile.TemporaryDirectory() as scratch:
            gathered = os.path.join(scratch, "gathered.fatbin")
            write_gathered(path, fat_binaries, gathered)
            difference = cuobjdump_difference(cuobjdump, gathered, fat_binaries)
        if difference:
            sys.stderr.write("fat_binary: the fat binaries of %s: %s\n" % (path, difference))
            return 1
        print("fat_binary: %s: %d fat binaries, %d entries, listed alike by %s%s"
              % (path, len(fat_binaries), sum(len(fb.entries) for fb in fat_binaries), cuobjdump,
                 "; %d other occurrences of the magic number begin no fat binary of version 1"
                 % passed_over if passed_over else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
