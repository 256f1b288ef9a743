#!/usr/bin/env python3
"""Checks that code under src/ opens files for reading only through the one reader.

The reader is src/util/fs.* (`read_data_file`, `open_data_file`, `read_cache_file`): it opens
without waiting, refuses what is no regular file, and refuses a file over its kind's cap by its
length before reading a byte. Anywhere else under src/ these are refused:
  - `read_file(` (the reader of files the user names, which reads a FIFO as a stream),
  - `std::ifstream`, `std::fstream`, `fopen(`, `freopen(`, `fdopen(`, `mmap(`,
  - `open(`, `openat(` for reading (no O_WRONLY, O_APPEND, O_DIRECTORY or O_PATH) in a file that reads
    from a descriptor (`::read(`, `::pread(`, `::readv(`), so a descriptor of its own is read.
The exceptions are the files the user names on the command line, listed in ALLOWED below with
the function, the call and the reason; each must still be found, so the list stays true.

Usage: check_data_reads.py [SOURCE_DIR]   (default: the checkout that holds this script)
Exit status 0 when every read goes through the reader, 1 when one does not.
"""
import os
import re
import sys

from check_report import report, source_files

# The one reader: its own opens and reads are what everything else goes through.
READER = {"src/util/fs.cpp", "src/util/fs.hpp"}

# (file, function, the call as written, why it may read by another way). Only files the user
# names on the command line (or a build tool's arguments) belong here.
ALLOWED = [
    ("src/actions/bundle.cpp", "read_bundle_file", "read_file(path, kMaxBundleBytes)",
     "the bundle file the user names (--file, the dialog's path)"),
    ("src/bin/twctl/cmd_vc.cpp", "read_text_file", "read_file(path, kTokenFileMax)",
     "the token file named by an option"),
    ("src/bin/twctl/secrets.cpp", "read_owner_only", "read_file(path, 1u << 20)",
     "a password or secret file named by an option (--password-file and the like)"),
    ("src/bin/twmod/app.cpp", "load_operator_key", "read_file(*o.key_file, kKeyFileMax)",
     "the operator's key file named by --key-file"),
    ("src/exchange/approval.cpp", "read_grant_pack", "read_file(*pack_file)",
     "the pack file the recipient names with --pack-file"),
    ("src/files/pack_files.cpp", "add_pack_file", "read_file(path, static_cast<std::size_t>(std::min<uint64_t>(limit, SIZE_MAX)))",
     "the file the user adds to the pack (file-add --path)"),
    ("src/files/photo.cpp", "set_pack_photo", "read_file(path, kPhotoMaxBytes)",
     "the photo the user sets (photo-set --path)"),
    ("src/main/embed/embed_assets.cpp", "main", "std::ifstream in(f, std::ios::binary)",
     "a build tool: the UI files named on its command line"),
    ("src/main/embed/embed_assets.cpp", "main", "std::ifstream old(argv[2], std::ios::binary)",
     "a build tool: the output named on its command line, compared before it is rewritten"),
]

SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc", ".inc")

PLAIN_READS = [
    (re.compile(r"(?<![\w.>])read_file\s*\("), "read_file("),
    (re.compile(r"\b(?:std::)?i?fstream\b"), "a file stream"),
    (re.compile(r"(?<![\w.>])(?:f|fd|fre)open\s*\("), "a stdio open"),
    (re.compile(r"(?<![\w.>])mmap\s*\("), "mmap("),
]
OPEN_CALL = re.compile(r"(?<![\w.>])(?:::)?open(?:at|at2)?\s*\(\s*[^)\s]")  # with arguments: a file's open
DESCRIPTOR_READ = re.compile(r"::(?:p?read|readv|preadv)\s*\(")
# Writers, folders and path handles; an appender may look at the byte before its line.
NOT_A_READ = re.compile(r"\bO_WRONLY\b|\bO_DIRECTORY\b|\bO_PATH\b|\bO_APPEND\b")


def strip_comments_and_strings(text):
    """The text with comments blanked and string and character literals emptied; line breaks kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def call_text(code, start):
    """The call that starts at `start` up to its closing bracket."""
    depth = 0
    for j in range(code.index("(", start), len(code)):
        if code[j] == "(":
            depth += 1
        elif code[j] == ")":
            depth -= 1
            if depth == 0:
                return code[start:j + 1]
    return code[start:]


DEFINITION = re.compile(r"^(?:[A-Za-z_][\w:<>,*&\s]*?[\s*&])?([A-Za-z_][\w:]*)\s*\(", re.M)


def enclosing_function(code, pos):
    """The name of the function whose definition starts (at the line's start) last before `pos`."""
    name = ""
    for m in DEFINITION.finditer(code, 0, pos):
        name = m.group(1).split("::")[-1]
    return name


def squeeze(s):
    return re.sub(r"\s+", "", s)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    allowed = {(f, squeeze(call)): (fn, why) for f, fn, call, why in ALLOWED}
    used = set()
    problems = []
    for path in source_files(src, SOURCE_ENDINGS):
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        if rel in READER:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            code = strip_comments_and_strings(f.read())
        code = re.sub(r"(?m)^[ \t]*#.*$", "", code)  # includes name headers, not files read
        found = []
        for pattern, what in PLAIN_READS:
            for m in pattern.finditer(code):
                found.append((m.start(), what))
        reads_descriptors = DESCRIPTOR_READ.search(code) is not None
        for m in OPEN_CALL.finditer(code):
            if reads_descriptors and not NOT_A_READ.search(call_text(code, m.start())):
                found.append((m.start(), "open( and a read of its descriptor"))
        for pos, what in sorted(found):
            line = code.count("\n", 0, pos) + 1
            stmt_end = code.find(";", pos)
            stmt = squeeze(code[pos:stmt_end if stmt_end >= 0 else len(code)])
            fn = enclosing_function(code, pos)
            key = next((k for k in allowed
                        if k[0] == rel and allowed[k][0] == fn and (k[1] in stmt or stmt in k[1])), None)
            if key:
                used.add(key)
                continue
            problems.append(f"{rel}:{line} ({fn}): {what} outside the one reader (src/util/fs): read a file of "
                            "the data directory with read_data_file or open_data_file, or list a file the "
                            "user names in scripts/check_data_reads.py with the reason")
    for key in sorted(set(allowed) - used):
        problems.append(f"scripts/check_data_reads.py lists {key[0]} `{allowed[key][0]}` ({key[1]}), which no longer "
                        "reads there: drop it from the list")
    return report(problems, f"{len(problems)} file read(s) outside the one reader",
                  f"files under src/ are read through the one reader ({len(ALLOWED)} user-named files listed)")


if __name__ == "__main__":
    sys.exit(main())
