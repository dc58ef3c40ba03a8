// A preloadable library (LD_PRELOAD) that makes a process's syncs of its database file fail or
// end the process, so tests can cut a multi-step storage operation at any of its commits.
//
// It stands in for fdatasync and fsync. Only calls on a file whose path ends in "data.tarn" are
// counted, and only while one of these environment variables is set (a test sets one in the
// middle of a run, through os.environ, to arm the library just before the operation it probes):
//   SYNC_FAULT_KILL_AFTER=k  the k-th counted sync completes, then the process gets SIGKILL (a
//                            crash right after that commit became durable);
//   SYNC_FAULT_FAIL_AFTER=k  the first k counted syncs work, every later one fails with EIO;
//   SYNC_FAULT_SLOW_MS=n     every counted sync takes n milliseconds more (a slow device), and
//   SYNC_FAULT_COUNT_FILE=p  gets one byte appended to file p per counted sync (with the one
//                            above: how many syncs the writes of a test cost).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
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

// One byte per counted sync, appended through a descriptor opened at the first one.
static void note_sync(void) {
  static int out = -1;
  const char* path = getenv("SYNC_FAULT_COUNT_FILE");
  if (path == NULL || *path == '\0') return;
  if (__atomic_load_n(&out, __ATOMIC_ACQUIRE) < 0) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int none = -1;
    if (fd >= 0 && !__atomic_compare_exchange_n(&out, &none, fd, 0, __ATOMIC_ACQ_REL,
                                                __ATOMIC_ACQUIRE)) {
      close(fd);
    }
  }
  int fd = __atomic_load_n(&out, __ATOMIC_ACQUIRE);
  if (fd >= 0) (void)!write(fd, "s", 1);
}

static int faulty_sync(int fd, int (*real)(int)) {
  const long kill_after = setting("SYNC_FAULT_KILL_AFTER");
  const long fail_after = setting("SYNC_FAULT_FAIL_AFTER");
  const long slow_ms = setting("SYNC_FAULT_SLOW_MS");
  if ((kill_after < 0 && fail_after < 0 && slow_ms < 0) || !is_database_file(fd)) return real(fd);
  if (slow_ms > 0) {
    struct timespec pause = {slow_ms / 1000, (slow_ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  note_sync();
  const long seen = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
  if (fail_after >= 0 && seen > fail_after) {
    errno = EIO;
    return -1;
  }
  int rc = real(fd);
  if (kill_after >= 0 && seen >= kill_after) raise(SIGKILL);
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
