#!/usr/bin/env python3
"""Runs the driver's black-box cases against the recording stand-in.

A case file holds one or more cases, each begun by a line "=== name". A case
is made of sections, each begun by a line "[section]":

  [args]          the command line after the program's name, split as a POSIX
                  shell splits it; inside single quotes \\xHH, \\t, \\r, \\n
                  and \\0 stand for those bytes
  [file NAME]     an option file written into the case's folder (the name
                  takes escapes as in args), one line a
                  line, each ended by LF; escapes as in args. "[file NAME noeol]"
                  leaves the last line without its line end; "utf-16le" or
                  "utf-16be" after the name writes the text (UTF-8 bytes, where
                  an encoded surrogate stands for itself) in that encoding
                  after its byte-order mark
  [dir NAME]      a folder made in the case's folder
  [script]        the stand-in's scripted answers (see tests/recorder)
  [stdout]        the expected standard output, escapes as in args;
                  "[stdout win32]" holds what differs on Windows, where wide
                  texts print in the console's code page
  [calls win32]   likewise for the calls
  [calls]         the expected library calls, as the stand-in records them,
                  leaving out the VextalGetInformation(256) that must follow
                  every other call; a line "~ MS" between two calls says the
                  time between them is MS to MS+1000 milliseconds
  [running MS]    the tool must still be running MS milliseconds after its
                  start; it is then killed and what it did so far is compared
  [signal MS SIG] SIG (INT, TERM, HUP) is sent MS milliseconds after the start;
                  the tool must still be running then, and end by itself
                  dying of SIG, as a stopped run does, unless SIG is ignored.
                  More pairs "MS SIG" may follow, each sent at its time; the
                  second ends the tool at once, its last call perhaps cut short
  [ignored SIG]   the tool starts with SIG ignored, as under nohup or in a
                  background job of a shell
  [pipe NAME]     a FIFO made in the case's folder, written line by line
                  from the tool's start, each line ended by LF, escapes as
                  in args; a line "~ MS" pauses MS milliseconds; the input
                  ends after the last line
  [only posix]    the case is skipped for other targets

In every section, {{N*X}} stands for X written N times, and {{version}} for
the version given by --version.
Each case runs in a fresh folder, which is the tool's current directory.
"""
import codecs
import difflib
import fcntl
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import harness

SECTION = re.compile(r"^\[(\w+)(?: ([^\]]*))?\]$")
REPEAT = re.compile(r"\{\{(\d+)\*([^}]*)\}\}")
SLACK_MS = 1000
VERSION = {"text": ""}


def expand(text):
    return REPEAT.sub(lambda m: m.group(2) * int(m.group(1)), text.replace("{{version}}", VERSION["text"]))


def unescape(text):
    return codecs.escape_decode(expand(text).encode("utf-8"))[0]


def parse(path):
    cases, case, section = [], None, None
    with open(path, encoding="utf-8") as stream:
        for line in stream.read().split("\n"):
            if line.startswith("=== "):
                case = {"name": line[4:].strip(), "files": [], "sections": {}}
                cases.append(case)
                section = None
                continue
            if case is None:
                continue  # the file's own description
            match = SECTION.match(line)
            if match:
                section = [match.group(1), match.group(2), []]
                if section[0] in ("file", "dir"):
                    case["files"].append(section)
                elif section[0] in ("stdout", "calls") and section[1]:
                    case["sections"][section[0] + " " + section[1]] = section
                else:
                    case["sections"][section[0]] = section
                continue
            if section is not None:
                section[2].append(line)
    for case in cases:
        for section in [*case["files"], *case["sections"].values()]:
            while section[2] and section[2][-1] == "":
                section[2].pop()  # blank lines between cases
    return cases


def expected_stdout(lines, crlf):
    data = unescape("".join(l + "\n" for l in lines))
    return data.replace(b"\n", b"\r\n") if crlf else data


def read_calls(path):
    calls = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as stream:
            for line in stream:
                stamp, _, call = line.rstrip("\n").partition(" ")
                calls.append((int(stamp), call))
    return calls


def check_calls(recorded, expected_lines, cut=False):
    """Returns a list of problems; empty when the calls are as expected. When
    the process was cut short, its last call may lack its VextalGetInformation."""
    problems, calls = [], []
    for index, (stamp, call) in enumerate(recorded):
        if call.startswith("VextalGetInformation("):
            previous = recorded[index - 1][1] if index else ""
            if call != "VextalGetInformation(256)" or previous.startswith("VextalGetInformation"):
                problems.append(f"unexpected {call} after {previous or 'nothing'}")
            continue
        following = recorded[index + 1][1] if index + 1 < len(recorded) else ""
        if following != "VextalGetInformation(256)" and not (cut and index + 1 == len(recorded)):
            problems.append(f"{call} not followed by VextalGetInformation(256)")
        calls.append((stamp, call))
    expected_lines = expand("\n".join(expected_lines)).split("\n") if expected_lines else []
    wanted = [l for l in expected_lines if not l.startswith("~ ")]
    got = [call for _, call in calls]
    if got != wanted:
        problems.append("calls differ:\n" + "\n".join(difflib.unified_diff(wanted, got, "expected", "recorded", lineterm="")))
        return problems
    position = 0
    for line in expected_lines:
        if line.startswith("~ "):
            low = int(line[2:])
            gap = calls[position][0] - calls[position - 1][0]
            if not low <= gap <= low + SLACK_MS:
                problems.append(f"wait before {calls[position][1]} was {gap} ms, expected {low}..{low + SLACK_MS}")
        else:
            position += 1
    return problems


def ignore(signals):
    for number in signals:
        signal.signal(number, signal.SIG_IGN)


def unread(descriptor):
    """How many bytes written into a pipe are not read yet."""
    return struct.unpack("i", fcntl.ioctl(descriptor, termios.FIONREAD, b"\0" * 4))[0]


def feed(descriptor, lines, patience=30):
    """Writes the [pipe] lines, pausing where told, then ends the input once
    the tool has read them: a FIFO that nobody holds open loses what it held."""
    with open(descriptor, "wb", buffering=0) as out:
        for line in lines:
            if line.startswith("~ "):
                time.sleep(int(line[2:]) / 1000)
            else:
                out.write(unescape(line) + b"\n")
        deadline = time.monotonic() + patience
        while unread(descriptor) and time.monotonic() < deadline:
            time.sleep(0.01)


def run_case(case, options):
    sections = case["sections"]
    if "only" in sections and sections["only"][1] != options.target:
        return None
    folder = tempfile.mkdtemp(prefix="vextal-case-")
    try:
        for kind, header, lines in case["files"]:
            name, *modes = header.split(" ")
            if kind == "dir":
                os.mkdir(os.path.join(os.fsencode(folder), unescape(name)))
                continue
            data = unescape("\n".join(lines) + ("" if "noeol" in modes else "\n"))
            for encoding in ("utf-16le", "utf-16be"):
                if encoding in modes:
                    data = "\ufeff".encode(encoding) + data.decode("utf-8", "surrogatepass").encode(encoding, "surrogatepass")
            with open(os.path.join(os.fsencode(folder), unescape(name)), "wb") as out:
                out.write(data)
        with open(os.path.join(folder, "script.txt"), "w", encoding="utf-8") as out:
            out.write(expand("\n".join(sections.get("script", [None, None, []])[2])) + "\n")
        args = [unescape(a) for a in shlex.split("\n".join(sections.get("args", [None, None, []])[2]))]
        env = dict(os.environ, VEXTAL_STANDIN_TRACE="trace.txt", VEXTAL_STANDIN_SCRIPT="script.txt")
        if options.target == "posix":
            env["LD_LIBRARY_PATH"] = options.stand_in
        else:
            env.update(harness.WINE_ENV)
        command = [*options.launcher, options.tool.encode(), *args]
        ignored = [getattr(signal, "SIG" + sections["ignored"][1])] if "ignored" in sections else []
        feeder = None
        if "pipe" in sections:
            fifo = os.path.join(folder, sections["pipe"][1])
            os.mkfifo(fifo)
            # Open for reading too, so that opening does not wait for the tool
            # and the tool finds a writer there whenever it opens the FIFO.
            descriptor = os.open(fifo, os.O_RDWR)
            feeder = threading.Thread(target=feed, args=(descriptor, sections["pipe"][2]))
            feeder.start()
        process = subprocess.Popen(command, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=lambda: ignore(ignored))
        problems = []
        expected_status = 0
        if "signal" in sections:
            plan = sections["signal"][1].split()
            start = time.monotonic()
            for delay, name in zip(plan[::2], plan[1::2]):
                try:
                    process.wait(max(0.0, start + int(delay) / 1000 - time.monotonic()))
                    problems.append(f"the tool ended before the signal at {delay} ms")
                    break
                except subprocess.TimeoutExpired:
                    sent = getattr(signal, "SIG" + name)
                    process.send_signal(sent)
                    if sent not in ignored and expected_status == 0:
                        expected_status = -sent
        if "running" in sections:
            try:
                process.wait(int(sections["running"][1]) / 1000)
                problems.append("the tool ended while it should still be waiting")
            except subprocess.TimeoutExpired:
                process.kill()
            out, err = process.communicate()
        else:
            try:
                out, err = process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                out, err = process.communicate()
                problems.append("the tool did not end within 60 s")
            if process.returncode != expected_status:
                problems.append(f"exit status {process.returncode}, expected {expected_status}")
        if feeder:
            feeder.join()
        stdout = sections.get("stdout " + options.target) or sections.get("stdout", [None, None, []])
        want = expected_stdout(stdout[2], options.crlf)
        if out != want:
            diff = difflib.unified_diff(want.decode("utf-8", "backslashreplace").splitlines(),
                                        out.decode("utf-8", "backslashreplace").splitlines(),
                                        "expected", "printed", lineterm="")
            problems.append("stdout differs:\n" + "\n".join(diff) + f"\nexpected {want!r}\nprinted  {out!r}")
        if err and options.target == "posix":
            problems.append(f"stderr: {err!r}")
        calls = sections.get("calls " + options.target) or sections.get("calls", [None, None, []])
        cut = "signal" in sections and len(sections["signal"][1].split()) > 2  # a second request ends it at once
        problems += check_calls(read_calls(os.path.join(folder, "trace.txt")), calls[2], cut)
        return problems
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Cases(unittest.TestCase):
    """The cases of the files given, a test each, in the files' order."""


def add_cases(paths):
    number = 0
    for path in paths:
        for case in parse(path):
            number += 1

            def test(self, case=case):
                problems = run_case(case, OPTIONS)
                if problems is None:
                    self.skipTest(f"not for {OPTIONS.target}")
                if problems:
                    self.fail("\n".join(problems))

            test.__doc__ = f"{os.path.basename(path)}: {case['name']}"
            setattr(Cases, f"test_{number:04d}", test)
    if not number:
        setattr(Cases, "test_0000", lambda self: self.fail(f"no case in {' '.join(paths)}"))


def options(parser):
    parser.add_argument("--target", default="posix", choices=["posix", "win32"])
    parser.add_argument("--launcher", default="", type=shlex.split, help="command that runs the tool, e.g. wine")
    parser.add_argument("--crlf", action="store_true", help="the tool writes CR LF line ends")
    parser.add_argument("--version", default="", help="the version the tool says it is")
    parser.add_argument("cases", nargs="+")


if __name__ == "__main__":
    # --stand-in: the folder of the recording stand-in
    OPTIONS, run_cases = harness.run_tests(__doc__, "tool", "stand-in", options=options)
    VERSION["text"] = OPTIONS.version
    add_cases(OPTIONS.cases)
    run_cases()
