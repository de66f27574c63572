#!/usr/bin/env python3
"""The Debian packages as a developer gets them: lintian finds nothing to
warn of and no hardening to miss, every ELF file passes hardening-check,
they unpack into a scratch root where every link of their documents leads
to a file they ship, every operation has its manual page, pkg-config names
no system folder, and the service units (one collector, serve, and
instances that share a port) run the packaged collector (as an install
under another prefix runs its own); the examples (from the package) build
against it alone, through find_package(vextal) and through pkg-config, the C
one with the shared and with the static library, and run against the
packaged collector, to which their reports must get with every character
intact."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

EXPECTED = {"libvextal1", "libvextal-dev", "vextal-tools"}
# What each example reports, written in its source as UTF-8: the callsigns,
# and the comment of the first.
HEARD = {
    "c": (["K1ABC", "DL1XYZ", "JA1AAA"], "Gr\u00fc\u00dfe aus K\u00f6ln"),
    "cpp": (["DL2\u00c4\u00d6"], "Gr\u00fc\u00dfe aus K\u00f6ln \u2013 \u65e5\u672c\u8a9e"),
}


def run(*command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)}\n{done.stdout}{done.stderr}")
    return done.stdout


def lintian(packages):
    """What lintian says of the packages beyond information, and any of its
    notes on hardening: errors and warnings (E: and W:), and hardening-*
    tags of any level; none when they are as Debian wants."""
    done = subprocess.run(["lintian", "--display-info", "--fail-on", "error,warning", *packages], capture_output=True,
                          text=True, timeout=300)
    said = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:") or " hardening-" in line]
    if done.returncode != 0 and not said:
        said = [f"lintian ended with status {done.returncode}: {done.stderr.strip()}"]
    return said


def elf_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                with open(path, "rb") as data:
                    if data.read(4) == b"\x7fELF":
                        yield path


def toolchain_marks_cet():
    """Whether a program linked here can carry the control-flow protection
    mark: the linker gives it only when every object has it, the C
    library's start files among them."""
    start = run("gcc", "-print-file-name=Scrt1.o").strip()
    return "IBT, SHSTK" in run("readelf", "-n", start)


def hardening(root):
    """hardening-check on every ELF file of the packages: the problems, and a
    line a file of what it found. Control-flow protection is required where
    the toolchain can mark programs with it; elsewhere the code must carry
    its instructions (endbr64 at the functions' entries) all the same."""
    problems = []
    mark = toolchain_marks_cet()
    for path in sorted(elf_files(root)):
        done = subprocess.run(["hardening-check", *([] if mark else ["--nocfprotection"]), path],
                              capture_output=True, text=True, timeout=60)
        found = {line.split(":", 1)[0].strip(): line.split(":", 1)[1].strip()
                 for line in done.stdout.splitlines()[1:] if ":" in line}
        name = os.path.relpath(path, root)
        print(f"hardening-check {name}: " + "; ".join(f"{k}: {v}" for k, v in found.items()))
        if done.returncode != 0:
            problems.append(f"hardening-check {name}: {done.stdout.strip()}")
        if not mark:
            entries = run("objdump", "-d", path).count("endbr64")
            print(f"  {name}: {entries} endbr64 (this toolchain's start files carry no control-flow mark)")
            if entries == 0:
                problems.append(f"{name}: no control-flow protection in its code")
    return problems


def pkg_config_problems(libdir):
    """pkg-config of the installed file must print no folder of the system's:
    the compiler finds those itself."""
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
    env.pop("PKG_CONFIG_SYSROOT_DIR", None)
    printed = run("pkg-config", "--cflags", "--libs", "vextal", env=env).split()
    print("pkg-config --cflags --libs vextal:", " ".join(printed))
    return [] if printed == ["-lvextal"] else [f"pkg-config prints {printed}"]


def manual_problems(root):
    """Every operation the header declares has its page in section 3, which
    man renders without a warning."""
    with open(os.path.join(root, "usr/include/vextal.h"), encoding="utf-8") as text:
        operations = sorted(set(re.findall(r"^VEXTAL_API [^(]*?\b(Vextal\w+)\(", text.read(), re.MULTILINE)))
    manuals, problems = os.path.join(root, "usr/share/man"), []
    for name in ["vextal", *operations]:
        done = subprocess.run(["man", "--warnings", "-M", manuals, "3", name], capture_output=True, text=True,
                              env=dict(os.environ, MANWIDTH="200", MAN_DISABLE_SECCOMP="1"), timeout=60)
        if done.returncode != 0 or done.stderr.strip() or name not in done.stdout.replace("\u2010", "-"):
            problems.append(f"man 3 {name}: status {done.returncode} {done.stderr.strip()!r}")
    print(f"manual pages: {len(operations) + 1} in section 3, {len(problems)} problems")
    return problems


def static_problems(libdir):
    """The static library defines the operations and no other name a
    program could meet."""
    archive = os.path.join(libdir, "libvextal.a")
    if not os.path.isfile(archive):
        return ["libvextal-dev has no libvextal.a"]
    defined = [line.split()[-1] for line in run("nm", "-g", "--defined-only", archive).splitlines()
               if len(line.split()) == 3]
    others = [name for name in defined if not name.startswith("Vextal")]
    print(f"libvextal.a: defines {len(defined)} global names, {len(others)} beside the operations")
    return [f"libvextal.a defines {others[:10]}"] if others else []


UNITS = ("vextal-collector.service", "vextal-collector@.service", "vextal-collector-serve.service")


def unit_command(unit):
    """The command line of a systemd unit's ExecStart, in words."""
    with open(unit, encoding="utf-8") as text:
        return re.search(r"^ExecStart=(.+)$", text.read(), re.MULTILINE).group(1).split()


def unit_program(unit):
    """The program that a systemd unit's ExecStart runs."""
    return unit_command(unit)[0]


def unit_problems(root, name):
    """What is wrong with a unit the packages install: missing, running a
    program they do not hold, or, for the template, instances that cannot
    share their port or have no options of their own."""
    unit = os.path.join(root, "usr/lib/systemd/system", name)
    if not os.path.isfile(unit):
        return [f"vextal-tools has no systemd unit {name}"]
    problems = []
    if not os.path.isfile(root + unit_program(unit)):
        problems.append(f"{name} runs {unit_program(unit)}, which the package does not hold")
    with open(unit, encoding="utf-8") as text:
        families = re.search(r"^RestrictAddressFamilies=(.*)$", text.read(), re.MULTILINE)
    # PostgreSQL on the same host is reached by its local socket.
    if families and "AF_UNIX" not in families.group(1).split():
        problems.append(f"{name} allows no local socket: RestrictAddressFamilies={families.group(1)}")
    if "serve" in name and unit_command(unit)[1:2] != ["serve"]:
        problems.append(f"{name} does not run serve: {unit_command(unit)}")
    if name.endswith("@.service"):
        with open(unit, encoding="utf-8") as text:
            settings = text.read()
        if "--reuse-port" not in unit_command(unit) or "$VEXTAL_COLLECTOR_OPTIONS" not in unit_command(unit):
            problems.append(f"{name}: instances without --reuse-port or their options: {unit_command(unit)}")
        for line in ("EnvironmentFile=-/etc/vextal-collector/%i.conf", "User=vextal-collector"):
            if not re.search(f"^{re.escape(line)}$", settings, re.MULTILINE):
                problems.append(f"{name} lacks {line}")
    return problems


def units_verified(root, folder):
    """What systemd-analyze says of the units (an instance of the template),
    each running the program of the scratch root; nothing when they are
    sound, or None when there is no systemd-analyze here."""
    if not shutil.which("systemd-analyze"):
        return None
    checked = os.path.join(folder, "units")
    os.makedirs(checked)
    paths = []
    for name in UNITS:
        with open(os.path.join(root, "usr/lib/systemd/system", name), encoding="utf-8") as text:
            unit = text.read().replace("ExecStart=/usr/", f"ExecStart={root}/usr/")
        path = os.path.join(checked, name.replace("@.", "@1."))
        with open(path, "w", encoding="utf-8") as out:
            out.write(unit)
        paths.append(path)
    # It warns of keys it does not know, yet ends with status 0: any word is a problem.
    done = subprocess.run(["systemd-analyze", "verify", *paths], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
    return [line for line in (done.stdout + done.stderr).splitlines() if line.strip()] + (
        [f"systemd-analyze verify ended with status {done.returncode}"] if done.returncode else [])


def unit_follows_prefix(build, folder):
    """The problems of the unit that `cmake --install` with another prefix
    puts in place: it must run the program where that install put it."""
    prefix, staging = "/opt/vextal", os.path.join(folder, "staging")
    run("cmake", "--install", build, "--prefix", prefix, "--component", "tools", env=dict(os.environ, DESTDIR=staging))
    problems = []
    for name in UNITS:
        program = unit_program(os.path.join(staging, prefix.lstrip("/"), "lib/systemd/system", name))
        if program != prefix + "/bin/vextal-collector" or not os.path.isfile(staging + program):
            problems.append(f"installed under {prefix}, {name} runs {program}")
    return problems


def examples(root, libdir, folder):
    """The examples as the package ships them, built against the scratch
    root alone (the library and the headers from it: PKG_CONFIG_SYSROOT_DIR
    puts it in place of /usr for pkg-config) and run against its collector."""
    examples = os.path.join(folder, "examples")
    shutil.copytree(os.path.join(root, "usr/share/doc/libvextal-dev/examples"), examples)
    env = dict(os.environ, LD_LIBRARY_PATH=libdir, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"),
               PKG_CONFIG_SYSROOT_DIR=root)
    programs = []
    for language, static in (("c", False), ("c", True), ("cpp", False)):
        source = os.path.join(examples, language)
        build = os.path.join(folder, f"build-{language}{'-static' if static else ''}")
        kind = ", static" if static else ""
        run("cmake", "-S", source, "-B", build, f"-DCMAKE_PREFIX_PATH={os.path.join(root, 'usr')}",
            "-DCMAKE_BUILD_TYPE=Release", *(["-DREPORT_STATIC=ON"] if static else []), env=env)
        run("cmake", "--build", build, env=env)
        programs.append((language, static, f"{language}, find_package{kind}", os.path.join(build, "report")))
        target = "report-static" if static else "report"
        run("make", "-C", source, target, env=env)
        programs.append((language, static, f"{language}, pkg-config{kind}", os.path.join(source, target)))
    problems = []
    for language, static, label, program in programs:
        linked = run("ldd", program, env=env)
        if static == ("libvextal" in linked) or (not static and libdir not in linked):
            problems.append(f"{label}: the library is not the one it should be: {linked}")
        heard, comment = HEARD[language]
        collector = harness.Collector(os.path.join(root, "usr/bin/vextal-collector"), "--count", str(len(heard)))
        out = run(program, "127.0.0.1", str(collector.port), env=env)
        collector.finish()
        reports = collector.reports()
        got = [report["callsign"] for report in reports]
        closing = out.strip().splitlines()[-1]
        print(f"{label}: {closing}; the collector got {', '.join(got)}")
        if got != heard:
            problems.append(f"{label}: the collector got {got}")
        if [report["info"].get("comment") for report in reports[:1]] != [comment]:
            problems.append(f"{label}: the comment did not arrive intact: {reports[:1]}")
        if f": {len(heard)} confirmed: " not in closing:
            problems.append(f"{label}: {closing}")
    return problems


class Packages(unittest.TestCase):
    """The packages, unpacked into a scratch root."""

    @classmethod
    def setUpClass(cls):
        cls.packages = sorted(glob.glob(os.path.join(OPTIONS.packages, "*.deb")))
        cls.names = {run("dpkg-deb", "-f", deb, "Package").strip(): deb for deb in cls.packages}
        if set(cls.names) != EXPECTED:
            raise AssertionError(f"packages {sorted(cls.names)}, not {sorted(EXPECTED)}")
        cls.folder = tempfile.mkdtemp()
        cls.root = os.path.join(cls.folder, "root")
        for deb in cls.names.values():
            run("dpkg-deb", "-x", deb, cls.root)
        print("packages:", ", ".join(f"{name} ({run('dpkg-deb', '-f', deb, 'Depends').strip()})"
                                     for name, deb in sorted(cls.names.items())))
        library = glob.glob(os.path.join(cls.root, "usr/lib/**/libvextal.so.1"), recursive=True)
        if len(library) != 1:
            shutil.rmtree(cls.folder)
            raise AssertionError(f"libvextal.so.1 found at {library}")
        cls.library, cls.libdir = library[0], os.path.dirname(library[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_lintian_finds_nothing_to_warn_of(self):
        problems = lintian(self.packages)
        print(f"lintian: {len(problems)} errors, warnings and notes on hardening")
        self.assertEqual(problems, [])

    def test_each_package_has_its_copyright(self):
        for name in self.names:
            self.assertTrue(os.path.isfile(os.path.join(self.root, "usr/share/doc", name, "copyright")),
                            f"{name} has no copyright file")

    def test_the_library_exports_its_operations_alone(self):
        exports = run(sys.executable, os.path.join(os.path.dirname(__file__), "exports.py"), self.library, "--header",
                      os.path.join(self.root, "usr/include/vextal.h"))
        print(exports.strip())

    def test_the_units_run_the_packaged_collector(self):
        problems = [problem for name in UNITS for problem in unit_problems(self.root, name)]
        # The folder the instances' options go in, made by the package.
        if not os.path.isdir(os.path.join(self.root, "etc/vextal-collector")):
            problems.append("vextal-tools makes no /etc/vextal-collector")
        if not problems:
            verified = units_verified(self.root, self.folder)
            print("units:", "not verified (no systemd-analyze)" if verified is None else
                  f"systemd-analyze verify: {len(verified)} problems")
            problems += verified or []
        self.assertEqual(problems, [])

    def test_every_link_of_the_documents_leads_to_a_file_they_ship(self):
        self.assertEqual(harness.broken_links(self.root, "usr/share/doc"), [])

    def test_an_install_under_another_prefix_has_units_that_run_its_collector(self):
        if not OPTIONS.build:
            self.skipTest("no --build")
        self.assertEqual(unit_follows_prefix(OPTIONS.build, self.folder), [])

    def test_every_elf_file_passes_hardening_check(self):
        self.assertEqual(hardening(self.root), [])

    def test_pkg_config_names_no_system_folder(self):
        self.assertEqual(pkg_config_problems(self.libdir), [])

    def test_every_operation_has_its_manual_page(self):
        self.assertEqual(manual_problems(self.root), [])

    def test_the_static_library_defines_the_operations_alone(self):
        self.assertEqual(static_problems(self.libdir), [])

    def test_the_examples_build_against_the_packages_alone_and_report_intact(self):
        self.assertEqual(examples(self.root, self.libdir, self.folder), [])


def options(parser):
    parser.add_argument("--packages", required=True, help="folder of the .deb files")
    parser.add_argument("--build", help="the build the packages were made of, installed once more under another prefix")


if __name__ == "__main__":
    OPTIONS, run_cases = harness.run_tests(__doc__, options=options)
    run_cases()
