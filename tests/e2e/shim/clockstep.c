/* Preloaded into the tool by the end-to-end scenarios: the wall clock
 * (time, gettimeofday, clock_gettime of CLOCK_REALTIME and its coarse form)
 * runs as many seconds off as the file named by CLOCKSTEP_FILE says, read
 * afresh at every call (the file's name is taken when the library is
 * loaded), so that a scenario can step the clock while the
 * tool waits. The monotonic clocks are left alone: they are what a wait
 * must measure.
 *
 *   cc -shared -fPIC -O2 -o clockstep.so clockstep.c
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Taken when the library is loaded: the tool clears its own environment of
 * every variable it does not know before it waits for anything. */
static char path[4096];

__attribute__((constructor)) static void remember_path(void) {
  const char *p = getenv("CLOCKSTEP_FILE");
  if (p && strlen(p) < sizeof path) strcpy(path, p);
}

static long offset(void) {
  if (!path[0]) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return strtol(buf, NULL, 10);
}

static int real_clock(clockid_t id, struct timespec *ts) { return (int)syscall(SYS_clock_gettime, id, ts); }

int clock_gettime(clockid_t id, struct timespec *ts) {
  int rc = real_clock(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += offset();
  return rc;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t *t) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (t) *t = ts.tv_sec;
  return ts.tv_sec;
}
