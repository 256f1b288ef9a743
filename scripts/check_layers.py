#!/usr/bin/env python3
"""Checks that the folders of src/ include each other only downwards.

The order is the numbered list under "## Layers" in docs/ARCHITECTURE.md: each line names one
layer's folders. A file may include files of its own folder and of folders on earlier lines;
folders on one line do not include each other. Every folder of src/ must stand on a line.

Usage: check_layers.py [SOURCE_DIR]   (default: the checkout that holds this script)
Exit status 0 when the includes follow the order, 1 when one does not, 2 when the list is
unreadable.
"""
import os
import re
import sys

from check_report import report, source_files

LAYER_LINE = re.compile(r"^\d+\.\s+((?:`[a-z0-9_]+`(?:,\s*)?)+)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc", ".inc")


def read_layers(doc_path):
    """Folder name -> layer number, from the numbered lines of the "## Layers" section."""
    layers = {}
    in_section = False
    number = 0
    with open(doc_path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                in_section = line.strip() == "## Layers"
                continue
            if not in_section:
                continue
            m = LAYER_LINE.match(line)
            if not m:
                continue
            number += 1
            for name in re.findall(r"`([a-z0-9_]+)`", m.group(1)):
                if name in layers:
                    raise ValueError(f"folder `{name}` stands on two layer lines")
                layers[name] = number
    if not layers:
        raise ValueError('no numbered layer lines under "## Layers"')
    return layers


def folder_of(src, path):
    rel = os.path.relpath(path, src)
    if rel.startswith(".."):
        return None
    return rel.split(os.sep, 1)[0]


def resolve(src, including_dir, target):
    """The file an include names: beside the including file first, then from src/."""
    for base in (including_dir, src):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(candidate):
            return candidate
    return None  # a system, third-party or generated header


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    doc = os.path.join(root, "docs", "ARCHITECTURE.md")
    try:
        layers = read_layers(doc)
    except (OSError, ValueError) as e:
        print(f"{doc}: {e}")
        return 2

    problems = []
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for d in folders:
        if d not in layers:
            problems.append(f"src/{d}/ stands on no line of the layer order in docs/ARCHITECTURE.md")
    for name in sorted(set(layers) - set(folders)):
        problems.append(f"the layer order in docs/ARCHITECTURE.md names `{name}`, which is no folder of src/")

    for path in source_files(src, SOURCE_ENDINGS):
        own = folder_of(src, path)
        with open(path, encoding="utf-8", errors="replace") as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(src, os.path.dirname(path), m.group(1))
                other = folder_of(src, target) if target else None
                if other is None or other == own or own not in layers or other not in layers:
                    continue
                if layers[other] >= layers[own]:
                    where = "the same layer" if layers[other] == layers[own] else "a higher layer"
                    problems.append(
                        f"src/{os.path.relpath(path, src)}:{lineno}: `{own}` (layer {layers[own]}) includes "
                        f'"{m.group(1)}" of `{other}` (layer {layers[other]}), {where}')

    return report(problems, f"{len(problems)} include(s) against the layer order in docs/ARCHITECTURE.md",
                  f"includes of {len(folders)} folders of src/ follow the layer order")


if __name__ == "__main__":
    sys.exit(main())
