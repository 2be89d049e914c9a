// Soak: the real supervisor restarts a pelk that ends at once, with the
// 10 s pause shortened to 1 ms from outside (the tests' clock, x10000), for
// a given number of cycles. Its open descriptors, Private_Dirty memory,
// threads and zombie children must not grow: printed at the start (after a
// warm-up) and at the end.
//   soak [cycles]     (default 10000)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "run_support.h"

namespace {

// Whole lines are counted and dropped as they come: the output is large.
size_t cycles_seen;

void absorb(sup_run &r) {
    const size_t last_nl = r.out.rfind('\n');
    if (last_nl == std::string::npos) return;
    cycles_seen += count_of(r.out.substr(0, last_nl + 1), "starting pelk fork\n");
    r.out.erase(0, last_nl + 1);
}

size_t cycles_done(sup_run &r) {
    absorb(r);
    return cycles_seen;
}

bool run_until(sup_run &r, size_t cycles, long long deadline_us) {
    while (cycles_done(r) < cycles) {
        if (r.ended || now_us() > deadline_us) return false;
        run_pump(r, 20000);
    }
    return true;
}

// A zombie child exists for a moment after every end, and between fork and
// exec the child shares the supervisor's dirty pages (Private_Dirty then
// drops and Shared_Dirty rises): look many times, keep the lowest count of
// descriptors, threads and zombies, and the Private_Dirty seen most often
// while no child shares pages.
proc_figures settled_figures(sup_run &r) {
    proc_figures best = figures_of(r.pid);
    std::map<long, int> private_seen;
    for (int i = 0; i < 40; i++) {
        run_pump(r, 2000);
        const proc_figures f = figures_of(r.pid);
        if (f.fds < best.fds) best.fds = f.fds;
        if (f.threads < best.threads) best.threads = f.threads;
        if (f.zombies < best.zombies) best.zombies = f.zombies;
        if (f.shared_dirty_kb == 0) private_seen[f.private_dirty_kb]++;
    }
    best.private_dirty_kb = -1;  // none seen: fails as implausible
    int most = 0;
    for (const auto &seen : private_seen) {
        if (seen.second > most) {
            most = seen.second;
            best.private_dirty_kb = seen.first;
        }
    }
    return best;
}

void print_figures(const char *when, size_t cycles, const proc_figures &f) {
    printf("soak %-5s after %6zu cycles: fds %d, Private_Dirty %ld kB, threads %d, zombies %d\n",
           when, cycles, f.fds, f.private_dirty_kb, f.threads, f.zombies);
}

}  // namespace

int main(int argc, char **argv) {
    const size_t cycles = argc > 1 ? static_cast<size_t>(atol(argv[1])) : 10000;
    const size_t warm_up = 100;
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::vector<std::string> env = {
        "PATH=" + std::string(pelk_dir) + ":/usr/bin:/bin",
        "TEST_PELK_END=exit:0",
        "TEST_PELK_MAX_MS=5000",
        "LD_PRELOAD=" + std::string(faketime_lib),
        "ZUDUREZAZ_TEST_CLOCK=x10000",
        "LC_ALL=C",
    };
    sup_run r;
    if (!run_start(r, {"zudurezaz", "-f"}, env)) return 1;
    const long long t0 = now_us();
    const long long deadline = t0 + 900LL * 1000000;
    int status = 1;
    if (run_until(r, warm_up, deadline)) {
        const proc_figures start = settled_figures(r);
        print_figures("start", cycles_done(r), start);
        if (run_until(r, cycles, deadline)) {
            const proc_figures end = settled_figures(r);
            print_figures("end", cycles_done(r), end);
            const bool grew = end.fds > start.fds || end.private_dirty_kb > start.private_dirty_kb ||
                              end.threads > start.threads || end.zombies > start.zombies;
            const bool errors = r.err.find("unable") != std::string::npos ||
                                r.err.find("wait error") != std::string::npos;
            if (grew) fprintf(stderr, "soak: a figure grew\n");
            if (errors) fprintf(stderr, "soak: error lines:\n%s", r.err.c_str());
            const bool implausible = start.fds < 3 || start.threads != 1 || start.private_dirty_kb <= 0 ||
                                     end.private_dirty_kb <= 0;
            if (implausible) fprintf(stderr, "soak: implausible figures\n");
            status = grew || errors || implausible ? 1 : 0;
        } else {
            fprintf(stderr, "soak: stopped at %zu cycles\n", cycles_done(r));
        }
    }
    kill(r.pid, SIGUSR1);
    if (!run_wait(r, 2000) || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 1) {
        fprintf(stderr, "soak: the stop request did not end it with status 1\n");
        status = 1;
    }
    run_cleanup(r);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    printf("soak: %.1f s\n", static_cast<double>(now_us() - t0) / 1e6);
    return status;
}
