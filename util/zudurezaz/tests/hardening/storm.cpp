// Stop-request storm: the real supervisor in the foreground with its console
// on pipes, a pelk that ends at once, the 10 s pause shortened to 10 ms from
// outside (the tests' clock, x1000), and one stop request (SIGUSR1, or the
// signal given) at a random moment once the handler is in place. Every trial
// must end within 1 s, with status 1 after SIGUSR1 and by the signal itself
// after another, with "Caught signal N" once and whole among whole lines;
// SIGCONT, then SIGTERM, must go to the child exactly when one was started
// and not yet reaped (its end not logged), unless the stop's own look
// reaped it first, and to nobody else. Forks, kills (also through a pidfd) and reaps are seen
// through observe.so. "stalled" runs it with a receiver at /dev/log that
// never reads, its queue full from the start (inside with-private-devlog
// only).
//   storm [trials] [jobs] [stalled|plain] [signal]
//   (default 1000 trials, 2 at a time, SIGUSR1)
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "run_support.h"

namespace {

enum outcome {
    before_logging,
    before_start,
    before_fork,
    with_child,
    with_ended_child,
    in_pause,
    failed,
    outcome_count
};
const char *const outcome_names[] = {
    "stopped before logging was set up (nothing logged, nobody signalled)",
    "stopped before the first start (nobody signalled)",
    "stopped after \"starting pelk fork\", before forking (nobody signalled)",
    "stopped with a child not yet reaped (SIGCONT and SIGTERM to it)",
    "stopped with a child that had ended, reaped by the stop's look (nobody signalled)",
    "stopped after an end was logged (nobody signalled)",
    "FAILED",
};

int stop_signal = SIGUSR1;

int trial_failed(const sup_run &r, const std::string &observed, const char *why) {
    fprintf(stderr, "trial failed: %s\n--- observed:\n%s--- stdout:\n%s--- stderr:\n%s---\n", why,
            observed.c_str(), r.out.c_str(), r.err.c_str());
    return failed;
}

// What the trial's records say; failed when a rule is broken.
int judge(const sup_run &r, const std::string &observed) {
    const bool usr1 = stop_signal == SIGUSR1;
    if (usr1 ? !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 1
             : !WIFSIGNALED(r.status) || WTERMSIG(r.status) != stop_signal) {
        return trial_failed(r, observed, usr1 ? "status is not 1" : "not ended by the stop signal");
    }
    std::vector<long> forks;
    std::vector<long> reaped_before_kill;  // children reaped before any kill
    std::vector<long> reaped_after_cont;   // children reaped after the first kill alone
    std::vector<long> kills;  // pid, signal, result
    std::vector<long> pidfds;  // pid, descriptor
    int raised = 0;           // the stop signal raised again by itself
    for (const std::string &line : lines_of(observed)) {
        long a = 0, b = 0, c = 0;
        if (sscanf(line.c_str(), "fork %ld", &a) == 1) forks.push_back(a);
        if (sscanf(line.c_str(), "reap %ld", &a) == 1) {
            if (kills.empty()) reaped_before_kill.push_back(a);
            if (kills.size() == 3) reaped_after_cont.push_back(a);
        }
        if (sscanf(line.c_str(), "pidfd %ld %ld", &a, &b) == 2) pidfds.insert(pidfds.end(), {a, b});
        if (sscanf(line.c_str(), "pidfd_kill %ld %ld %ld", &a, &b, &c) == 3) {
            long pid = -1;  // the latest pidfd opened on that descriptor
            for (size_t i = 0; i < pidfds.size(); i += 2) {
                if (pidfds[i + 1] == a) pid = pidfds[i];
            }
            kills.insert(kills.end(), {pid, b, c});
        }
        if (sscanf(line.c_str(), "kill %ld %ld %ld", &a, &b, &c) == 3) {
            if (a == r.pid && b == stop_signal) {
                raised++;
            } else {
                kills.insert(kills.end(), {a, b, c});
            }
        }
    }
    if (raised != (usr1 ? 0 : 1)) return trial_failed(r, observed, "the stop signal not raised once");
    // The handler is in place before logging is: a request in between ends
    // it silently, before anything is started.
    if (r.out.empty() && r.err.empty() && forks.empty() && kills.empty()) return before_logging;
    // Whole lines, the stop line once, and a blank line after it (the
    // format ends in its own newline).
    const std::string caught =
        "zudurezaz::ds_usr_exit_handler()  Caught signal " + std::to_string(stop_signal);
    if (count_of(r.out, "Caught signal") != 1 || count_of(r.out, caught + "\n\n") != 1) {
        return trial_failed(r, observed, "\"Caught signal N\" not once and whole");
    }
    const std::vector<std::string> lines = lines_of(r.out + r.err);
    for (size_t i = 0; i < lines.size(); i++) {
        const bool blank_after_stop = lines[i].empty() && i > 0 &&
                                      lines[i - 1].find(caught) != std::string::npos;
        if (!blank_after_stop && !is_console_line(lines[i])) {
            return trial_failed(r, observed, "a line is not whole");
        }
    }
    if ((r.out.empty() || r.out.back() != '\n') || (!r.err.empty() && r.err.back() != '\n')) {
        return trial_failed(r, observed, "output ends inside a line");
    }
    if (r.err.find("unable to start") != std::string::npos || r.err.find("wait error") != std::string::npos) {
        return trial_failed(r, observed, "unexpected error line");
    }
    const size_t ends = count_of(r.out, "pelk ended normally\n");
    const size_t starts = count_of(r.out, "starting pelk fork\n");
    // A request that comes while "starting pelk fork" is being logged is acted
    // on before the fork: then there is one start line more than forks.
    const bool stopped_before_fork = starts == forks.size() + 1 && forks.size() == ends;
    if ((starts != forks.size() && !stopped_before_fork) || forks.size() < ends ||
        forks.size() > ends + 1) {
        return trial_failed(r, observed, "forks and logged ends do not match");
    }
    if (forks.size() == ends) {
        if (!kills.empty()) return trial_failed(r, observed, "a kill without an unreaped child");
        if (stopped_before_fork) return before_fork;
        return forks.empty() ? before_start : in_pause;
    }
    // Its end not logged, yet reaped: by the stop's look before the SIGTERM,
    // which then goes to nobody.
    const long child = forks.back();
    if (std::find(reaped_before_kill.begin(), reaped_before_kill.end(), child) != reaped_before_kill.end()) {
        if (!kills.empty()) return trial_failed(r, observed, "a kill after the child was reaped");
        return with_ended_child;
    }
    // SIGCONT, then SIGTERM, each after a look: the SIGTERM goes to nobody
    // when the look between them found the child reaped.
    const auto sent = [&](size_t i, long sig) {
        return kills.size() >= i + 3 && kills[i] == child && kills[i + 1] == sig && kills[i + 2] == 0;
    };
    const bool ended_after_cont = kills.size() == 3 &&
        std::find(reaped_after_cont.begin(), reaped_after_cont.end(), child) != reaped_after_cont.end();
    if (!sent(0, SIGCONT) || !((kills.size() == 6 && sent(3, SIGTERM)) || ended_after_cont)) {
        return trial_failed(r, observed, "the unreaped child did not get one SIGCONT, then one SIGTERM");
    }
    return with_child;
}

int run_trial(std::mt19937 &rng, const std::string &observe_path) {
    const std::vector<std::string> env = {
        "PATH=" + std::string(pelk_dir) + ":/usr/bin:/bin",
        "TEST_PELK_END=exit:0",
        "TEST_PELK_MAX_MS=5000",
        "LD_PRELOAD=" + std::string(observe_lib) + " " + faketime_lib,
        "ZUDUREZAZ_TEST_CLOCK=x1000",
        "HARDENING_OBSERVE=" + observe_path,
        "LC_ALL=C",
    };
    unlink(observe_path.c_str());
    sup_run r;
    if (!run_start(r, {"zudurezaz", "-f"}, env)) return trial_failed(r, "", "cannot start");
    // A stop signal before the handler exists ends any program; not a
    // moment this storm is about.
    const long long handler_deadline = now_us() + 2000000;
    while (!catches(r.pid, stop_signal) && now_us() < handler_deadline) run_pump(r, 200);
    // Up to 40 ms: the start, and a few cycles of fork, end and pause.
    run_pump(r, static_cast<long>(rng() % 40000));
    kill(r.pid, stop_signal);
    const bool ended = run_wait(r, 1000);
    run_cleanup(r);
    // Let any pelk it left finish writing (it ends at once or on SIGTERM).
    usleep(2000);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const std::string observed = read_file(observe_path);
    if (!ended) return trial_failed(r, observed, "no end within 1 s of the stop request");
    return judge(r, observed);
}

// Binds a receiver at /dev/log and fills its queue from another socket
// until a send would wait: its descriptor, kept and never read, or -1.
int stall_devlog() {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiver < 0 || sender < 0 || bind(receiver, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        connect(sender, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        perror("storm: /dev/log");
        return -1;
    }
    static const char filler[] = "<134>Jan  1 00:00:00 filler: queued";
    int queued = 0;
    while (send(sender, filler, sizeof filler - 1, MSG_DONTWAIT) >= 0) queued++;
    if (errno != EAGAIN || queued == 0) {
        perror("storm: filling /dev/log");
        return -1;
    }
    close(sender);
    printf("storm: /dev/log stalled, %d datagrams queued\n", queued);
    fflush(stdout);  // not again from each job
    return receiver;
}

}  // namespace

int main(int argc, char **argv) {
    const int trials = argc > 1 ? atoi(argv[1]) : 1000;
    const int jobs = argc > 2 ? atoi(argv[2]) : 2;
    const bool stalled = argc > 3 && strcmp(argv[3], "stalled") == 0;
    if (argc > 4) stop_signal = atoi(argv[4]);
    if (stalled && getenv("WITH_PRIVATE_DEVLOG_INSIDE") == nullptr) {
        fprintf(stderr, "storm: run a stalled storm through with-private-devlog\n");
        return 1;
    }
    const int receiver = stalled ? stall_devlog() : -1;
    if (stalled && receiver < 0) return 1;
    char dir_templ[] = "/tmp/storm.XXXXXX";
    if (mkdtemp(dir_templ) == nullptr) return 1;
    int result_pipe[2];
    if (pipe(result_pipe) != 0) return 1;
    const long long t0 = now_us();
    for (int j = 0; j < jobs; j++) {
        if (fork() != 0) continue;
        // pelks left behind come back here to be reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::mt19937 rng(static_cast<unsigned>(getpid() ^ t0));
        long counts[outcome_count] = {};
        const std::string observe_path = std::string(dir_templ) + "/observed." + std::to_string(j);
        for (int i = j; i < trials; i += jobs) counts[run_trial(rng, observe_path)]++;
        unlink(observe_path.c_str());
        if (write(result_pipe[1], counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) _exit(2);
        _exit(0);
    }
    close(result_pipe[1]);
    long total[outcome_count] = {};
    long counts[outcome_count];
    while (read(result_pipe[0], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts)) {
        for (int k = 0; k < outcome_count; k++) total[k] += counts[k];
    }
    while (wait(nullptr) > 0) {
    }
    rmdir(dir_templ);
    if (receiver >= 0) close(receiver);
    long sum = 0;
    for (long c : total) sum += c;
    printf("storm: %ld trials of signal %d in %.1f s\n", sum, stop_signal,
           static_cast<double>(now_us() - t0) / 1e6);
    for (int k = 0; k < outcome_count; k++) printf("  %6ld  %s\n", total[k], outcome_names[k]);
    return sum == trials && total[failed] == 0 ? 0 : 1;
}
