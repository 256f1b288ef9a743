#!/usr/bin/env python3
"""Checks that the compiled code of src/ opens and reads files only through the one reader.

The reader is in src/util/fs (`read_data_file`, `open_data_file`, `read_cache_file`): it opens
without waiting, refuses what is no regular file, and refuses a file over its kind's cap by its
length before reading a byte. This check reads the built objects, not the sources: every
function's code stands in a section of its own (-ffunction-sections), and the relocations of
that section name everything the function calls or takes the address of. A macro, a call
through a pointer, a header of any name, an inline helper or template, a unity batch or a file
split in two changes none of that. A function refers to a way of reading a file when it refers
to one of the ways below (SYMBOLS, DEMANGLED): the system's openers and descriptor reads (`open`, `openat`, their 64-bit
and checked forms, `read`, `pread`, `readv`, `mmap`, the stdio openers and readers, `popen`,
`syscall`), the file streams (`std::basic_ifstream`, `std::basic_fstream`,
`std::basic_filebuf::open`), fmt's and GLib's file readers, `tw::read_file` (the reader of
files the user names) and the reader's own helper. Each such reference must be listed in ALLOWED
with its target, function and reason; every listed one must still be found, so the list stays
true.
Lambdas and local statics count as their enclosing function.

Inlining moves a call into its caller, so the objects must be built without optimization: with
--build-type other than Debug (the test build) the check is skipped.

Usage: check_data_reads.py [--build-type TYPE] [--partial] OBJECTS...
  OBJECTS: object files, or lists of them joined by ';' (CMake's $<TARGET_OBJECTS:...>).
  --partial: check only the references found; listed ones need not be found (the planted test).
Exit status 0 when every read goes through the reader, 1 when one does not, 2 when an object
cannot be read, 77 when skipped.
"""
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from check_report import report

# The ways of opening or reading a file, by family: the system's symbols by name, C++ ones by
# their demangled name.
SYMBOLS = {
    "open": ["open", "open64", "__open_2", "__open64_2", "openat", "openat64", "__openat_2",
             "__openat64_2", "open_by_handle_at"],
    "stdio": ["fopen", "fopen64", "freopen", "freopen64", "fdopen", "popen"],
    "read": ["read", "__read_chk", "pread", "pread64", "__pread_chk", "__pread64_chk", "readv",
             "preadv", "preadv64", "preadv2", "preadv64v2", "fread", "fread_unlocked", "__fread_chk",
             "__fread_unlocked_chk", "fgets", "__fgets_chk", "fgets_unlocked", "getline", "getdelim",
             "__getdelim", "fgetc", "getc", "getc_unlocked", "_IO_getc", "fscanf", "__isoc99_fscanf",
             "vfscanf", "__isoc99_vfscanf", "sendfile", "sendfile64", "copy_file_range", "splice"],
    "mmap": ["mmap", "mmap64"],
    "syscall": ["syscall"],
    "sqlite open": ["sqlite3_open", "sqlite3_open16", "sqlite3_open_v2"],
    # libvips' readers of a named file; its format loaders (vips_jpegload, …) by LOADER below.
    "vips file": ["vips_image_new_from_file", "vips_image_new_from_file_RW", "vips_image_new_from_file_raw",
                  "vips_image_new_mode", "vips_foreign_find_load", "vips_foreign_load", "vips_source_new_from_file",
                  "vips_thumbnail"],
    "curl file": ["curl_mime_filedata", "curl_formadd"],
    "glib": ["g_file_get_contents", "g_file_load_contents", "g_file_read", "g_mapped_file_new",
             "g_mapped_file_new_from_fd", "g_io_channel_new_file", "g_key_file_load_from_file",
             "gdk_pixbuf_new_from_file", "gdk_pixbuf_new_from_file_at_size", "gdk_pixbuf_new_from_file_at_scale"],
}
DEMANGLED = [
    ("file stream", re.compile(r"^std::(?:basic_ifstream|basic_fstream)<|^std::basic_filebuf<.*>::open\("
                               r"|^std::__basic_file<.*>::(?:sys_)?open\(|^__gnu_cxx::stdio_(?:sync_)?filebuf<")),
    ("file copy", re.compile(r"^std::(?:experimental::)?filesystem::(?:v1::)?(?:__cxx11::)?copy(?:_file)?\(")),
    ("fmt file", re.compile(r"^fmt::(?:v\d+::)?(?:file|buffered_file)::")),
    ("read_file", re.compile(r"^tw::read_file\(")),
    ("reader helper", re.compile(r"^tw::\(anonymous namespace\)::read_open_file\(")),
]
BY_NAME = {name: family for family, names in SYMBOLS.items() for name in names}
LOADER = re.compile(r"^vips_[a-z0-9]+load$")  # libvips' file loaders: vips_jpegload, vips_pngload, …

# Ways that are strings, seen where a function's relocations point into a string of read-only
# data: SQL that attaches a database file (whole, or the start of one built around a path), and a URL of the file scheme (libcurl reads it) or
# a libcurl protocol list that admits it.
STRINGS = [
    ("sqlite attach", re.compile(r"(?is)(?<!\w)attach\s+(?:database\s+)?\S.*?\sas\s+\S")),
    # A statement that starts with ATTACH, its path joined in at run time ("ATTACH DATABASE '" + dir
    # + "' AS o", or the keyword a piece of its own).
    ("sqlite attach", re.compile(r"(?im)(?:^|;)\s*attach(?!\w)")),
    ("file url", re.compile(r"(?i)(?<![\w+.\-])file:/|^(?=[a-z0-9,]*,)(?:[a-z0-9]+,)*file(?:,[a-z0-9]+)*$")),
]
# A string that is the name of a way (dlsym's argument: libcurl and libvips are opened at run
# time) counts as that way, except the names that are everyday words.
NOT_BY_STRING = {"open", "read", "splice"}

# (target, function, family, why it may open or read by another way than the reader); the target
# is the CMake target whose objects hold the function ("*": any). A file of the data directory is
# read with read_data_file, open_data_file or read_cache_file; only the reader itself, files the
# user names (an option's path, a build tool's arguments), descriptors the reader opened and
# opens that read no file (writers, folders, locks) belong here.
ALLOWED = [
    # The reader (src/util/fs).
    ("tarnwick_core", "tw::open_data_file", "open", "the reader: a data file opened without waiting, refused unless regular and under its cap"),
    ("tarnwick_core", "tw::read_data_file", "reader helper", "the reader: the file open_data_file opened, read whole"),
    ("tarnwick_core", "tw::read_cache_file", "open", "the reader: a cache file, never through a link"),
    ("tarnwick_core", "tw::read_cache_file", "reader helper", "the reader: the cache file it opened, read whole"),
    ("tarnwick_core", "tw::(anonymous namespace)::read_open_file", "read", "the reader: reads what the functions above opened"),
    ("tarnwick_core", "tw::read_file", "open", "the reader of files the user names (an option's path)"),
    ("tarnwick_core", "tw::read_file", "reader helper", "the reader of files the user names"),
    # Files the user names (an option's path, a build tool's arguments).
    ("tarnwick_core", "tw::read_bundle_file", "read_file", "the bundle file the user names (--file, the dialog's path)"),
    ("twctl_obj", "tw::cli::(anonymous namespace)::read_text_file", "read_file", "the token file named by an option"),
    ("twctl_obj", "tw::cli::(anonymous namespace)::read_owner_only", "read_file", "a password or secret file named by an option (--password-file and the like)"),
    ("twmod_obj", "tw::twmod::load_operator_key", "read_file", "the operator's key file named by --key-file"),
    ("tarnwick_core", "tw::(anonymous namespace)::read_grant_pack", "read_file", "the pack file the recipient names with --pack-file"),
    ("tarnwick_core", "tw::add_pack_file", "read_file", "the file the user adds to the pack (file-add --path)"),
    ("tarnwick_core", "tw::set_pack_photo", "read_file", "the photo the user sets (photo-set --path)"),
    ("tw_embed_assets", "main", "file stream", "tw_embed_assets, a build tool: the UI files and the old output named on its command line"),
    # Descriptors the reader opened, read by their modules.
    ("tarnwick_core", "tw::(anonymous namespace)::read_capped", "read", "files/transfer: a file open_data_file opened"),
    ("tarnwick_core", "tw::(anonymous namespace)::read_chunk_into", "read", "files/chunks: a chunk open_data_file opened"),
    ("twdash_obj", "tw::twdash::scan_jsonl", "read", "twdash: a log open_data_file opened, read as a stream"),
    ("twmod_obj", "tw::twmod::read_spool", "read", "twmod: the spool open_data_file opened, read as a stream"),
    # Opens that read no file: writers, folders, locks.
    ("tarnwick_core", "tw::(anonymous namespace)::write_temp", "open", "util/fs: the temp file of an atomic write and its folder"),
    ("tarnwick_core", "tw::(anonymous namespace)::write_through_temp", "open", "util/fs: the folder synced after a rename"),
    ("tarnwick_core", "tw::(anonymous namespace)::read_unnamed", "read", "util/fs: the unnamed temp file it just wrote, copied into a named one"),
    ("tarnwick_core", "tw::create_private_dir", "open", "util/fs: the data folder, narrowed through its descriptor"),
    ("tarnwick_core", "tw::narrow_file_to_owner", "open", "util/fs: a file narrowed with fchmod, never read"),
    ("tarnwick_core", "tw::remove_stale_files", "open", "util/fs: the folder listed for killed writers' temp files"),
    ("tarnwick_core", "tw::lock_file", "open", "util/file_lock: the lock file, locked and never read"),
    ("tarnwick_core", "tw::db_open", "sqlite open", "db/open: the database file of the data directory, made a regular owner-only file first (prepare_db_file)"),
    ("tarnwick_core", "tw::db_open_reader", "sqlite open", "db/open: a second read-only connection to the database db_open opened"),
    ("tarnwick_core", "tw::(anonymous namespace)::prepare_db_file", "open", "db/open: the database file created before SQLite opens it"),
    ("tarnwick_core", "tw::remove_stale_temp_files", "open", "db/open: the data folder listed for temp files"),
    ("tarnwick_core", "tw::backup_file", "open", "pack/storage: the backup copy written"),
    ("tarnwick_core", "tw::(anonymous namespace)::sync_dir", "open", "files/chunks: a folder synced"),
    ("tarnwick_core", "tw::remove_stale_chunk_temps", "open", "files/chunks: the chunk folder listed"),
    ("tarnwick_core", "tw::collect_chunk_garbage", "open", "files/gc: the chunk folder listed"),
    ("tarnwick_core", "tw::(anonymous namespace)::write_output", "open", "files/pack_files: the opened file written out"),
    ("tarnwick_core", "tw::LocalStore::put", "open", "files/blob_store: a blob's temp file written"),
    ("tarnwick_core", "tw::(anonymous namespace)::StreamedFile::StreamedFile", "open", "exchange/granted_fetch: a granted file's temp file written"),
    ("tarnwick_core", "tw::fetch_granted_files", "open", "exchange/granted_fetch: the output folder"),
    ("twctl_obj", "tw::cli::(anonymous namespace)::pack_export_cmd", "open", "twctl pack-export: the --out file written"),
    ("twmod_obj", "tw::twmod::append_log_line", "open", "twmod: its log, appended to"),
    ("twmod_obj", "tw::twmod::remove_state_temps", "open", "twmod: the state folder listed for killed writers' temp files"),
    ("twmod_obj", "tw::twmod::append_log_line", "read", "twmod: the byte before the appended line, to start it on a line of its own"),
    ("twpay_obj", "tw::twpay::(anonymous namespace)::append_line", "open", "twpay: its log, appended to"),
    # The standard library's own headers.
    ("*", "std::basic_ifstream::basic_ifstream", "file stream", "libstdc++: the path constructor, named at its callers"),
    ("*", "std::filesystem::copy", "file copy", "libstdc++: the overload without options, named at its callers"),
    ("*", "std::filesystem::copy_file", "file copy", "libstdc++: the overloads without options or error code, named at its callers"),
    ("*", "std::__detail::__platform_wait", "syscall", "libstdc++: the futex of std::atomic::wait"),
    ("*", "std::__detail::__platform_notify", "syscall", "libstdc++: the futex of std::atomic::notify"),
]

RELOC_HEADER = re.compile(r"^RELOCATION RECORDS FOR \[(.*)\]:$")
RELOC_LINE = re.compile(r"^[0-9a-f]+\s+\S+\s+(\S+?)(?:[-+]0x[0-9a-f]+)?$")
# Sections of no function's code or data: debug information, unwinding tables.
SKIPPED_SECTIONS = re.compile(r"^\.(?:debug|rela?\.debug|eh_frame|note|comment|group)")
SECTION_PREFIX = re.compile(r"^\.(?:text|data\.rel\.ro\.local|data\.rel\.ro|data\.rel\.local|data\.rel|data|rodata|bss|tbss|tdata)"
                            r"(?:\.(?:unlikely|hot|startup|exit))?\.")
# A cheap first pass over `objdump -r`: section headers and lines that may name a way of reading.
PREFILTER = ("RELOCATION RECORDS|[ \t](" + "|".join(re.escape(n) for n in BY_NAME) + r")([-+]0x[0-9a-f]+)?$"
             r"|basic_i?fstream|basic_filebuf|__basic_file|stdio_(sync_)?filebuf|3fmt(2v[0-9]+)?(4file|13buffered_file)"
             r"|9read_file|14read_open_file|[ \t]vips_[a-z0-9]+load([-+]0x[0-9a-f]+)?$|10filesystem[0-9a-z_]*(9copy_file|4copy)E")


def demangle(names):
    """Mangled name -> demangled, by one c++filt."""
    names = sorted(names)
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True, check=True).stdout
    return dict(zip(names, out.splitlines()))


def function_of(demangled):
    """The function a demangled section name belongs to: its qualified name without parameters,
    template arguments or return type; a lambda's or local static's is its enclosing function's."""
    s = demangled.replace("(anonymous namespace)", "\x00")
    hide = str.maketrans("<>()", "\x01\x02\x03\x04")
    s = re.sub(r"operator(?:\(\)|<<=?|>>=?|<=>|<=?|>=?|->\*?)", lambda m: m.group(0).translate(hide), s)
    out, depth = [], 0
    for c in s:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0:
            if c == "(":
                break
            out.append(c)
    name = "".join(out).strip()
    if " " in name and not re.search(r"(?:^|::)operator ", name):
        name = name.rsplit(" ", 1)[-1]  # a template's return type
    name = re.sub(r"\[abi:\w+\]", "", name)
    return name.replace("\x00", "(anonymous namespace)").translate(str.maketrans("\x01\x02\x03\x04", "<>()"))


def target_of(obj):
    """The CMake target an object belongs to (its CMakeFiles/<target>.dir folder), or ""."""
    m = re.search(r"(?:^|/)CMakeFiles/([^/]+)\.dir/", obj.replace(os.sep, "/"))
    return m.group(1) if m else ""


def family_of(symbol, demangled):
    if symbol in BY_NAME:
        return BY_NAME[symbol]
    if LOADER.match(symbol):
        return "vips file"
    for family, pattern in DEMANGLED:
        if pattern.search(demangled):
            return family
    return None


def references(obj):
    """(section, symbol) pairs of `obj` that may name a way of reading, or an error text."""
    dump = subprocess.Popen(["objdump", "-r", obj], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    grep = subprocess.run(["grep", "-E", PREFILTER], stdin=dump.stdout, capture_output=True, text=True)
    dump.stdout.close()
    err = dump.stderr.read().decode(errors="replace").strip()
    if dump.wait() != 0 or grep.returncode > 1:
        return f"{obj}: objdump -r failed: {err or grep.stderr.strip()}"
    found, section = [], None
    for line in grep.stdout.splitlines():
        m = RELOC_HEADER.match(line)
        if m:
            section = m.group(1)
            continue
        m = RELOC_LINE.match(line)
        if m and section and not SKIPPED_SECTIONS.match(section):
            # A function of the same object may be named by its section.
            found.append((section, SECTION_PREFIX.sub("", m.group(1))))
    return found


def string_family(text):
    """The way a string of read-only data names (SQL, a URL, a function's name), or None."""
    if text in BY_NAME and text not in NOT_BY_STRING:
        return BY_NAME[text]
    if LOADER.match(text):
        return "vips file"
    for family, pattern in STRINGS:
        if pattern.search(text):
            return family
    return None


# The sanitizers' own tables, which point at every string of the object (GCC's and Clang's).
SANITIZER_DATA = re.compile(r"\.L(?:ASAN|ubsan_data)|asan_globals|__asan_global_|__sancov")

# ELF: section types and flags, and the x86-64 relocations relative to the place of a 4-byte
# field at an instruction's end (the string is 4 bytes past their addend).
SHT_SYMTAB, SHT_RELA, SHT_NOBITS, SHT_SYMTAB_SHNDX = 2, 4, 8, 18
SHN_XINDEX = 0xFFFF
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 1, 2, 4
EM_X86_64 = 62
X86_64_PC_RELATIVE = {2, 4, 9, 41, 42}  # PC32, PLT32, GOTPCREL, GOTPCRELX, REX_GOTPCRELX
# A cheap first look at read-only data: anything that may be one of the strings above.
STRING_HINT = re.compile(rb"(?i)attach|file|^[a-z_][a-z0-9_]*$")


def string_references(obj):
    """(section, family, string) for each place in `obj`'s code or data that points into a string
    of its read-only data naming a way of reading (string_family), or an error text."""
    import mmap
    import struct
    try:
        with open(obj, "rb") as f:
            data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    except (OSError, ValueError) as e:
        return f"{obj}: cannot be read: {e}"
    try:
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            return f"{obj}: not a 64-bit little-endian ELF object"
        machine = struct.unpack_from("<H", data, 18)[0]
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        first = struct.unpack_from("<IIQQQQIIQQ", data, shoff)
        if shnum == 0:  # more sections than the header counts: the number is in section 0
            shnum = first[5]
        if shstrndx == SHN_XINDEX:
            shstrndx = first[6]
        sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
        names_at = sections[shstrndx][4]

        def name(off):
            end = data.find(b"\0", names_at + off)
            return data[names_at + off:end].decode(errors="replace")

        # The strings of read-only, allocated data that name a way: section -> [(start, end, text)].
        spans = {}
        for i, (_, sh_type, flags, _, off, size, *_rest) in enumerate(sections):
            if sh_type == SHT_NOBITS or not flags & SHF_ALLOC or flags & (SHF_WRITE | SHF_EXECINSTR):
                continue
            for m in re.finditer(rb"[^\0]+", data[off:off + size]):
                raw = m.group(0)
                if not STRING_HINT.search(raw):
                    continue
                text = raw.decode("utf-8", errors="replace")
                family = string_family(text)
                if family:
                    spans.setdefault(i, []).append((m.start(), m.end(), family, text))
        if not spans:
            return []
        symtab = next((s for s in sections if s[1] == SHT_SYMTAB), None)
        if symtab is None:
            return []
        sym_off, sym_size, sym_ent = symtab[4], symtab[5], symtab[9] or 24
        # A symbol's section past 0xff00 is in the extended index table.
        xindex = next((s for s in sections if s[1] == SHT_SYMTAB_SHNDX), None)
        found = set()
        for _, sh_type, _, _, off, size, link, info, _, entsize in sections:
            if sh_type != SHT_RELA or info >= shnum:
                continue
            where = name(sections[info][0])
            if SKIPPED_SECTIONS.match(where) or SANITIZER_DATA.search(where):
                continue
            for r in range(off, off + size, entsize or 24):
                _, r_info, addend = struct.unpack_from("<QQq", data, r)
                sym, rtype = r_info >> 32, r_info & 0xFFFFFFFF
                if sym * sym_ent >= sym_size:
                    continue
                _, _, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", data, sym_off + sym * sym_ent)
                if shndx == SHN_XINDEX and xindex is not None:
                    shndx, = struct.unpack_from("<I", data, xindex[4] + sym * 4)
                if shndx not in spans:
                    continue
                at = value + addend + (4 if machine == EM_X86_64 and rtype in X86_64_PC_RELATIVE else 0)
                for start, end, family, text in spans[shndx]:
                    if start <= at < end:
                        found.add((where, family, text))
        return sorted(found)
    finally:
        data.close()


def main(argv):
    if "--build-type" in argv:
        i = argv.index("--build-type")
        build_type = argv[i + 1] if i + 1 < len(argv) else ""
        del argv[i:i + 2]
        if build_type != "Debug":
            print(f"skipped: a {build_type or 'default'} build may inline a call into its caller; "
                  "the check reads the Debug build (make test)")
            return 77
    partial = "--partial" in argv
    objects = [o for a in argv if a != "--partial" for o in a.split(";") if o]
    if not objects:
        print("no objects given: pass the objects of the libraries and programs of src/")
        return 2
    missing = [o for o in objects if not os.path.isfile(o)]
    if missing:
        print("\n".join(f"{o}: no such object (build first)" for o in missing))
        return 2
    try:
        with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
            results = list(pool.map(references, objects))
            strings = list(pool.map(string_references, objects))
    except FileNotFoundError as e:
        print(f"{e.filename}: not found (objdump and c++filt come with binutils)")
        return 2
    errors = [r for r in results + strings if isinstance(r, str)]
    if errors:
        print("\n".join(errors))
        return 2
    pairs = {(obj, sec, sym) for obj, refs in zip(objects, results) for sec, sym in refs}
    # (object, section, family, what): a reference by symbol, or into a string naming a way.
    uses = set()
    for obj, refs in zip(objects, strings):
        for sec, family, text in refs:
            shown = text if len(text) <= 80 else text[:77] + "..."
            uses.add((obj, sec, family, "the string " + json.dumps(shown, ensure_ascii=False)))
    try:
        names = demangle({SECTION_PREFIX.sub("", sec) for _, sec, _ in pairs} | {sym for _, _, sym in pairs} |
                         {SECTION_PREFIX.sub("", sec) for _, sec, _, _ in uses})
    except FileNotFoundError as e:
        print(f"{e.filename}: not found (objdump and c++filt come with binutils)")
        return 2

    allowed = {(target, fn, family): why for target, fn, family, why in ALLOWED}
    used = set()
    problems = set()
    for obj, sec, sym in pairs:
        family = family_of(sym, names.get(sym, sym))
        if family is not None:
            uses.add((obj, sec, family, names.get(sym, sym)))
    for obj, sec, family, what in sorted(uses):
        short = SECTION_PREFIX.sub("", sec)
        fn = function_of(names.get(short, short)) if short != sec else f"section {sec} of {os.path.basename(obj)}"
        target = target_of(obj)
        key = next((k for k in ((target, fn, family), ("*", fn, family)) if k in allowed), None)
        if key:
            used.add(key)
            continue
        problems.add(f"{fn}: {family} ({what}) in {target or obj}, outside the one reader "
                     "(src/util/fs): read a "
                     "file of the data directory with read_data_file or open_data_file, or list a file the "
                     "user names in scripts/check_data_reads.py with the reason")
    problems = sorted(problems)
    if not partial:
        # The standard library's own entries ("*") are named only where a caller instantiates them.
        for target, fn, family in sorted(k for k in set(allowed) - used if k[0] != "*"):
            problems.append(f"scripts/check_data_reads.py lists `{fn}` ({family}) in {target}, which no longer "
                            "refers to it: "
                            "drop it from the list")
    return report(problems, f"{len(problems)} file read(s) outside the one reader",
                  f"the code of src/ reads files through the one reader ({len(ALLOWED)} other uses listed)")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
