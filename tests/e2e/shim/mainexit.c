/* A daemon whose main thread ends while another thread runs on, as one that
 * calls pthread_exit() from main() after starting its workers: its
 * /proc/PID/stat shows Z, yet the process runs and answers signals.
 *
 * mainexit PIDFILE   writes its PID to PIDFILE (a temporary file renamed
 *                    into place), then ends its main thread; TERM ends it.
 */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static void *idle(void *arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  pthread_t worker;
  if (pthread_create(&worker, NULL, idle, NULL) != 0) return 1;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.%d", argv[1], (int)getpid());
  FILE *f = fopen(tmp, "w");
  if (!f) return 1;
  fprintf(f, "%d\n", (int)getpid());
  if (fclose(f) != 0 || rename(tmp, argv[1]) != 0) return 1;
  pthread_exit(NULL);
}
