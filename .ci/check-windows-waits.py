#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fails when code built for Windows waits through a route that loses wake-ups
with mingw-w64's libstdc++.

Without a futex, libstdc++ builds std::atomic<T>::wait on a condition variable
that it notifies without its mutex held, so a waiter that has just checked the
value may sleep for good. std::latch, std::barrier and the standard semaphores
wait that way, and so do std::stop_callback's destructor and the stop-token
waits of std::condition_variable_any (through a semaphore). Wait on a
std::condition_variable with a predicate checked under its mutex instead (see
docs/windows.md). The library's own parking code is the one place allowed to
call std::atomic<T>::wait: on Windows it builds its own parking instead.

Usage: check-windows-waits.py [file or folder ...]
Without arguments it checks the folders that the Windows build compiles.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["ZOLSystem", "ZOLObjectModel", "tests", "examples"]
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".cxx", ".inl"}
# Where std::atomic<T>::wait may stay: the parking code, which does not use it on Windows.
ATOMIC_WAIT_ALLOWED = {"ZOLSystem/src/ZOLSysLocks.cpp"}

FORBIDDEN = [
    (re.compile(r"#\s*include\s*<(latch|barrier|semaphore)>"), "includes <{0}>"),
    (re.compile(r"\bstd::(latch|barrier|counting_semaphore|binary_semaphore|stop_callback)\b"),
     "uses std::{0}"),
    (re.compile(r"\b(?:std::)?(atomic_wait(?:_explicit)?|atomic_flag_wait(?:_explicit)?)\s*\("),
     "calls std::{0}"),
]
CONDITION_ANY = re.compile(r"\bstd::condition_variable_any\b[\s&*]*(\w+)")
ATOMIC_TYPE = re.compile(r"\bstd::(atomic_ref|atomic|atomic_flag|atomic_\w+)\b")
# Arguments of the waits that take a stop token, counted at the top level.
STOP_TOKEN_ARGS = {"wait": 3, "wait_for": 4, "wait_until": 4}


def strip(text):
    """Blanks comments, string and character literals, keeping line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * max(0, j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def skip_angles(text, pos):
    """From a '<' at pos, the position after its matching '>'."""
    depth = 0
    while pos < len(text):
        if text[pos] == "<":
            depth += 1
        elif text[pos] == ">":
            depth -= 1
            if depth == 0:
                return pos + 1
        elif text[pos] == ";":
            break
        pos += 1
    return pos


def count_args(text, pos):
    """Top-level arguments of the call whose '(' is at pos."""
    depth, args, empty = 0, 1, True
    for i in range(pos, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return 0 if empty else args
        elif c == "," and depth == 1:
            args += 1
        elif not c.isspace() and depth >= 1:
            empty = False
    return args


def names_declared(text, pattern):
    names = set()
    for match in pattern.finditer(text):
        pos = match.end()
        if pos < len(text) and text[pos:].lstrip().startswith("<"):
            pos = skip_angles(text, text.index("<", pos))
        decl = re.match(r"[\s&*]*(?:const\s+)?[\s&*]*(\w+)\s*[;{=(,)\[]", text[pos:])
        if decl:
            names.add(decl.group(1))
    return names


def check(path, relative):
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    problems = []
    for pattern, message in FORBIDDEN:
        for match in pattern.finditer(text):
            problems.append((line_of(text, match.start()), message.format(match.group(1))))
    waiters = set(CONDITION_ANY.findall(text))
    for name in waiters:
        call = re.compile(r"\b" + re.escape(name) + r"\s*(?:\.|->)\s*(wait_for|wait_until|wait)\s*\(")
        for match in call.finditer(text):
            kind = match.group(1)
            if count_args(text, match.end() - 1) >= STOP_TOKEN_ARGS[kind]:
                problems.append((line_of(text, match.start()),
                                 f"waits on std::condition_variable_any {name} with a stop token"))
    if relative not in ATOMIC_WAIT_ALLOWED:
        for name in names_declared(text, ATOMIC_TYPE):
            call = re.compile(r"\b" + re.escape(name) + r"\s*(?:\.|->)\s*wait\s*\(")
            for match in call.finditer(text):
                problems.append((line_of(text, match.start()),
                                 f"calls wait on std::atomic {name}"))
    return [(relative, line, message) for line, message in sorted(problems)]


def files(arguments):
    roots = [pathlib.Path(a) for a in arguments] or [ROOT / f for f in FOLDERS]
    for root in roots:
        if root.is_file():
            yield root
        elif root.is_dir():
            for path in sorted(root.rglob("*")):
                if path.suffix in SUFFIXES and path.is_file():
                    yield path


def main(arguments):
    problems = []
    checked = 0
    for path in files(arguments):
        try:
            relative = path.resolve().relative_to(ROOT).as_posix()
        except ValueError:
            relative = path.as_posix()
        if relative.startswith("build/"):
            continue
        checked += 1
        problems.extend(check(path, relative))
    for relative, line, message in problems:
        print(f"{relative}:{line}: {message}: it can lose a wake-up under mingw-w64 "
              "(wait on a std::condition_variable with a predicate; see docs/windows.md)",
              file=sys.stderr)
    if problems:
        return 1
    print(f"check-windows-waits: {checked} files, no wait that mingw-w64 can lose")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
