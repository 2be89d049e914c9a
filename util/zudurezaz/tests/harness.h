// Runs the real zudurezaz binary with a chosen argv, environment, signal
// state and working directory, captures its stdout and stderr through pipes
// and reads what the test pelk recorded. Every wait is bounded.
#ifndef ZUDUREZAZ_TESTS_HARNESS_H
#define ZUDUREZAZ_TESTS_HARNESS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// How the supervisor is started.
struct Spawn {
    std::vector<std::string> args;  // after argv[0]
    std::string argv0 = "zudurezaz";
    bool empty_argv = false;        // execve with argv = { NULL }
    std::vector<int> blocked;       // mask at exec
    std::vector<int> ignored;       // SIG_IGN at exec
    bool usr1_pending = false;      // SIGUSR1 blocked and pending at exec
    std::vector<int> closed;        // of descriptors 0 to 2, those closed at exec
    bool as_spare_uid = false;      // uid and gid spare_uid() (needs root)
    long nproc = -1;                // RLIMIT_NPROC at exec, when >= 0
    std::string dev_null;           // bound over /dev/null in a mount namespace of its own (root)
    int inherited_child_ms = -1;    // when >= 0, a child that ends this much later, handed
                                    // down as a shell that execs the supervisor does
    std::vector<std::string> tracer;  // strace's arguments: the supervisor runs under strace
    std::vector<std::string> launcher;  // a program and its arguments that exec the supervisor
    std::string tty;                // a terminal that becomes standard input and the
                                    // controlling terminal of a session of its own
    bool own_group = false;         // a process group of its own (one the kernel does not
                                    // count as orphaned: job-control stops reach pelk)
};

// One start of the test pelk, as it recorded itself.
struct PelkRun {
    pid_t pid = 0;
    bool ready = false;  // all start facts written
    pid_t ppid = 0, sid = 0, pgid = 0;
    long long start_ns = 0, end_ns = 0;
    std::string cwd, mask, end;
    std::vector<std::string> argv;
    std::map<int, std::string> disp;
    std::string fd[3];
    std::vector<long long> sigterms;         // while the supervisor lived
    std::vector<long long> orphan_sigterms;  // after it ended: the parent-death signal
    std::vector<long long> sigconts;
    int pdeathsig = -1;
    std::vector<std::string> extra_fds;  // "<n> <target>" beyond 0, 1 and 2
    pid_t detached = 0;                  // the copy a detaching pelk left
};

long long monotonic_ns();
// How a process ended, as waitpid reported it.
inline bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
inline bool killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
// Whether the supervisor under test was built against musl (the build says
// so), where its libc's behaviour differs from glibc's.
inline bool musl_libc() { return std::string(ZUDUREZAZ_LIBC) == "musl"; }
// True when the programs run under an emulator (a cross build's tests).
bool emulated();
// A uid (and the gid of that number) that no user is named after and no
// process runs as, so that a process limit counts the supervisor's alone.
// Derived from this process's id: tests running at once never share one.
uid_t spare_uid();
// True in the project's own test run (ZUDUREZAZ_STRICT=1), where a test that
// cannot run fails rather than skips.
inline bool strict_run() {
    const char *strict = getenv("ZUDUREZAZ_STRICT");
    return strict != nullptr && std::string(strict) == "1";
}
// True in the pass whose supervisor runs under valgrind memcheck.
bool under_valgrind();
// Why the supervisor cannot run under strace here, or null when it can.
const char *no_strace_why();
// A time bound for a wait on the supervisor, longer under valgrind, whose
// start-up alone takes about a second.
int slow(int ms);
std::vector<std::string> split_lines(const std::string &text);
// The console tag of a level, as the sinks print it.
extern const char *const dbg_tag;
extern const char *const err_tag;
// A console line without its timestamp: tag, identity::function(), message.
std::string console(const char *tag, const std::string &func, const std::string &msg,
                    const std::string &ident = "zudurezaz");
// Removes the leading timestamp of each line, failing on a line without one.
std::vector<std::string> strip_timestamps(const std::string &text);
size_t count_of(const std::string &text, const std::string &what);

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the supervisor (again, once the last one has ended, as an
    // init's restart does); env holds its whole environment.
    void start(const Spawn &spawn);
    void start(const std::vector<std::string> &args) {
        Spawn s;
        s.args = args;
        start(s);
    }
    // Reads both pipes while cond() is false, for at most ms.
    bool wait_until(const std::function<bool()> &cond, int ms);
    // Waits for the supervisor's end; on timeout kills it and returns -1.
    int finish(int ms = 5000);
    bool running() const { return pid_ > 0 && !reaped_; }
    void signal_supervisor(int sig);
    // Closes this end of the supervisor's stdout pipe: a console reader gone.
    void close_stdout_reader();
    // Waits for the background copy (or another orphan of this test) to end:
    // its status, or unknown_status where this process cannot be a subreaper
    // (qemu-user has no PR_SET_CHILD_SUBREAPER) and init reaps it instead.
    static constexpr int unknown_status = -2;
    int wait_for_orphan(pid_t pid, int ms = 3000);
    // Stops the background copy with SIGUSR1: it ends with status 1.
    void stop_background_copy(pid_t copy);
    // Waits until the supervisor has its SIGUSR1 handler in place (under
    // valgrind or an emulator: until it has logged its first line, with -f).
    bool handler_installed(int ms = 2000);

    std::vector<PelkRun> runs() const;
    // Waits until n starts have recorded all their facts.
    bool wait_for_starts(size_t n, int ms = 5000) {
        return wait_until(
            [&] {
                const std::vector<PelkRun> r = runs();
                return r.size() >= n && r[n - 1].ready;
            },
            ms);
    }
    bool wait_for_output(const std::string &what, bool on_stderr, int ms = 5000) {
        return wait_until([&] { return (on_stderr ? err : out).find(what) != std::string::npos; }, ms);
    }
    // Preloads the tests' clock into the supervisor, by default at 40-fold
    // speed, so the 10 s pause lasts 0.25 s; clock is its setting
    // ("[@SECONDS] [xRATE]", see clock_preload.c).
    bool use_faketime(const std::string &clock = "x40");
    // Whether spare_uid() can reach and run the supervisor (not so in a
    // build tree under a private home directory).
    static bool runnable_as_spare_uid();
    // Adds to the ASAN_OPTIONS the supervisor is started with (a sanitized
    // build reads them; others ignore them).
    void add_asan_option(const std::string &option);

    std::string dir;       // private temporary directory, the working directory
    std::string log_path;  // the test pelk's record
    std::map<std::string, std::string> env;
    std::string out, err;  // what the supervisor wrote so far
    pid_t pid_ = -1;
    int status_ = 0;

private:
    void pump(int ms);
    void drain();
    void kill_our_children();
    bool reaped_ = false;
    int out_fd_ = -1, err_fd_ = -1;
};

// Failing a system call of the supervisor (Spawn::tracer) needs strace, and
// a supervisor that is not an emulator's or valgrind's guest.
#define REQUIRE_STRACE()                                            \
    do {                                                            \
        if (const char *why = no_strace_why()) GTEST_SKIP() << why; \
    } while (0)

// Some system calls of the supervisor refused with errno (seccomp_run.cpp):
// the launcher for Spawn::launcher. Needs a kernel that runs the tests'
// programs itself: qemu-user refuses a guest's filter.
std::vector<std::string> refusing(int errno_value, const std::string &calls);
#define REQUIRE_SECCOMP()                                                                     \
    do {                                                                                      \
        if (emulated()) GTEST_SKIP() << "qemu-user refuses a guest's seccomp filter";        \
    } while (0)

// Running the supervisor as spare_uid() needs root and a build it can reach.
#define REQUIRE_RUNNABLE_AS_SPARE_UID()                                                          \
    do {                                                                                         \
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the supervisor as another user"; \
        if (!runnable_as_spare_uid()) GTEST_SKIP() << "a spare uid cannot reach the supervisor binary"; \
        if (emulated()) GTEST_SKIP() << "qemu-user starts threads of its own, which one process may not"; \
    } while (0)

// The fast clock shortens the pause, so restarts come quickly; an optional
// clock setting ("x1000") fast-forwards long runs.
#define REQUIRE_FAKETIME(...) \
    ASSERT_TRUE(use_faketime(__VA_ARGS__)) << "the tests' clock is missing: " CLOCK_PRELOAD

#endif
