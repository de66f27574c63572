#!/usr/bin/env python3
"""The Windows zip as a developer gets it: what it holds, its DLL's exports,
its programs' ASLR, DEP and stack protector, its guides' links, its
pkg-config file and CMake package found where it was unpacked, and the
examples it carries built by mingw against its contents alone (the C one
with the import library, the C++ one through pkg-config and through
find_package), run under wine against a native collector, to which their
reports must get with every character intact."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import harness

DOCUMENTS = {f"doc/{name}.md" for name in ("library", "protocol", "reliability", "collector", "scaling")}
EXAMPLES = {f"doc/examples/{language}/{name}" for language, source in (("c", "report.c"), ("cpp", "report.cpp"))
            for name in (source, "CMakeLists.txt", "Makefile")}
EXPECTED = {"Vextal.dll", "Vextal.def", "libVextal.dll.a", "vextal.h", "vextal.hpp", "vextaltest.exe", "LICENSE",
            "vextal.pc", "cmake/vextalConfig.cmake", "cmake/vextalConfigVersion.cmake", "cmake/vextalTargets.cmake",
            "cmake/vextalTargets-release.cmake"} | DOCUMENTS | EXAMPLES
# What each example reports, written in its source as UTF-8: the callsigns,
# and the comment of the first.
HEARD = {
    "c": (["K1ABC", "DL1XYZ", "JA1AAA"], "Gr\u00fc\u00dfe aus K\u00f6ln"),
    "cpp": (["DL2\u00c4\u00d6"], "Gr\u00fc\u00dfe aus K\u00f6ln \u2013 \u65e5\u672c\u8a9e"),
}
# The PE header's DllCharacteristics: ASLR and DEP.
DYNAMIC_BASE, NX_COMPAT = 0x40, 0x100
# Linked in with the stack protector's runtime, which says this when it finds a smashed stack.
SMASHED = b"stack smashing detected"


def run(*command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)}\n{done.stdout}{done.stderr}")
    return done.stdout


def hardening(path, objdump):
    """What a Windows program lacks of ASLR, DEP and the stack protector, and
    any DLL beyond Windows' own that it needs."""
    headers = run(objdump, "-p", path)
    characteristics = int(re.search(r"^DllCharacteristics\s+([0-9a-fA-F]+)", headers, re.MULTILINE).group(1), 16)
    needs = re.findall(r"DLL Name: (\S+)", headers)
    with open(path, "rb") as image:
        protected = SMASHED in image.read()
    print(f"{os.path.basename(path)}: DllCharacteristics 0x{characteristics:04x}, stack protector "
          f"{'linked in' if protected else 'missing'}, needs {', '.join(needs)}")
    problems = [f"{os.path.basename(path)} lacks {name}" for bit, name in ((DYNAMIC_BASE, "ASLR (--dynamicbase)"),
                                                                           (NX_COMPAT, "DEP (--nxcompat)"))
                if not characteristics & bit]
    if not protected:
        problems.append(f"{os.path.basename(path)} has no stack protector")
    own = {"Vextal.dll", "KERNEL32.dll", "msvcrt.dll", "ADVAPI32.dll", "WS2_32.dll"}
    problems += [f"{os.path.basename(path)} needs {name}" for name in needs if name not in own]
    return problems


def build_examples(top, folder, options):
    """The examples of the zip built by mingw against the zip alone; the
    programs, each with the folder it runs in and its label."""
    examples = os.path.join(top, "doc", "examples")
    # mingw links its C++ runtime as DLLs unless told otherwise.
    runtime = ["-static-libgcc", "-static-libstdc++"]
    programs = []
    c_program = os.path.join(top, "report-c.exe")
    run(options.compiler, "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror", "-I", top,
        os.path.join(examples, "c", "report.c"), os.path.join(top, "libVextal.dll.a"), "-o", c_program)
    programs.append(("c", "C, import library", c_program))

    env = dict(os.environ, PKG_CONFIG_PATH=top)
    env.pop("PKG_CONFIG_SYSROOT_DIR", None)
    flags = run("pkg-config", "--cflags", "--libs", "vextal", env=env).split()
    print("pkg-config --cflags --libs vextal:", " ".join(flags))
    cpp_program = os.path.join(top, "report-cpp.exe")
    run(options.cxx_compiler, "-std=c++17", "-Wall", "-Wextra", "-pedantic", "-Werror",
        os.path.join(examples, "cpp", "report.cpp"), *flags, *runtime, "-o", cpp_program)
    programs.append(("cpp", "C++, pkg-config", cpp_program))

    toolchain = os.path.join(folder, "mingw.cmake")
    with open(toolchain, "w", encoding="utf-8") as out:
        out.write(f"set(CMAKE_SYSTEM_NAME Windows)\nset(CMAKE_CXX_COMPILER {options.cxx_compiler})\n"
                  f"set(CMAKE_EXE_LINKER_FLAGS_INIT \"{' '.join(runtime)}\")\n")
    build = os.path.join(folder, "build-cpp")
    run("cmake", "-S", os.path.join(examples, "cpp"), "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
        f"-Dvextal_DIR={os.path.join(top, 'cmake')}", "-DCMAKE_BUILD_TYPE=Release")
    run("cmake", "--build", build)
    found = os.path.join(top, "report-cpp-cmake.exe")
    shutil.copy(os.path.join(build, "report.exe"), found)  # beside Vextal.dll, where Windows looks first
    programs.append(("cpp", "C++, find_package", found))
    return programs


class Zip(unittest.TestCase):
    """The zip, unpacked into a scratch folder."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        with zipfile.ZipFile(OPTIONS.zip) as archive:
            cls.tops = {name.split("/")[0] for name in archive.namelist()}
            cls.names = {name.split("/", 1)[1] for name in archive.namelist() if not name.endswith("/")}
            archive.extractall(cls.folder)
        print("zip:", ", ".join(sorted(cls.names)))
        cls.top = os.path.join(cls.folder, sorted(cls.tops)[0])
        cls.env = dict(os.environ, **harness.WINE_ENV)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_it_holds_one_folder_of_what_it_should(self):
        self.assertTrue(len(self.tops) == 1 and self.names == EXPECTED,
                        f"the zip holds {sorted(self.tops)}: beyond {sorted(self.names - EXPECTED)}, "
                        f"lacking {sorted(EXPECTED - self.names)}")

    def test_the_dll_exports_its_operations_alone(self):
        exports = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "exports.py"),
                                  os.path.join(self.top, "Vextal.dll"), "--objdump", OPTIONS.objdump, "--release",
                                  "--header", os.path.join(self.top, "vextal.h")], capture_output=True, text=True)
        print(exports.stdout.strip())
        self.assertEqual(exports.returncode, 0, f"the DLL's exports: {exports.stderr}")

    def test_its_programs_have_aslr_dep_and_the_stack_protector(self):
        self.assertEqual([problem for program in ("Vextal.dll", "vextaltest.exe")
                          for problem in hardening(os.path.join(self.top, program), OPTIONS.objdump)], [])

    def test_every_link_of_its_guides_leads_to_a_file_it_holds(self):
        self.assertEqual(harness.broken_links(self.top, "doc"), [])

    def test_the_examples_build_against_it_alone_and_report_intact_under_wine(self):
        problems = []
        for language, label, program in build_examples(self.top, self.folder, OPTIONS):
            heard, comment = HEARD[language]
            collector = harness.Collector(OPTIONS.collector, "--count", str(len(heard)))
            self.addCleanup(collector.kill)
            done = subprocess.run(["wine", program, "127.0.0.1", str(collector.port)], capture_output=True, text=True,
                                  env=self.env, timeout=60, cwd=self.top)
            collector.finish()
            reports = collector.reports()
            got = [report["callsign"] for report in reports]
            out = done.stdout.replace("\r\n", "\n").strip().splitlines()
            closing = out[-1] if out else ""
            print(f"{label}, under wine: {closing}; the collector got {', '.join(got)}")
            if [report["info"].get("comment") for report in reports[:1]] != [comment]:
                problems.append(f"{label}: the comment did not arrive intact: {reports[:1]}")
            if done.returncode != 0 or got != heard or f": {len(heard)} confirmed: " not in closing:
                problems.append(f"{label}: status {done.returncode}, {done.stdout!r}, got {got}")
        self.assertEqual(problems, [])

    def test_its_tool_runs_under_wine(self):
        usage = subprocess.run(["wine", os.path.join(self.top, "vextaltest.exe")], capture_output=True, text=True,
                               env=self.env, timeout=60)
        self.assertTrue(usage.stdout.startswith("Usage: vextaltest"),
                        f"vextaltest.exe from the zip: {usage.stdout[:200]!r}")


def options(parser):
    parser.add_argument("--zip", required=True)
    parser.add_argument("--compiler", default="i686-w64-mingw32-gcc")
    parser.add_argument("--cxx-compiler", default="i686-w64-mingw32-g++")
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")


if __name__ == "__main__":
    # --collector: vextal-collector of the native build
    OPTIONS, run_cases = harness.run_tests(__doc__, "collector", options=options)
    run_cases()
