#!/usr/bin/env python3
"""The shared library exports the operations its header declares and nothing
else: the dynamic symbols of libvextal.so (nm), or the export table of
Vextal.dll (objdump), where the DLL must also carry its version resource and
no symbol table."""
import argparse
import os
import re
import subprocess
import sys

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "library", "vextal.h")


def declared(header):
    """The operations that a header declares."""
    with open(header, encoding="utf-8") as text:
        return set(re.findall(r"^VEXTAL_API [^(]*?\b(Vextal\w+)\(", text.read(), re.MULTILINE))


def elf_exports(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def dll_exports(path, objdump):
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    table = out[out.index("[Ordinal/Name Pointer] Table"):].splitlines()[1:]
    names = set()
    for line in table:
        match = re.match(r"\s+\[\s*\d+\]\s+(\S+)$", line)
        if not match:
            break
        names.add(match.group(1))
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library")
    parser.add_argument("--objdump", help="objdump for the DLL's machine; the library is then a DLL")
    parser.add_argument("--release", action="store_true", help="a release DLL: stripped")
    parser.add_argument("--header", default=HEADER, help="the vextal.h that goes with the library")
    options = parser.parse_args()
    problems = []
    operations = declared(options.header)
    if len(operations) < 6:
        problems.append(f"{options.header} declares {sorted(operations)}")
    if options.objdump:
        names = dll_exports(options.library, options.objdump)
        with open(options.library, "rb") as dll:
            image = dll.read()
        for text in ("VS_VERSION_INFO", "ProductName", "FileVersion"):
            if text.encode("utf-16-le") not in image:
                problems.append(f"no {text} in a version resource")
        symbols = subprocess.run([options.objdump, "-t", options.library], capture_output=True, text=True).stdout
        if options.release and "no symbols" not in symbols:
            problems.append("the DLL is not stripped")
    else:
        names = elf_exports(options.library)
    if names != operations:
        problems.append(f"exports {sorted(names - operations)} beyond the header's, lacks {sorted(operations - names)}")
    print(f"{options.library}: exports {', '.join(sorted(names))}")
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
