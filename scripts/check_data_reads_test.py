#!/usr/bin/env python3
"""Plants each way of reading a file outside the one reader in scratch sources, compiles them as
the test build compiles src/ (no optimization, a section per function) and checks that
check_data_reads.py names every planted function with its way, and nothing else.

The scratch tree holds copies of src/util/fs.hpp and src/util/fs.cpp with a helper added to
each, so the reader's own functions pass while a new helper beside them does not.

Usage: check_data_reads_test.py CXX SOURCE_DIR
Exit status 0 when every planted read is found, 1 when one is missed or a clean one is named.
"""
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))

# What the scratch sources plant: (function, way) pairs the check must name.
PLANTED = {
    ("scratch::plain_open_read", "open"), ("scratch::plain_open_read", "read"),  # open( and read( without ::
    ("scratch::open_here", "open"), ("scratch::read_there", "read"),  # the open in one file, the read in another
    ("scratch::open64_read", "open"), ("scratch::open64_read", "read"),
    ("scratch::mmap64_map", "mmap"),
    ("scratch::popen_cat", "stdio"), ("scratch::popen_cat", "read"),
    ("scratch::ifstream_read", "file stream"),
    ("scratch::filebuf_read", "file stream"),
    ("scratch::macro_read", "read_file"),  # read_file( inside a #define
    ("scratch::pointer_read", "read_file"), ("scratch::kReader", "read_file"),  # through a pointer
    ("scratch::hh_read", "read_file"),  # a .hh header
    ("scratch::ipp_read", "stdio"), ("scratch::ipp_read", "read"),  # an .ipp header
    ("scratch::lambda_read", "read"),  # a lambda counts as its function
    ("scratch::template_read", "open"),
    ("tw::slurp_pack", "open"), ("tw::slurp_pack", "read"),  # an inline helper added to util/fs.hpp
    ("tw::read_descriptor", "reader helper"),  # a helper added to util/fs.cpp
    ("scratch::copy_file_read", "file copy"), ("scratch::copy_tree", "file copy"),  # std::filesystem
    ("scratch::sqlite_open", "sqlite open"), ("scratch::attach_sql", "sqlite attach"),
    ("scratch::attach_formatted", "sqlite attach"), ("scratch::attach_bound", "sqlite attach"),
    ("scratch::attach_joined", "sqlite attach"), ("scratch::attach_pieces", "sqlite attach"),  # a path joined in
    ("scratch::curl_file_url", "file url"), ("scratch::curl_protocols", "file url"),  # libcurl through dlsym
    ("scratch::curl_mime_by_name", "curl file"),
    ("scratch::vips_by_name", "vips file"), ("scratch::vips_loader_by_name", "vips file"),  # libvips through dlsym
    ("scratch::vips_direct", "vips file"),  # libvips linked
}

HH = r"""#pragma once
#include "util/fs.hpp"
namespace scratch {
inline std::string hh_read(const char* p) { return tw::read_file(p).value_or(""); }
}
"""

IPP = r"""#pragma once
#include <cstdio>
#include <string>
namespace scratch {
inline std::string ipp_read(const char* p) {
  std::FILE* f = std::fopen(p, "rb");
  char b[64];
  std::size_t n = f ? std::fread(b, 1, sizeof b, f) : 0;
  if (f) std::fclose(f);
  return std::string(b, n);
}
}
"""

# The ways that are a library's: SQLite, libcurl and libvips, linked or opened with dlopen.
LIBS = r"""#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

extern "C" {
int sqlite3_open_v2(const char* name, void** db, int flags, const char* vfs);
int sqlite3_exec(void* db, const char* sql, void* cb, void* arg, char** err);
int sqlite3_prepare_v2(void* db, const char* sql, int n, void** stmt, const char** tail);
void* vips_image_new_from_file(const char* name, ...);
int vips_pngload(const char* name, void** out, ...);
}

namespace scratch {
using SetOpt = int (*)(void*, int, ...);
void* lib = nullptr;

bool copy_file_read(const char* p) { return std::filesystem::copy_file(p, "keystore.json.bak"); }
void copy_tree(const char* p) {
  std::error_code ec;
  std::filesystem::copy(p, "backup", ec);
}
void* sqlite_open(const char* p) {
  void* db = nullptr;
  sqlite3_open_v2(p, &db, 1, nullptr);
  return db;
}
int attach_sql(void* db) { return sqlite3_exec(db, "ATTACH DATABASE 'pack.db' AS pack", nullptr, nullptr, nullptr); }
int attach_formatted(void* db, const char* dir) {
  char sql[256];
  std::snprintf(sql, sizeof sql, "ATTACH DATABASE '%s/pack.db' AS pack", dir);
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}
int attach_bound(void* db) {
  void* stmt = nullptr;
  return sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS pack", -1, &stmt, nullptr);
}
int attach_joined(void* db, const std::string& dir) {
  const std::string sql = "ATTACH DATABASE '" + dir + "' AS o";
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}
int attach_pieces(void* db, const std::string& dir) {
  std::string sql = "ATTACH";
  sql += " DATABASE '";
  sql += dir;
  sql += "' AS o";
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}
int curl_file_url(void* h) {
  auto setopt = reinterpret_cast<SetOpt>(dlsym(lib, "curl_easy_setopt"));
  return setopt(h, 10002, "file:///var/lib/tarnwick/pack.enc.json");
}
int curl_protocols(void* h) {
  auto setopt = reinterpret_cast<SetOpt>(dlsym(lib, "curl_easy_setopt"));
  return setopt(h, 10318, "https,file");
}
void* curl_mime_by_name() { return dlsym(lib, "curl_mime_filedata"); }
void* vips_by_name() { return dlsym(lib, "vips_image_new_from_file"); }
void* vips_loader_by_name() { return dlsym(lib, "vips_jpegload"); }
void* vips_direct(const char* p) {
  void* out = nullptr;
  vips_pngload(p, &out, nullptr);
  return out ? out : vips_image_new_from_file(p, nullptr);
}

// Near misses, named by nothing: a buffer loader, web protocols, SQL and texts that only look alike.
int clean_libs(void* h, void* db) {
  auto setopt = reinterpret_cast<SetOpt>(dlsym(lib, "curl_easy_setopt"));
  setopt(h, 10318, "http,https");
  setopt(h, 10002, "https://example.org/pack file: a");
  (void)dlsym(lib, "vips_image_new_from_buffer");
  (void)dlsym(lib, "vips_foreign_find_load_buffer");
  sqlite3_exec(db, "SELECT attachment_count FROM jobs WHERE id = ?", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "attachments", nullptr, nullptr, nullptr);
  return sqlite3_exec(db, "DETACH DATABASE other; SELECT 'attachments: 2'", nullptr, nullptr, nullptr);
}
}  // namespace scratch
"""

A = r"""#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "util/fs.hpp"
#include "spell.hh"
#include "spell.ipp"

#define READ_PACK(p) tw::read_file(p)

namespace scratch {
ssize_t read_there(int fd, char* b, std::size_t n);

std::string plain_open_read(const char* p) {
  using namespace std;
  int fd = open(p, O_RDONLY);
  char b[64];
  ssize_t n = read(fd, b, sizeof b);
  close(fd);
  return std::string(b, n > 0 ? n : 0);
}
int open_here(const char* p) { return ::open(p, O_RDONLY); }
std::string open64_read(const char* p) {
  int fd = ::open64(p, O_RDONLY);
  char b[64];
  ssize_t n = ::pread64(fd, b, sizeof b, 0);
  ::close(fd);
  return std::string(b, n > 0 ? n : 0);
}
void* mmap64_map(int fd) { return ::mmap64(nullptr, 64, PROT_READ, MAP_PRIVATE, fd, 0); }
std::string popen_cat() {
  std::FILE* f = ::popen("cat pack.enc.json", "r");
  char b[64];
  std::size_t n = std::fread(b, 1, sizeof b, f);
  ::pclose(f);
  return std::string(b, n);
}
std::string ifstream_read(const char* p) {
  std::basic_ifstream<char> in(p);
  std::string s;
  in >> s;
  return s;
}
bool filebuf_read(const char* p) {
  std::filebuf b;
  return b.open(p, std::ios::in) != nullptr;
}
std::string macro_read() { return READ_PACK("pack.enc.json").value_or(""); }
std::string pointer_read() {
  auto* f = &tw::read_file;
  return f("pack.enc.json", 1u << 20).value_or("");
}
tw::Result<std::string> (*kReader)(const tw::fs::path&, std::size_t) = &tw::read_file;
std::size_t lambda_read(int fd) {
  auto take = [fd](char* b, std::size_t n) { return ::read(fd, b, n); };
  char b[8];
  return static_cast<std::size_t>(take(b, sizeof b));
}
template <typename T>
T template_read(const char* p) { return static_cast<T>(::open(p, O_RDONLY)); }

// The one reader and the writers: nothing here is named.
std::string clean(const char* p) {
  tw::Status w = tw::write_file_atomic(p, "{}");
  (void)w;
  return tw::read_data_file(p, 64).value_or("");
}

std::string use_all(const char* p) {
  return hh_read(p) + ipp_read(p) + tw::slurp_pack(p) + std::to_string(template_read<long>(p)) +
         std::to_string(read_there(open_here(p), nullptr, 0)) + clean(p);
}
}  // namespace scratch
"""

B = r"""#include <unistd.h>

#include <cstddef>

namespace scratch {
ssize_t read_there(int fd, char* b, std::size_t n) { return ::read(fd, b, n); }
}  // namespace scratch
"""

FS_HPP_HELPER = r"""
inline std::string slurp_pack(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  std::string s(64, '\0');
  const ssize_t n = ::read(fd, s.data(), s.size());
  ::close(fd);
  s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return s;
}

}  // namespace tw
"""

FS_CPP_HELPER = r"""
namespace tw {
Result<std::string> read_descriptor(int fd, const fs::path& p) { return read_open_file(fd, p, 1u << 20); }
}  // namespace tw
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    cxx, root = argv
    src = os.path.join(root, "src")
    with open(os.path.join(src, "util", "fs.hpp"), encoding="utf-8") as f:
        fs_hpp = f.read()
    with open(os.path.join(src, "util", "fs.cpp"), encoding="utf-8") as f:
        fs_cpp = f.read()
    end = fs_hpp.rindex("}  // namespace tw")
    fs_hpp = "#include <fcntl.h>\n#include <unistd.h>\n" + fs_hpp[:end] + FS_HPP_HELPER
    with tempfile.TemporaryDirectory(prefix="tw-data-reads-") as tmp:
        write(os.path.join(tmp, "util", "fs.hpp"), fs_hpp)
        write(os.path.join(tmp, "util", "fs.cpp"), fs_cpp + FS_CPP_HELPER)
        write(os.path.join(tmp, "spell.hh"), HH)
        write(os.path.join(tmp, "spell.ipp"), IPP)
        write(os.path.join(tmp, "a.cpp"), A)
        write(os.path.join(tmp, "b.cpp"), B)
        write(os.path.join(tmp, "libs.cpp"), LIBS)
        # Objects where CMake puts them: the copy of util/fs.cpp in the core library's folder.
        sources = [(os.path.join(tmp, "a.cpp"), os.path.join(tmp, "CMakeFiles", "scratch.dir", "a.cpp.o")),
                   (os.path.join(tmp, "b.cpp"), os.path.join(tmp, "CMakeFiles", "scratch.dir", "b.cpp.o")),
                   (os.path.join(tmp, "libs.cpp"), os.path.join(tmp, "CMakeFiles", "scratch.dir", "libs.cpp.o")),
                   (os.path.join(tmp, "util", "fs.cpp"), os.path.join(tmp, "CMakeFiles", "tarnwick_core.dir", "fs.cpp.o"))]

        def compile_one(source_and_object):
            source, obj = source_and_object
            os.makedirs(os.path.dirname(obj), exist_ok=True)
            r = subprocess.run([cxx, "-std=c++20", "-O0", "-g0", "-ffunction-sections", "-fdata-sections",
                                "-I", tmp, "-I", src, "-c", source, "-o", obj], capture_output=True, text=True)
            return obj, r

        with ThreadPoolExecutor(max_workers=4) as pool:
            built = list(pool.map(compile_one, sources))
        for obj, r in built:
            if r.returncode != 0:
                print(f"{obj}: the scratch source does not compile:\n{r.stderr}")
                return 1
        check = subprocess.run([sys.executable, "-B", os.path.join(HERE, "check_data_reads.py"), "--partial"] +
                               [obj for obj, _ in built], capture_output=True, text=True)
    named = set()
    for line in check.stdout.splitlines():
        m = re.match(r"^(\S+): (open|stdio|read|mmap|syscall|glib|file stream|fmt file|read_file|reader helper"
                     r"|file copy|sqlite open|sqlite attach|file url|curl file|vips file) \(", line)
        if m:
            named.add((m.group(1), m.group(2)))
    problems = [f"missed: {fn} ({way})" for fn, way in sorted(PLANTED - named)]
    problems += [f"named though not planted: {fn} ({way})" for fn, way in sorted(named - PLANTED)]
    if check.returncode != 1:
        problems.append(f"the check exited {check.returncode}, not 1")
    if problems:
        print(check.stdout + check.stderr)
        print("\n".join(problems))
        return 1
    print(f"each of the {len(PLANTED)} planted reads is named, and nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
