#!/usr/bin/env python3
"""Fails when a file of the application includes a header of a folder above its own.

The folders of app/src from the bottom up; a file may include its own folder and the
ones below it, never one above: the lower floors stay usable (and testable) without the
upper ones.
"""
import pathlib
import re
import sys

FLOORS = ["config", "evidence", "platform", "session", "probe", "scan", "core", "shell", "."]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "app/src")
    wrong = []
    for path in sorted(src.rglob("*.[hc]pp")):
        folder = path.parent.name if path.parent != src else "."
        if folder not in FLOORS:
            wrong.append(f"{path}: folder {folder!r} has no floor")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target in FLOORS and FLOORS.index(target) > FLOORS.index(folder):
                wrong.append(f"{path}: {folder}/ includes {target}/, a floor above it")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
