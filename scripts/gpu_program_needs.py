#!/usr/bin/env python3
"""What a GPU program needs on the machine that runs it, read from the built
program and from the cuFFT it loads, and whether the README says so.

- The newest symbol versions the loader checks, of the program and of its
  cuFFT (readelf's version needs): glibc (GLIBC_), libstdc++ (GLIBCXX_,
  CXXABI_) and libgcc_s (GCC_).
- The cuFFT it loads: the soname it names and the folders it looks in (its
  RUNPATH), and the file found there on this machine.
- cuFFT's device code. cuFFT keeps most of it in fat binaries that it loads
  itself, in its data, beside those the runtime loads; scripts/fat_binary.py
  finds them all and reads their headers. With the toolkit's cuobjdump,
  which must list their entries as the headers say, the fat binaries are
  gathered into one file that it reads: the kernels cuFFT carries as native
  code and as PTX for each architecture, and by GPU the kernels that only
  the driver's compilation of PTX at their first use makes runnable there.
  Without one (cuobjdump "-"), the headers alone count fat binaries in
  place of kernels: by architecture those holding native code and PTX, and
  by GPU those holding PTX for it but no native code, which the driver
  compiles if cuFFT loads them. The NVVM IR (code for link-time
  optimisation at run time) is counted in fat binaries from the headers
  either way. The findings of a library are cached beside
  the build's findings, by the library's path, size and time.
- The oldest driver by GPU: that of NVIDIA's minor version compatibility for
  the toolkit's major version, or where the program's or cuFFT's kernels run
  from PTX, that of the newest PTX ISA among them (the driver of the CUDA
  version that brought it).

Writes the findings to <build dir>/gpu_program_needs.txt, a line
"<row>\t<text>" each, under a first line naming the README's column
("`corvane_cuda118`, x86-64"), prints them, and fails when the README's table
of needs has no such column, or says for a row what the program does not
need (with README "-" they are not compared).

  gpu_program_needs.py <build dir> <program> <cuobjdump or -> <README or ->
  gpu_program_needs.py --compare <findings file> <README>
  gpu_program_needs.py --cufft-code <library> <cuobjdump or ->
      prints the rows of a library's code for every GPU, uncached
"""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fat_binary  # noqa: E402  (scripts/fat_binary.py)

FINDINGS = "gpu_program_needs.txt"
CACHE = "cufft_code.json"
CACHE_FORMAT = 2  # cached findings of another format are read again

ROW_GLIBC = "glibc: newest symbol version"
ROW_CXX = "libstdc++ and libgcc_s: newest symbol versions"
ROW_CUFFT = "cuFFT, and where the program looks for it (RUNPATH)"
ROW_NATIVE = "cuFFT's native code: compute capability (how many)"
ROW_PTX = "cuFFT's PTX: compute capability (how many, PTX ISA)"
ROW_NVVM = "cuFFT's NVVM IR for link-time optimisation: compute capability (how many, IR version)"
ROW_JIT = "cuFFT's code that the driver compiles at its first use, by GPU"
ROW_DRIVER = "oldest driver, by GPU"

# Compute capabilities of discrete GPUs (major * 10 + minor), for the rows
# by GPU: those from the program's oldest code up are listed.
GPUS = [35, 37, 50, 52, 60, 61, 70, 75, 80, 86, 89, 90, 100, 103, 120, 121]
# The oldest Linux driver of each CUDA major version's minor version
# compatibility, and the driver of each CUDA version that brought a PTX ISA
# version (NVIDIA's release notes and PTX ISA release history): a driver
# compiles the PTX of its own CUDA version and older ones.
MINOR_VERSION_DRIVER = {11: "450.80.02", 12: "525.60.13", 13: "580.65.06"}
PTX_ISA_DRIVER = {"7.0": "450.51.05", "7.2": "460.27.03", "7.5": "495.29.05", "7.8": "520.61.05",
                  "9.0": "580.65.06"}


def fail(message):
    sys.stderr.write("gpu_program_needs: " + message + "\n")
    sys.exit(1)


def run(args, cwd=None):
    r = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, errors="replace")
    if r.returncode != 0:
        fail("%s failed (status %d): %s" % (" ".join(args), r.returncode, r.stderr.strip()))
    return r.stdout


def version_key(v):
    return tuple(int(x) for x in re.findall(r"\d+", v))


def cc_text(cc):
    return "%d.%d" % (cc // 10, cc % 10)


def thousands(n):
    return "{:,}".format(n)


# ---------------------------------------------------------------------------
# The ELF files: the host, the libraries needed, RUNPATH, symbol versions.

def elf_machine(path):
    m = re.search(r"Machine:\s*(.*)", run(["readelf", "-h", path]))
    machine = m.group(1).strip() if m else ""
    return {"AArch64": "aarch64"}.get(machine, "x86-64" if "X86-64" in machine else machine)


def elf_dynamic(path):
    text = run(["readelf", "-d", "-W", path])
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", text)
    m = re.search(r"\((?:RUNPATH|RPATH)\).*\[(.*)\]", text)
    return needed, (m.group(1).split(":") if m else [])


def newest_versions(path):
    """The newest version needed of each kind: GLIBC, GLIBCXX, CXXABI, GCC."""
    text = run(["readelf", "-V", "-W", path])
    needs = text.split(".gnu.version_r", 1)[1] if ".gnu.version_r" in text else ""
    newest = {}
    for name in re.findall(r"Name: ([A-Z]+_[0-9][0-9.]*)", needs):
        kind = name.split("_")[0]
        if kind not in newest or version_key(name) > version_key(newest[kind]):
            newest[kind] = name
    return newest


def symbols_of_version(path, version):
    text = run(["readelf", "--dyn-syms", "-W", path])
    return len(re.findall(r"@" + re.escape(version) + r"\b", text))


def found_library(soname, runpath, origin):
    for folder in runpath:
        candidate = os.path.join(folder.replace("$ORIGIN", origin), soname)
        if os.path.exists(candidate):
            return os.path.realpath(candidate)
    return None


# ---------------------------------------------------------------------------
# cuFFT's device code.

def runs_on(arch, variant, ptx, cc):
    """Whether code for arch (PTX or native) runs on a GPU of compute
    capability cc, by the driver's rules (src/platform/gpu_code.h): native
    code and the f variant within the major version from their minor up, an
    a variant on arch alone, PTX on arch and every newer GPU."""
    if variant == "a":
        return cc == arch
    if variant == "f" or not ptx:
        return cc // 10 == arch // 10 and cc % 10 >= arch % 10
    return cc >= arch


def library_fat_binaries(library):
    """(fat binaries of the file, how many occurrences of their magic number
    begin none), or fails."""
    try:
        fat_binaries, passed_over = fat_binary.read_fat_binaries(library)
    except (fat_binary.Refusal, OSError) as e:
        fail(str(e))
    if not fat_binaries:
        fail("%s holds no fat binary of device code" % library)
    return fat_binaries, passed_over


def fat_binaries_by_arch(fat_binaries, kind):
    """[[arch, variant, fat binaries holding code of that kind for it,
    [versions of that code]]], by architecture."""
    counts, versions = {}, {}
    for fb in fat_binaries:
        for e in fb.entries:
            if e.kind == kind:
                versions.setdefault((e.arch, e.variant), set()).add("%d.%d" % e.version)
        for key in {(e.arch, e.variant) for e in fb.entries if e.kind == kind}:
            counts[key] = counts.get(key, 0) + 1
    return [[a, v, counts[(a, v)], sorted(versions[(a, v)], key=version_key)]
            for a, v in sorted(counts)]


def code_from_headers(fat_binaries):
    """cuFFT's code counted in fat binaries, from their headers: by GPU, the
    fat binaries with no native code for it but PTX that runs on it, which
    the driver compiles when cuFFT loads them, and that PTX's ISA versions."""
    gpus = {}
    for cc in GPUS:
        jit, versions = 0, set()
        for fb in fat_binaries:
            if any(e.kind == fat_binary.KIND_ELF and runs_on(e.arch, e.variant, False, cc)
                   for e in fb.entries):
                continue
            ptx = [e for e in fb.entries
                   if e.kind == fat_binary.KIND_PTX and runs_on(e.arch, e.variant, True, cc)]
            if ptx:
                jit += 1
                versions.update("%d.%d" % e.version for e in ptx)
        gpus[str(cc)] = [jit, sorted(versions, key=version_key)]
    return {"unit": "fat binaries",
            "native": [c[:3] for c in fat_binaries_by_arch(fat_binaries, fat_binary.KIND_ELF)],
            "ptx": fat_binaries_by_arch(fat_binaries, fat_binary.KIND_PTX),
            "gpus": gpus}


def code_from_cuobjdump(gathered, cuobjdump):
    """cuFFT's code counted in kernels, read by cuobjdump from its fat
    binaries gathered into one file: the kernels of each architecture's
    native code and PTX, and by GPU the kernels with no native code for it
    but PTX that runs on it."""
    native, ptx, isa = {}, {}, {}
    scratch = os.path.dirname(gathered)
    arch = None
    for line in run([cuobjdump, "--dump-resource-usage", gathered]).splitlines():
        m = re.match(r"arch = sm_(\d+)([af]?)$", line.strip())
        if m:
            arch = (int(m.group(1)), m.group(2))
        m = re.match(r"\s*Function (\S+):$", line)
        if m and arch is not None:
            native.setdefault(arch, set()).add(m.group(1))
    run([cuobjdump, "-xptx", "all", gathered], cwd=scratch)
    for name in os.listdir(scratch):
        if not name.endswith(".ptx"):
            continue
        target, version = None, None
        with open(os.path.join(scratch, name), errors="replace") as f:
            for line in f:
                if line.startswith(".version"):
                    version = line.split()[1]
                elif line.startswith(".target"):
                    m = re.search(r"sm_(\d+)([af]?)", line)
                    target = (int(m.group(1)), m.group(2))
                elif ".entry" in line:
                    kernel = re.search(r"\.entry\s+([^\s(]+)", line)
                    if kernel and target is not None:
                        ptx.setdefault(target, set()).add(kernel.group(1))
                        isa.setdefault(target, set()).add(version)
    if not native and not ptx:
        fail("%s found no kernel in the device code gathered in %s" % (cuobjdump, gathered))
    gpus = {}
    for cc in GPUS:
        runs_natively = set().union(*[k for (a, v), k in native.items()
                                      if runs_on(a, v, False, cc)])
        compiled = {}
        for (a, v), kernels in ptx.items():
            if runs_on(a, v, True, cc):
                for k in kernels - runs_natively:
                    compiled.setdefault(k, set()).update(isa[(a, v)])
        versions = sorted(set().union(*compiled.values()), key=version_key) if compiled else []
        gpus[str(cc)] = [len(compiled), versions]
    return {"unit": "kernels",
            "native": [[a, v, len(native[(a, v)])] for a, v in sorted(native)],
            "ptx": [[a, v, len(ptx[(a, v)]), sorted(isa[(a, v)], key=version_key)]
                    for a, v in sorted(ptx)],
            "gpus": gpus}


def read_cufft_code(library, cuobjdump):
    """{"unit": "kernels" or "fat binaries", "native": [[arch, variant,
    count]], "ptx": [[arch, variant, count, [PTX ISA versions]]], "nvvm":
    the same for NVVM IR, "gpus": {cc: [count compiled by the driver, [PTX
    ISA versions of that code]]}, "read by": how}. With a cuobjdump it counts
    kernels, and the headers of cuFFT's fat binaries must be those it lists;
    without one ("-") the headers alone are read, which count fat binaries.
    The NVVM IR is counted in fat binaries, from their headers."""
    fat_binaries, passed_over = library_fat_binaries(library)
    if cuobjdump == "-":
        code = code_from_headers(fat_binaries)
        code["read by"] = ("scripts/fat_binary.py from the headers of its %s fat binaries (the "
                           "toolkit has no cuobjdump)" % thousands(len(fat_binaries)))
    else:
        with tempfile.TemporaryDirectory() as scratch:
            gathered = os.path.join(scratch, "cufft.fatbin")
            fat_binary.write_gathered(library, fat_binaries, gathered)
            difference = fat_binary.cuobjdump_difference(cuobjdump, gathered, fat_binaries)
            if difference:
                fail("the fat binaries of %s: %s" % (library, difference))
            code = code_from_cuobjdump(gathered, cuobjdump)
        code["read by"] = ("%s, from its %s fat binaries, whose headers it lists as "
                           "scripts/fat_binary.py reads them" % (cuobjdump,
                                                                 thousands(len(fat_binaries))))
    code["nvvm"] = fat_binaries_by_arch(fat_binaries, fat_binary.KIND_NVVM)
    if passed_over:
        code["read by"] += (" (%d other occurrences of their magic number begin no fat binary "
                            "of version 1)" % passed_over)
    return code


def cufft_code(library, cuobjdump, build):
    """read_cufft_code, cached in the build directory by the library's path,
    size and time and the cuobjdump that read it."""
    st = os.stat(library)
    key = "%d %s %d %d %s" % (CACHE_FORMAT, library, st.st_size, st.st_mtime_ns, cuobjdump)
    cache_path = os.path.join(build, CACHE)
    try:
        with open(cache_path) as f:
            cached = json.load(f)
        if cached.get("key") == key:
            return cached["code"]
    except (OSError, ValueError):
        pass
    code = read_cufft_code(library, cuobjdump)
    with open(cache_path + ".new", "w") as f:
        json.dump({"key": key, "code": code}, f)
    os.replace(cache_path + ".new", cache_path)
    return code


# ---------------------------------------------------------------------------
# The program's own code and the rows by GPU.

def program_code(build):
    """The program's own code, from gpu_architectures.txt: [(arch, variant,
    ptx)]."""
    with open(os.path.join(build, "gpu_architectures.txt")) as f:
        words = f.read().split()
    code = []
    for w in words:
        m = re.match(r"(sm|compute)_(\d+)([af]?)$", w)
        if not m:
            fail("%s/gpu_architectures.txt names '%s', not sm_XY or compute_XY" % (build, w))
        code.append((int(m.group(2)), m.group(3), m.group(1) == "compute"))
    return code


def program_ptx_isa(program, cuobjdump):
    """The PTX ISA versions of the program's own PTX: read by cuobjdump, or
    with "-" from the headers of its fat binaries."""
    versions = set()
    if cuobjdump == "-":
        for fb in library_fat_binaries(program)[0]:
            versions.update("%d.%d" % e.version for e in fb.entries
                            if e.kind == fat_binary.KIND_PTX)
        return versions
    with tempfile.TemporaryDirectory() as scratch:
        run([cuobjdump, "-xptx", "all", program], cwd=scratch)
        for name in os.listdir(scratch):
            with open(os.path.join(scratch, name), errors="replace") as f:
                for line in f:
                    if line.startswith(".version"):
                        versions.add(line.split()[1])
                        break
    return versions


def how_program_runs(cc, code):
    """"native", "ptx" or None: how the program's own kernels run on cc."""
    if any(runs_on(a, v, False, cc) for a, v, ptx in code if not ptx):
        return "native"
    if any(runs_on(a, v, True, cc) for a, v, ptx in code if ptx):
        return "ptx"
    return None


def counts_text(items, unit):
    """"7.5 (310 fat binaries), 8.0 (357)" from [[arch, variant, count]],
    with the versions of [[arch, variant, count, [versions]]] after the
    count: "8.6 (3,437 kernels, 7.5)"."""
    parts = []
    for n, item in enumerate(items):
        figure = thousands(item[2]) + (" " + unit if n == 0 else "")
        if len(item) > 3:
            figure += ", " + ", ".join(item[3])
        parts.append("%s (%s)" % (cc_text(item[0]) + item[1], figure))
    return ", ".join(parts) or "none"


def groups_text(values):
    """"3.5 to 8.0: x; 8.6, 8.9: y" from [(cc, value)], runs of one value."""
    runs = []
    for cc, value in values:
        if runs and runs[-1][1] == value:
            runs[-1][0].append(cc)
        else:
            runs.append(([cc], value))
    parts = []
    for ccs, value in runs:
        if value is None:
            continue
        if len(ccs) > 2:
            where = "%s to %s" % (cc_text(ccs[0]), cc_text(ccs[-1]))
        else:
            where = ", ".join(cc_text(c) for c in ccs)
        parts.append("%s: %s" % (where, value))
    return "; ".join(parts) if parts else "none"


def driver_for_isa(version):
    if version not in PTX_ISA_DRIVER:
        fail("no driver is known here for PTX ISA %s: add the driver of the CUDA version that "
             "brought it to PTX_ISA_DRIVER" % version)
    return PTX_ISA_DRIVER[version]


def newest_driver(drivers):
    return max(drivers, key=version_key)


def cufft_rows(code, gpus):
    """The rows of cuFFT's code (read_cufft_code's) for the GPUs gpus."""
    unit = code["unit"]
    compiled = [(cc, code["gpus"][str(cc)][0]) for cc in gpus]
    jit = [(cc, thousands(n) if n else None) for cc, n in compiled]
    # The unit follows the first figure: "8.6, 8.9: 3,437 kernels; 9.0: 121".
    jit_unit = unit if unit == "kernels" else unit + " at most"
    return {
        ROW_NATIVE: counts_text(code["native"], unit),
        ROW_PTX: counts_text(code["ptx"], unit),
        ROW_NVVM: counts_text(code["nvvm"], "fat binaries"),
        ROW_JIT: re.sub(r"^([^:]*: [\d,]+)", r"\1 " + jit_unit, groups_text(jit), count=1),
    }


# ---------------------------------------------------------------------------

def findings(build, program, cuobjdump):
    host = elf_machine(program)
    needed, runpath = elf_dynamic(program)
    sonames = [n for n in needed if re.match(r"libcufft\.so\.\d+$", n)]
    if len(sonames) != 1:
        fail("%s needs %s, not one cuFFT library" % (program, sonames or "no cuFFT"))
    soname = sonames[0]
    library = found_library(soname, runpath, os.path.dirname(program))
    if library is None:
        fail("%s looks for %s in %s, and none of them holds it here"
             % (program, soname, ":".join(runpath) or "no folder (no RUNPATH)"))
    mine, cufft = newest_versions(program), newest_versions(library)

    def versions(needs, kinds):
        return ", ".join("`%s`" % needs[k] for k in kinds if k in needs) or "none"

    rows = {
        ROW_GLIBC: "%s; cuFFT: %s" % (versions(mine, ["GLIBC"]), versions(cufft, ["GLIBC"])),
        ROW_CXX: "%s; cuFFT: %s" % (versions(mine, ["GLIBCXX", "CXXABI", "GCC"]),
                                    versions(cufft, ["GLIBCXX", "CXXABI", "GCC"])),
        ROW_CUFFT: "`%s` in %s" % (soname, ", ".join("`%s`" % d for d in runpath)),
    }
    note = "cuFFT: " + library
    if "GLIBC" in mine:
        note = "%d of the program's symbols need %s; %s" % (
            symbols_of_version(program, mine["GLIBC"]), mine["GLIBC"], note)

    own_code = program_code(build)
    m = re.search(r"corvane_cuda(\d+?)(\d)$", os.path.basename(program))
    toolkit_major = int(m.group(1)) if m else 0
    if toolkit_major not in MINOR_VERSION_DRIVER:
        fail("no oldest driver is known here for CUDA %d" % toolkit_major)
    gpus = [cc for cc in GPUS if how_program_runs(cc, own_code)]
    code = cufft_code(library, cuobjdump, build)
    program_isa = program_ptx_isa(program, cuobjdump) if any(p for _, _, p in own_code) else set()
    note += "; its code read by " + code["read by"]

    rows.update(cufft_rows(code, gpus))
    drivers = []
    for cc in gpus:
        versions = code["gpus"][str(cc)][1]
        needed_drivers = [MINOR_VERSION_DRIVER[toolkit_major]]
        needed_drivers += [driver_for_isa(v) for v in versions]
        if how_program_runs(cc, own_code) == "ptx":
            needed_drivers += [driver_for_isa(v) for v in program_isa]
        drivers.append((cc, newest_driver(needed_drivers)))
    rows[ROW_DRIVER] = groups_text(drivers)
    return host, rows, note


# ---------------------------------------------------------------------------
# The README's table of needs: a header row naming each program's column
# ("`corvane_cuda118`, x86-64"), a row per finding named in its first cell.

def table_cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def folders_resolved(text):
    """The text with each absolute path in backquotes resolved on this
    machine: the RUNPATH holds the toolkit's folder as the build found it,
    through a link (/usr/local/cuda/lib) or not (/usr/local/cuda-13.0/lib),
    and both name one folder."""
    return re.sub(r"`(/[^`]*)`", lambda m: "`%s`" % os.path.realpath(m.group(1)), text)


def compare_with_readme(column, rows, readme):
    with open(readme) as f:
        lines = f.read().splitlines()
    index = None
    cells_by_row = {}
    for i, line in enumerate(lines):
        if not line.startswith("|"):
            index = None
            continue
        cells = table_cells(line)
        if index is None and column in cells and i + 1 < len(lines) and lines[i + 1].startswith("|-"):
            index = cells.index(column)
            continue
        if index is not None and len(cells) > index:
            cells_by_row[cells[0]] = cells[index]
    if not cells_by_row:
        return ["%s has no table with the column '%s'" % (readme, column)]
    problems = []
    for row, text in rows.items():
        said = cells_by_row.get(row)
        if said is None:
            problems.append("%s's column '%s' has no row '%s' (the check finds: %s)"
                            % (readme, column, row, text))
        elif folders_resolved(said) != folders_resolved(text):
            problems.append("%s says for %s, '%s': %s\n  but the check finds: %s"
                            % (readme, column, row, said, text))
    return problems


def read_findings(path):
    with open(path) as f:
        lines = f.read().splitlines()
    rows = {}
    for line in lines[1:]:
        row, text = line.split("\t", 1)
        rows[row] = text
    return lines[0], rows


def main(argv):
    if len(argv) == 4 and argv[1] == "--cufft-code":
        code = read_cufft_code(argv[2], argv[3])
        print("gpu_program_needs: the code of %s, read by %s:" % (argv[2], code["read by"]))
        for row, text in cufft_rows(code, GPUS).items():
            print("  %s: %s" % (row, text))
        return 0
    if len(argv) == 4 and argv[1] == "--compare":
        column, rows = read_findings(argv[2])
        readme = argv[3]
    elif len(argv) == 5:
        build, program, cuobjdump, readme = argv[1:]
        host, rows, note = findings(build, os.path.realpath(program), cuobjdump)
        column = "`%s`, %s" % (os.path.basename(program), host)
        with open(os.path.join(build, FINDINGS), "w") as f:
            f.write(column + "\n" + "".join("%s\t%s\n" % kv for kv in rows.items()))
        print("gpu_program_needs: %s needs (%s):" % (column, note))
        for row, text in rows.items():
            print("  %s: %s" % (row, text))
        sys.stdout.flush()
        if readme == "-":
            print("gpu_program_needs: not compared with the README's table of needs "
                  "(CORVANE_NEEDS_IN_README=1 compares them)")
            return 0
    else:
        sys.stderr.write(__doc__.split("\n\n")[-1] + "\n")
        return 2
    problems = compare_with_readme(column, rows, readme)
    for p in problems:
        sys.stderr.write("gpu_program_needs: " + p + "\n")
    if not problems:
        print("gpu_program_needs: %s agrees with %s" % (os.path.basename(readme), column))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
