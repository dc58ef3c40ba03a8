// A preloadable library (LD_PRELOAD) that makes a process's syncs of its database file fail or
// end the process, so tests can cut a multi-step storage operation at any of its commits.
//
// It stands in for fdatasync and fsync. Only calls on a file whose path ends in "data.tarn" are
// counted, and only while one of these environment variables is set (a test sets one in the
// middle of a run, through os.environ, to arm the library just before the operation it probes):
//   SYNC_FAULT_KILL_AFTER=k  the k-th counted sync completes, then the process gets SIGKILL (a
//                            crash right after that commit became durable);
//   SYNC_FAULT_FAIL_AFTER=k  the first k counted syncs work, every later one fails with EIO.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long counted;

static long setting(const char* name) {
  const char* value = getenv(name);
  return value != NULL && *value != '\0' ? atol(value) : -1;
}

static int is_database_file(int fd) {
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  static const char suffix[] = "data.tarn";
  size_t len = (size_t)n;
  return len >= sizeof suffix - 1 && strcmp(path + len - (sizeof suffix - 1), suffix) == 0;
}

static int faulty_sync(int fd, int (*real)(int)) {
  const long kill_after = setting("SYNC_FAULT_KILL_AFTER");
  const long fail_after = setting("SYNC_FAULT_FAIL_AFTER");
  if ((kill_after < 0 && fail_after < 0) || !is_database_file(fd)) return real(fd);
  ++counted;
  if (fail_after >= 0 && counted > fail_after) {
    errno = EIO;
    return -1;
  }
  int rc = real(fd);
  if (kill_after >= 0 && counted >= kill_after) raise(SIGKILL);
  return rc;
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return faulty_sync(fd, real);
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return faulty_sync(fd, real);
}
