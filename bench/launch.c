/* Appends "exec <CLOCK_MONOTONIC ns>" to FILE, then executes PROGRAM: the
 * start-up figures count from here. Small and static, so that nothing of
 * the harness's own exec is counted.  Usage: launch FILE PROGRAM [ARGS...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 2;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    char line[48];
    int n = snprintf(line, sizeof line, "exec %lld\n",
                     (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
    if (n < 0 || write(fd, line, (size_t)n) != n) return 2;
    close(fd);
    execv(argv[2], argv + 2);
    return 127;
}
