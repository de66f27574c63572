#!/usr/bin/env python3
"""The Debian packages as a developer gets them: lintian finds nothing to
warn of, they unpack into a scratch root where every link of their documents
leads to a file they ship and the service units (one collector, serve, and
instances that share a port) run the packaged collector (as an install
under another prefix runs its own), the examples (from the package) build against it
alone, once through find_package(vextal) and once through pkg-config, and
run against the packaged collector, to which their reports must get."""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

import harness

EXPECTED = {"libvextal1", "libvextal-dev", "vextal-tools"}
# The first report's comment, written in the example's source as UTF-8.
COMMENT = "Gr\u00fc\u00dfe aus K\u00f6ln"
HEARD = ["K1ABC", "DL1XYZ", "JA1AAA"]


def run(*command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    if done.returncode != 0:
        sys.exit(f"FAIL: {' '.join(command)}\n{done.stdout}{done.stderr}")
    return done.stdout


LINK = re.compile(r"\]\(([^)#:]+)(?:#[^)]*)?\)")


def lintian(packages):
    """What lintian says of the packages beyond information: its lines of
    errors and warnings (E: and W:), none when they are as Debian wants."""
    done = subprocess.run(["lintian", "--fail-on", "error,warning", *packages], capture_output=True, text=True,
                          timeout=300)
    said = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:")]
    if done.returncode != 0 and not said:
        said = [f"lintian ended with status {done.returncode}: {done.stderr.strip()}"]
    return said


def broken_links(root):
    """The relative links of the installed Markdown documents that lead to
    no installed file."""
    broken = []
    for document in glob.glob(os.path.join(root, "usr/share/doc/**/*.md"), recursive=True):
        with open(document, encoding="utf-8") as text:
            for target in LINK.findall(text.read()):
                if not os.path.exists(os.path.join(os.path.dirname(document), target)):
                    broken.append(f"{os.path.relpath(document, root)} links to {target}")
    return broken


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packages", required=True, help="folder of the .deb files")
    parser.add_argument("--build", help="the build the packages were made of, installed once more under another prefix")
    options = parser.parse_args()
    packages = sorted(glob.glob(os.path.join(options.packages, "*.deb")))
    names = {run("dpkg-deb", "-f", deb, "Package").strip(): deb for deb in packages}
    if set(names) != EXPECTED:
        sys.exit(f"FAIL: packages {sorted(names)}, not {sorted(EXPECTED)}")
    problems = lintian(packages)
    print(f"lintian: {len(problems)} errors and warnings")
    with tempfile.TemporaryDirectory() as folder:
        root = os.path.join(folder, "root")
        for name, deb in names.items():
            run("dpkg-deb", "-x", deb, root)
            if not os.path.isfile(os.path.join(root, "usr/share/doc", name, "copyright")):
                problems.append(f"{name} has no copyright file")
        print("packages:", ", ".join(f"{name} ({run('dpkg-deb', '-f', deb, 'Depends').strip()})"
                                     for name, deb in sorted(names.items())))
        library = glob.glob(os.path.join(root, "usr/lib/**/libvextal.so.1"), recursive=True)
        if len(library) != 1:
            sys.exit(f"FAIL: libvextal.so.1 found at {library}")
        libdir = os.path.dirname(library[0])
        exports = run(sys.executable, os.path.join(os.path.dirname(__file__), "exports.py"), library[0])
        print(exports.strip())
        for name in UNITS:
            problems += unit_problems(root, name)
        # The folder the instances' options go in, made by the package.
        if not os.path.isdir(os.path.join(root, "etc/vextal-collector")):
            problems.append("vextal-tools makes no /etc/vextal-collector")
        if not problems:
            verified = units_verified(root, folder)
            print("units:", "not verified (no systemd-analyze)" if verified is None else
                  f"systemd-analyze verify: {len(verified)} problems")
            problems += verified or []
        problems += broken_links(root)
        if options.build:
            problems += unit_follows_prefix(options.build, folder)

        # Nothing of this tree: the examples as the package ships them, the
        # library and header from the root, the collector too.
        examples = os.path.join(folder, "examples")
        shutil.copytree(os.path.join(root, "usr/share/doc/libvextal-dev/examples"), examples)
        env = dict(os.environ, LD_LIBRARY_PATH=libdir, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
        env.pop("PKG_CONFIG_SYSROOT_DIR", None)
        programs = []
        for language in ("c", "cpp"):
            source = os.path.join(examples, language)
            build = os.path.join(folder, f"build-{language}")
            run("cmake", "-S", source, "-B", build, f"-DCMAKE_PREFIX_PATH={os.path.join(root, 'usr')}",
                "-DCMAKE_BUILD_TYPE=Release", env=env)
            run("cmake", "--build", build, env=env)
            programs.append((f"{language}, find_package", os.path.join(build, "report")))
            run("make", "-C", source, "report", env=env)
            programs.append((f"{language}, pkg-config", os.path.join(source, "report")))
        for label, program in programs:
            linked = run("ldd", program, env=env)
            if libdir not in linked:
                problems.append(f"{label}: libvextal.so.1 not from the package: {linked}")
            collector = subprocess.Popen([os.path.join(root, "usr/bin/vextal-collector"), "--listen", "127.0.0.1:0",
                                          "--count", str(len(HEARD))], env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
            port = re.search(r":(\d+)$", collector.stderr.readline().strip()).group(1)
            out = run(program, "127.0.0.1", port, env=env)
            received, _ = collector.communicate(timeout=20)
            got = [line.split()[4] for line in received.splitlines()]
            closing = out.strip().splitlines()[-1]
            print(f"{label}: {closing}; the collector got {', '.join(got)}")
            if got != HEARD:
                problems.append(f"{label}: the collector got {got}")
            if f'comment="{COMMENT}"' not in received:
                problems.append(f"{label}: the comment did not arrive intact: {received}")
            if not f": {len(HEARD)} confirmed: " in closing:
                problems.append(f"{label}: {closing}")
    return harness.report(problems)


if __name__ == "__main__":
    sys.exit(main())
