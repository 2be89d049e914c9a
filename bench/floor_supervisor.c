/* The least a supervisor can be: fork, exec, wait, pause, again; SIGUSR1
 * sends SIGTERM to the child, waits for its end and ends. No logging, no
 * options.
 * Usage: floor_supervisor PAUSE_SECONDS PROGRAM [ARGS...] */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const time_t pause_s = (time_t)strtol(argv[1], NULL, 10);
    sigset_t set, initial;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, &initial);
    for (;;) {
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            sigprocmask(SIG_SETMASK, &initial, NULL);
            execv(argv[2], argv + 2);
            _exit(127);
        }
        for (;;) {
            if (sigwaitinfo(&set, NULL) == SIGUSR1) {
                kill(child, SIGTERM);
                waitpid(child, NULL, 0);
                return 1;
            }
            if (waitpid(child, NULL, WNOHANG) == child) break;
        }
        const struct timespec pause = {pause_s, 0};
        if (sigtimedwait(&set, NULL, &pause) == SIGUSR1) return 1;
    }
}
