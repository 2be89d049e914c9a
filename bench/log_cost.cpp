// Counts the instructions of one logging case under callgrind.
//
//   log_cost CASE COUNT [--own-devlog] [--whole-run]
//       runs CASE twice to warm up (lazy binding, the syslog connection),
//       then COUNT times, collecting only around each run (start valgrind
//       with --collect-atstart=no); --whole-run skips the warm-up and
//       leaves collection to valgrind's --toggle-collect=FUNCTION.
//       Console output goes to /dev/null, or for the console_pipe cases
//       to a line-buffered pipe, drained after each run. --own-devlog binds /dev/log
//       (replacing what is there: only in a private /dev).
//   log_cost check
//       shows that each floor writes the very text of its case.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include "log_cases.h"

namespace {

int devlog_fd = -1;

void drain() {
    if (devlog_fd >= 0) bench_drain(devlog_fd, nullptr, 0);
    char chunk[4096];
    while (bench_console_pipe >= 0 && read(bench_console_pipe, chunk, sizeof chunk) > 0) {
    }
}

int measure(const log_case *c, long count, bool whole_run) {
    if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
    c->setup();
    // With --whole-run valgrind counts every call: no warm-up then.
    for (int i = 0; i < (whole_run ? 0 : 2); i++) {
        c->run();
        drain();
    }
    for (long i = 0; i < count; i++) {
        if (!whole_run) CALLGRIND_TOGGLE_COLLECT;
        c->run();
        if (!whole_run) CALLGRIND_TOGGLE_COLLECT;
        drain();
    }
    fflush(stdout);
    return 0;
}

// The text after the syslog header "<pri>timestamp ident: ".
const char *after_ident(const char *datagram) {
    const char *p = strstr(datagram, "bench: ");
    return p != nullptr ? p + 7 : datagram;
}

bool check_syslog() {
    if (devlog_fd < 0) {
        printf("check syslog: skipped, /dev/log cannot be bound here\n");
        return true;
    }
    char product[512], floor[512];
    log_case_find("syslog")->setup();
    drain();
    log_case_find("syslog")->run();
    bench_drain(devlog_fd, product, sizeof product);
    log_case_find("syslog_floor")->run();
    bench_drain(devlog_fd, floor, sizeof floor);
    const bool same = strcmp(after_ident(product), after_ident(floor)) == 0;
    printf("check syslog: %s\n  case:  %s\n  floor: %s\n", same ? "same text" : "DIFFERENT",
           product, floor);
    return same;
}

// "<pri>Mmm dd hh:mm:ss ident: text": the same datagram but for the time.
bool same_but_time(const char *a, const char *b) {
    const char *end_a = strchr(a, '>'), *end_b = strchr(b, '>');
    if (end_a == nullptr || end_b == nullptr || end_a - a != end_b - b) return false;
    const size_t stamp = 15;
    return strncmp(a, b, static_cast<size_t>(end_a - a)) == 0 && strlen(end_a) > stamp &&
           strlen(end_b) > stamp && strcmp(end_a + 1 + stamp, end_b + 1 + stamp) == 0;
}

bool check_syslog_bounded() {
    if (devlog_fd < 0) return true;
    char product[512], floor[512];
    log_case_find("syslog_bounded")->setup();
    drain();
    log_case_find("syslog_bounded")->run();
    bench_drain(devlog_fd, product, sizeof product);
    log_case_find("syslog_floor")->run();
    bench_drain(devlog_fd, floor, sizeof floor);
    const bool same = same_but_time(product, floor);
    printf("check bounded syslog: %s\n  case:  %s\n  floor: %s\n",
           same ? "same datagram" : "DIFFERENT", product, floor);
    return same;
}

// Both lines minus the timestamp (23 characters), which may differ.
bool check_console() {
    char path[] = "/tmp/log_cost.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    fflush(stdout);
    const int saved = dup(1);
    dup2(fd, 1);
    log_case_find("console")->setup();
    log_case_find("console")->run();
    log_case_find("console_floor")->run();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    char lines[2][512] = {{0}, {0}};
    FILE *in = fdopen(fd, "r");
    rewind(in);
    for (auto &line : lines) {
        if (fgets(line, sizeof line, in) == nullptr) line[0] = '\0';
    }
    fclose(in);
    unlink(path);
    const bool same = strlen(lines[0]) > 23 && strcmp(lines[0] + 23, lines[1] + 23) == 0;
    printf("check console: %s\n  case:  %s  floor: %s", same ? "same text" : "DIFFERENT", lines[0],
           lines[1]);
    return same;
}

}  // namespace

int main(int argc, char **argv) {
    bool whole_run = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--own-devlog") == 0) devlog_fd = bench_bind_devlog();
        if (strcmp(argv[i], "--whole-run") == 0) whole_run = true;
    }
    if (argc >= 2 && strcmp(argv[1], "check") == 0) {
        const bool syslog_same = check_syslog();
        const bool bounded_same = check_syslog_bounded();
        const bool console_same = check_console();
        return syslog_same && bounded_same && console_same ? 0 : 1;
    }
    const log_case *c = argc >= 3 ? log_case_find(argv[1]) : nullptr;
    if (c == nullptr) {
        fprintf(stderr, "usage: log_cost CASE COUNT [--own-devlog] [--whole-run] | check\n");
        return 2;
    }
    return measure(c, strtol(argv[2], nullptr, 10), whole_run);
}
