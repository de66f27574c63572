#!/usr/bin/env python3
"""The shared library exports the operations its header declares and nothing
else: the dynamic symbols of libvextal.so (nm), or the export table of
Vextal.dll (objdump), where the DLL must also carry its version resource and
no symbol table."""
import os
import re
import subprocess
import unittest

import harness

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


class Exports(unittest.TestCase):
    def test_the_library_exports_what_its_header_declares_and_nothing_else(self):
        operations = declared(OPTIONS.header)
        self.assertGreaterEqual(len(operations), 6, f"{OPTIONS.header} declares {sorted(operations)}")
        names = dll_exports(OPTIONS.library, OPTIONS.objdump) if OPTIONS.objdump else elf_exports(OPTIONS.library)
        print(f"{OPTIONS.library}: exports {', '.join(sorted(names))}")
        self.assertEqual(names, operations, f"exports {sorted(names - operations)} beyond the header's, "
                                            f"lacks {sorted(operations - names)}")

    def test_a_dll_carries_its_version_and_a_release_one_no_symbols(self):
        if not OPTIONS.objdump:
            self.skipTest("not a DLL")
        with open(OPTIONS.library, "rb") as dll:
            image = dll.read()
        for text in ("VS_VERSION_INFO", "ProductName", "FileVersion"):
            self.assertIn(text.encode("utf-16-le"), image, f"no {text} in a version resource")
        symbols = subprocess.run([OPTIONS.objdump, "-t", OPTIONS.library], capture_output=True, text=True).stdout
        if OPTIONS.release:
            self.assertIn("no symbols", symbols, "the DLL is not stripped")


def options(parser):
    parser.add_argument("library")
    parser.add_argument("--objdump", help="objdump for the DLL's machine; the library is then a DLL")
    parser.add_argument("--release", action="store_true", help="a release DLL: stripped")
    parser.add_argument("--header", default=HEADER, help="the vextal.h that goes with the library")


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, options=options)
    run_cases()
