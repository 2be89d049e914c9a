/* The system calls of LINES console lines, through fprintf or the library,
 * on a standard stream in a given buffering: run under strace, which counts
 * the calls between the two marks (a write to descriptor -1).
 *
 *   console_syscalls fprintf|vesk stdout|stderr pipe|null default|full|line|none LINES
 *
 * A pipe is drained by a child process, so that writes never wait. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vesk/log.h"

static void mark(void) {
    if (write(-1, "vesk-region", 11) < 0) {
        /* the mark is the failed call itself */
    }
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s fprintf|vesk stdout|stderr pipe|null default|full|line|none LINES\n",
                argv[0]);
        return 2;
    }
    const int library = strcmp(argv[1], "vesk") == 0;
    const int on_stderr = strcmp(argv[2], "stderr") == 0;
    FILE *stream = on_stderr ? stderr : stdout;
    const int fd = on_stderr ? 2 : 1;
    const int lines = atoi(argv[5]);
    pid_t drainer = -1;
    if (strcmp(argv[3], "pipe") == 0) {
        int p[2];
        if (pipe(p) != 0) return 1;
        drainer = fork();
        if (drainer == 0) {
            close(p[1]);
            char chunk[4096];
            while (read(p[0], chunk, sizeof chunk) > 0) {
            }
            _exit(0);
        }
        close(p[0]);
        dup2(p[1], fd);
        close(p[1]);
    } else {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, fd);
        close(null);
    }
    if (strcmp(argv[4], "full") == 0) setvbuf(stream, NULL, _IOFBF, BUFSIZ);
    if (strcmp(argv[4], "line") == 0) setvbuf(stream, NULL, _IOLBF, 0);
    if (strcmp(argv[4], "none") == 0) setvbuf(stream, NULL, _IONBF, 0);
    log_init("bench", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    mark();
    for (int i = 0; i < lines; i++) {
        if (!library) {
            fprintf(stream, "%s bench:  sent %d bytes to %s\n",
                    on_stderr ? "[\033[1m\033[33mWRN\033[0m]" : "[\033[1m\033[32mINF\033[0m]", i,
                    "gateway");
        } else if (on_stderr) {
            vesk_warn("sent %d bytes to %s", i, "gateway");
        } else {
            vesk_info("sent %d bytes to %s", i, "gateway");
        }
    }
    mark();
    fflush(stream);
    close(fd);
    if (drainer > 0) waitpid(drainer, NULL, 0);
    return 0;
}
