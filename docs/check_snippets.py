#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that every code block of README.md and the docs marked with
<!-- snippet: examples/FILE#NAME --> is the region of that example file between
"// [snippet:NAME]" and "// [end]", dedented. Exits 1 on any difference."""

import pathlib
import re
import sys
import textwrap

MARK = re.compile(r"<!--\s*snippet:\s*(\S+)#(\S+)\s*-->")


def region(source: pathlib.Path, name: str) -> str:
    lines = source.read_text().splitlines()
    start = next(i for i, l in enumerate(lines) if l.strip() == f"// [snippet:{name}]")
    end = next(i for i in range(start + 1, len(lines)) if lines[i].strip() == "// [end]")
    return textwrap.dedent("\n".join(lines[start + 1:end])).strip("\n")


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    failures = checked = 0
    for doc in [root / "README.md"] + sorted((root / "docs").glob("*.md")):
        lines = doc.read_text().splitlines()
        for i, line in enumerate(lines):
            match = MARK.search(line)
            if not match:
                continue
            path, name = match.groups()
            body_start = i + 2  # the marker, then the fence
            body_end = next(j for j in range(body_start, len(lines)) if lines[j].startswith("```"))
            quoted = "\n".join(lines[body_start:body_end]).strip("\n")
            try:
                expected = region(root / path, name)
            except (StopIteration, FileNotFoundError):
                print(f"{doc.name}:{i + 1}: no snippet {name} in {path}")
                failures += 1
                continue
            checked += 1
            if quoted != expected:
                print(f"{doc.name}:{i + 1}: snippet {path}#{name} differs from the source")
                failures += 1
    print(f"snippets checked: {checked}, differing: {failures}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
