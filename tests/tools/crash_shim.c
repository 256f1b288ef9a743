/* A preloaded test helper that ends, fails or pauses a program at a chosen rename, link or
 * SQLite commit, so that a test can cut an operation at a named step, or run a second program
 * beside it, without any hook in the product code.
 *
 *   TW_CRASH_SHIM=CALL:NAME:N:WHEN
 *     CALL  rename (rename, renameat, renameat2), link (link, linkat), any (either), or commit
 *           (a transaction committed to a database in WAL mode, seen through sqlite3_wal_hook on
 *           each connection sqlite3_open_v2 opens; WHEN after or pause-after only)
 *     NAME  last component of the new name (commit: of the database file), or * for every name
 *     N     the N-th matching call (counted from 1, over all threads)
 *     WHEN  before: _exit(137) instead of the call; after: make the call, then _exit(137);
 *           fail: that call and every later matching one fail with ENOSPC;
 *           pause: write "paused\n" to the event descriptor, then wait until one byte (or the
 *           end) can be read from the release descriptor, then make the call;
 *           pause-after: make the call, then pause as above
 *   TW_CRASH_EVENT_FD=K    a descriptor the program inherited, for the lines above; the first
 *                          flock(2) that fails with EWOULDBLOCK also writes "busy\n" (the program
 *                          is waiting for a lock another one holds)
 *   TW_CRASH_RELEASE_FD=K  a descriptor the program inherited, read at a pause
 *
 * Under AddressSanitizer the runtime must come first in LD_PRELOAD ("libasan.so:this.so").
 * Built without sanitizers; it only forwards to the next definition of each call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

enum { CALL_RENAME = 1, CALL_LINK = 2, CALL_COMMIT = 4 };
enum { AT_BEFORE, AT_AFTER, AT_FAIL, AT_PAUSE, AT_PAUSE_AFTER };

static int armed, calls, when;
static long nth;
static char name[256];
static long seen;
static int event_fd = -1, release_fd = -1;
static int busy_told;

static int env_fd(const char* var) {
  const char* v = getenv(var);
  if (!v) return -1;
  char* end = NULL;
  long fd = strtol(v, &end, 10);
  if (!*v || *end || fd < 0 || fd > 65535) {
    fprintf(stderr, "crash_shim: bad %s\n", var);
    _exit(126);
  }
  return (int)fd;
}

__attribute__((constructor)) static void parse_spec(void) {
  event_fd = env_fd("TW_CRASH_EVENT_FD");
  release_fd = env_fd("TW_CRASH_RELEASE_FD");
  const char* spec = getenv("TW_CRASH_SHIM");
  if (!spec) return;
  char call[16] = {0}, at[16] = {0};
  if (sscanf(spec, "%15[^:]:%255[^:]:%ld:%15s", call, name, &nth, at) != 4 || nth < 1) {
    fprintf(stderr, "crash_shim: bad TW_CRASH_SHIM\n");
    _exit(126);
  }
  calls = strcmp(call, "rename") == 0   ? CALL_RENAME
          : strcmp(call, "link") == 0   ? CALL_LINK
          : strcmp(call, "any") == 0    ? CALL_RENAME | CALL_LINK
          : strcmp(call, "commit") == 0 ? CALL_COMMIT
                                        : 0;
  when = strcmp(at, "before") == 0        ? AT_BEFORE
         : strcmp(at, "after") == 0       ? AT_AFTER
         : strcmp(at, "fail") == 0        ? AT_FAIL
         : strcmp(at, "pause") == 0       ? AT_PAUSE
         : strcmp(at, "pause-after") == 0 ? AT_PAUSE_AFTER
                                          : -1;
  if (!calls || when < 0 || ((when == AT_PAUSE || when == AT_PAUSE_AFTER) && (event_fd < 0 || release_fd < 0)) ||
      (calls == CALL_COMMIT && when != AT_AFTER && when != AT_PAUSE_AFTER)) {
    fprintf(stderr, "crash_shim: bad TW_CRASH_SHIM\n");
    _exit(126);
  }
  armed = 1;
}

static void tell(const char* line) {
  if (event_fd < 0) return;
  size_t n = strlen(line);
  while (n > 0) {
    ssize_t w = write(event_fd, line, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    line += w;
    n -= (size_t)w;
  }
}

static void pause_here(void) {
  int saved = errno;
  tell("paused\n");
  char c;
  while (read(release_fd, &c, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

/* 0: go on; 1: the call is the chosen one (or a later one for fail). */
static int chosen(int call, const char* path) {
  if (!armed || !(calls & call) || !path) return 0;
  const char* slash = strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  if (strcmp(name, "*") != 0 && strcmp(name, last) != 0) return 0;
  long k = __atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST);
  return when == AT_FAIL ? k >= nth : k == nth;
}

#define FORWARD(ret, fn, params, args, call, path)         \
  ret fn params {                                          \
    static ret(*real) params;                              \
    if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, #fn); \
    int hit = chosen(call, path);                          \
    if (hit && when == AT_FAIL) {                          \
      errno = ENOSPC;                                      \
      return -1;                                           \
    }                                                      \
    if (hit && when == AT_BEFORE) _exit(137);              \
    if (hit && when == AT_PAUSE) pause_here();             \
    ret r = real args;                                     \
    if (hit && when == AT_PAUSE_AFTER) {                   \
      pause_here();                                        \
      return r;                                            \
    }                                                      \
    if (hit && when == AT_AFTER) _exit(137);               \
    return r;                                              \
  }

FORWARD(int, rename, (const char* a, const char* b), (a, b), CALL_RENAME, b)
FORWARD(int, renameat, (int fa, const char* a, int fb, const char* b), (fa, a, fb, b), CALL_RENAME, b)
FORWARD(int, renameat2, (int fa, const char* a, int fb, const char* b, unsigned f), (fa, a, fb, b, f), CALL_RENAME, b)
FORWARD(int, link, (const char* a, const char* b), (a, b), CALL_LINK, b)
FORWARD(int, linkat, (int fa, const char* a, int fb, const char* b, int f), (fa, a, fb, b, f), CALL_LINK, b)

int flock(int fd, int op) {
  static int (*real)(int, int);
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  int r = real(fd, op);
  if (r != 0 && errno == EWOULDBLOCK && event_fd >= 0 &&
      __atomic_exchange_n(&busy_told, 1, __ATOMIC_SEQ_CST) == 0) {
    int saved = errno;
    tell("busy\n");
    errno = saved;
  }
  return r;
}

/* SQLite, reached through the next definitions (the program's own library). */
typedef struct sqlite3 sqlite3;

/* After each commit. It stands in for the library's automatic checkpoint, which the same hook
 * slot holds (1000 pages, its default). */
static int committed(void* arg, sqlite3* db, const char* schema, int pages) {
  (void)arg;
  static const char* (*filename)(sqlite3*, const char*);
  static int (*checkpoint)(sqlite3*, const char*);
  if (!filename) filename = (const char* (*)(sqlite3*, const char*))dlsym(RTLD_NEXT, "sqlite3_db_filename");
  if (!checkpoint) checkpoint = (int (*)(sqlite3*, const char*))dlsym(RTLD_NEXT, "sqlite3_wal_checkpoint");
  if (chosen(CALL_COMMIT, filename ? filename(db, schema) : NULL)) {
    if (when == AT_AFTER) _exit(137);
    pause_here();
  }
  if (pages >= 1000 && checkpoint) checkpoint(db, schema);
  return 0;
}

int sqlite3_open_v2(const char* file, sqlite3** db, int flags, const char* vfs) {
  static int (*real)(const char*, sqlite3**, int, const char*);
  static void* (*wal_hook)(sqlite3*, int (*)(void*, sqlite3*, const char*, int), void*);
  if (!real) real = (int (*)(const char*, sqlite3**, int, const char*))dlsym(RTLD_NEXT, "sqlite3_open_v2");
  if (!wal_hook)
    wal_hook = (void* (*)(sqlite3*, int (*)(void*, sqlite3*, const char*, int), void*))dlsym(RTLD_NEXT,
                                                                                              "sqlite3_wal_hook");
  int rc = real(file, db, flags, vfs);
  if (rc == 0 && armed && (calls & CALL_COMMIT) && *db && wal_hook) wal_hook(*db, committed, NULL);
  return rc;
}
