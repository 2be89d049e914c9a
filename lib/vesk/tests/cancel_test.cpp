// A C++ caller whose thread is cancelled inside a console line: its
// destructors run and its lock is let go, as when fprintf is cancelled in the
// same place. Built against the shared and against the static library.
#include "vesk/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex caller_mutex;
volatile int destructors_run;
volatile int lines_started;
bool through_fprintf;

struct counts_its_end {
    ~counts_its_end() { destructors_run = destructors_run + 1; }
};

// Logs into a pipe that nobody reads, holding the caller's lock: the line's
// write waits until the thread is cancelled there.
void *log_under_lock(void *) {
    counts_its_end guard;
    std::lock_guard<std::mutex> lock(caller_mutex);
    for (;;) {
        lines_started = lines_started + 1;
        if (through_fprintf) {
            fprintf(stdout, "a line that waits for room in the pipe\n");
        } else {
            vesk_info("%s", "a line that waits for room in the pipe");
        }
    }
    return nullptr;
}

// In a child of its own, as its stdout is a pipe that fills: 0 when the
// destructors ran and the lock is free, else what went wrong.
int cancel_in_a_line() {
    log_init("t", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    int p[2];
    if (pipe(p) != 0) return 10;
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    dup2(p[1], STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    pthread_t t;
    if (pthread_create(&t, nullptr, log_under_lock, nullptr) != 0) return 11;
    // The pipe is full and the thread waits in its write: it started a line
    // that has not returned for a while.
    const timespec wait = {0, 200000000};
    nanosleep(&wait, nullptr);
    int before = lines_started;
    nanosleep(&wait, nullptr);
    if (lines_started != before) return 12;
    pthread_cancel(t);
    pthread_join(t, nullptr);
    if (destructors_run != 1) return 13;
    if (!caller_mutex.try_lock()) return 14;
    caller_mutex.unlock();
    return 0;
}

int run_in_child(bool with_fprintf) {
    const pid_t pid = fork();
    if (pid == 0) {
        through_fprintf = with_fprintf;
        alarm(20);
        _exit(cancel_in_a_line());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Cancel, CallersDestructorsRunAsWithFprintf) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "glibc unwinds a cancelled thread by a longjmp that ASan does not see";
#endif
    // 12: never waited in a line; 13: destructors skipped; 14: lock held.
    EXPECT_EQ(run_in_child(true), 0) << "fprintf itself";
    EXPECT_EQ(run_in_child(false), 0) << "the library";
}

}  // namespace
