// The library in a daemon with threads, forks and signal handlers: every
// console line and every datagram whole and counted, on real pipes and a
// receiver bound at /dev/log. Run through with-private-devlog, so that
// /dev/log is this test's alone; the thread case also runs under
// ThreadSanitizer (scripts/hardening.sh).
#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vesk/log.h"

namespace {

using vesk_test::bind_devlog;
using vesk_test::drain;


// Every datagram queued now, without waiting.
std::vector<std::string> take_datagrams(int fd) {
    std::vector<std::string> got;
    char buf[2048];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

struct pipe_ends {
    int read = -1;
    int write = -1;
};

pipe_ends make_pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) abort();
    return {p[0], p[1]};
}

// Standard output and error on pipes and a receiver at /dev/log, each read
// by a thread of its own while the test logs (a sender blocks once ten
// datagrams wait); finish() puts the console back and collects it all.
class collector {
public:
    std::string out, err;
    std::vector<std::string> grams;

    bool start(std::string &why) {
        devlog_ = bind_devlog(why);
        if (devlog_ < 0) return false;
        out_pipe_ = make_pipe();
        err_pipe_ = make_pipe();
        out_reader_ = std::thread([this] { out = drain(out_pipe_.read); });
        err_reader_ = std::thread([this] { err = drain(err_pipe_.read); });
        gram_reader_ = std::thread([this] { read_datagrams(); });
        fflush(stdout);
        fflush(stderr);
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        dup2(out_pipe_.write, STDOUT_FILENO);
        dup2(err_pipe_.write, STDERR_FILENO);
        return true;
    }

    void finish() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_out_);
        close(saved_err_);
        close(out_pipe_.write);
        close(err_pipe_.write);
        done_ = true;
        out_reader_.join();
        err_reader_.join();
        gram_reader_.join();
        close(out_pipe_.read);
        close(err_pipe_.read);
        close(devlog_);
        unlink("/dev/log");
    }

    // Whether a datagram received so far ends with tail.
    bool received(const std::string &tail) {
        const std::lock_guard<std::mutex> hold(grams_mutex_);
        for (const std::string &g : grams) {
            if (g.size() >= tail.size() && g.compare(g.size() - tail.size(), tail.size(), tail) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    void read_datagrams() {
        for (;;) {
            const bool last = done_.load();  // read before the queue
            pollfd p = {devlog_, POLLIN, 0};
            poll(&p, 1, 50);
            const std::vector<std::string> got = take_datagrams(devlog_);
            const std::lock_guard<std::mutex> hold(grams_mutex_);
            grams.insert(grams.end(), got.begin(), got.end());
            if (last && got.empty()) return;
        }
    }

    int devlog_ = -1;
    pipe_ends out_pipe_, err_pipe_;
    int saved_out_ = -1, saved_err_ = -1;
    std::atomic<bool> done_{false};
    std::mutex grams_mutex_;
    std::thread out_reader_, err_reader_, gram_reader_;
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        lines.push_back(text.substr(from, nl - from));
    }
    if (from != text.size()) lines.push_back(text.substr(from));  // a torn last line
    return lines;
}

const char *tag_of(unsigned level) {
    return level <= 2 ? vesk_test::tag_dbg
           : level <= 4 ? vesk_test::tag_inf
           : level == 5 ? vesk_test::tag_wrn
                        : vesk_test::tag_err;
}

int priority_of(unsigned level) {  // local0 (128) plus the severity
    return 128 + (level <= 2 ? 7 : level <= 4 ? 6 : level == 5 ? 4 : 3);
}

const char *const level_names[] = {"unknown", "debug2", "debug", "metric", "info", "warning", "error"};

// ---- Threads.

constexpr int workers = 8;
constexpr int rounds = 40;
constexpr unsigned levels = 7;
// What the ninth thread turns on and off: options that change how a line
// reads, debug, which decides whether levels 0 to 2 pass at all, and the
// bounded path to the system log (its socket shared by all threads).
constexpr unsigned toggled =
    LOG_OPT_TIMESTAMPS | LOG_OPT_FUNC_NAMES | LOG_OPT_DEBUG | LOG_OPT_BOUNDED_SYSLOG;

const std::string padding(128, 'x');

size_t pad_len(int t, int i, unsigned l) {
    return static_cast<size_t>(t * 7 + i * 3 + static_cast<int>(l) * 13) % 120;
}

// Set by the toggler after each change of the options.
std::atomic<unsigned> toggles{0};

// Each round waits for the toggler to change the options once more, so that
// they do change under the loggers, also when all share one core.
void worker(int t) {
    unsigned seen_toggles = toggles.load();
    for (int i = 0; i < rounds; i++) {
        while (toggles.load() == seen_toggles) std::this_thread::yield();
        seen_toggles = toggles.load();
        for (unsigned l = 0; l < levels; l++) {
            log_base_subsystem("worker", static_cast<log_level>(l), LOG_SUB_NONE, "w%d.%d.%u %.*s",
                               t, i, l, static_cast<int>(pad_len(t, i, l)), padding.c_str());
        }
    }
}

using key = std::tuple<int, int, unsigned>;  // thread, round, level

struct seen {
    std::set<key> keys;
    std::vector<std::string> bad;
    size_t stamped = 0;
    size_t plain = 0;
    unsigned long dropped = 0;  // as the bounded path reported it
    size_t ends = 0;
};

// Checks the message part "w<t>.<i>.<l> x..." and records its key.
void take_message(seen &s, const std::string &line, const std::smatch &m, size_t first) {
    const key k{std::stoi(m[first]), std::stoi(m[first + 1]),
                static_cast<unsigned>(std::stoul(m[first + 2]))};
    const auto [t, i, l] = k;
    if (m[first + 3].length() != static_cast<long>(pad_len(t, i, l)) || !s.keys.insert(k).second) {
        s.bad.push_back(line);
    }
}

void check_console(seen &s, const std::string &text, bool errors) {
    static const std::regex form(
        R"(^((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}) )?(\[\x1b\[1m\x1b\[3\dm[A-Z]{3}\x1b\[0m\]) threads(::worker\(\)|:)  w(\d+)\.(\d+)\.(\d) (x*)$)");
    for (const std::string &line : lines_of(text)) {
        std::smatch m;
        if (!std::regex_match(line, m, form)) {
            s.bad.push_back(line);
            continue;
        }
        const unsigned l = static_cast<unsigned>(std::stoul(m[7]));
        if (m[3] != tag_of(l) || (l >= 5) != errors) s.bad.push_back(line);
        (m[1].matched ? s.stamped : s.plain)++;
        take_message(s, line, m, 5);
    }
}

void check_datagrams(seen &s, const std::vector<std::string> &grams) {
    static const std::regex form(
        R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d threads: \[([a-z0-9]+)\] (worker: )?w(\d+)\.(\d+)\.(\d) (x*)$)");
    static const std::regex dropped(
        R"(^<132>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d threads: \[warning-syslog\] system log stalled, lines dropped: (\d+)$)");
    static const std::regex end(R"(^<131>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d threads: \[error\] end$)");
    for (const std::string &g : grams) {
        std::smatch m;
        if (std::regex_match(g, m, dropped)) {
            s.dropped += std::stoul(m[1]);
            continue;
        }
        if (std::regex_match(g, end)) {
            s.ends++;
            continue;
        }
        if (!std::regex_match(g, m, form)) {
            s.bad.push_back(g);
            continue;
        }
        const unsigned l = static_cast<unsigned>(std::stoul(m[6]));
        if (std::stoi(m[1]) != priority_of(l) || m[2] != level_names[l]) s.bad.push_back(g);
        take_message(s, g, m, 4);
    }
}

// Of the keys, those at levels 3 and above: every one of them must arrive.
std::set<key> all_high_keys() {
    std::set<key> keys;
    for (int t = 0; t < workers; t++) {
        for (int i = 0; i < rounds; i++) {
            for (unsigned l = 3; l < levels; l++) keys.insert({t, i, l});
        }
    }
    return keys;
}

std::set<key> split_high(std::set<key> &keys) {
    std::set<key> high;
    for (auto it = keys.begin(); it != keys.end();) {
        if (std::get<2>(*it) >= 3) {
            high.insert(*it);
            it = keys.erase(it);
        } else {
            ++it;
        }
    }
    return high;
}

TEST(Threads, EightLoggersAndATogglerLoseAndTearNothing) {
    collector got;
    std::string why;
    ASSERT_TRUE(got.start(why)) << why;
    setvbuf(stdout, nullptr, _IOFBF, 0);  // lines cross the buffer's end
    log_init("threads", LOG_OPT_CONSOLE_OUT);

    std::atomic<bool> stop_toggling{false};
    std::thread toggler([&] {
        unsigned state = 12345;
        while (!stop_toggling.load(std::memory_order_relaxed)) {
            state = state * 1103515245u + 12345u;
            const unsigned bits = (state >> 16) & toggled;
            log_set_options(bits);
            log_clear_options(~bits & toggled);
            log_set_console_func(nullptr);
            log_set_syslog_func(nullptr);
            log_set_subsystem(LOG_SUB_NONE);
            toggles.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (toggles.load() < 100) std::this_thread::yield();
    std::vector<std::thread> loggers;
    for (int t = 0; t < workers; t++) loggers.emplace_back(worker, t);
    for (std::thread &l : loggers) l.join();
    stop_toggling = true;
    toggler.join();
    // A line that gets through on the bounded path reports what it dropped
    // before: sent until one has arrived (those dropped meanwhile count too).
    log_clear_options(LOG_OPT_CONSOLE_OUT | LOG_OPT_FUNC_NAMES);
    log_set_options(LOG_OPT_BOUNDED_SYSLOG);
    size_t ends_sent = 0;
    for (; ends_sent < 100 && !got.received("] end"); ends_sent++) {
        log_base_subsystem("worker", LOG_VESK_ERR, LOG_SUB_NONE, "end");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    got.finish();
    setvbuf(stdout, nullptr, _IOLBF, 0);

    seen on_console, in_syslog;
    check_console(on_console, got.out, false);
    check_console(on_console, got.err, true);
    check_datagrams(in_syslog, got.grams);
    EXPECT_EQ(on_console.bad, std::vector<std::string>{}) << "torn, mixed or repeated console lines";
    EXPECT_EQ(in_syslog.bad, std::vector<std::string>{}) << "torn, mixed or repeated datagrams";
    // Levels 3 and up pass whatever the options: all of them, once each.
    // A debug message passes the filter once, for both sinks together. The
    // system log misses exactly the lines the bounded path reported dropped
    // (a 10 ms wait for the receiver thread may run out on a busy machine).
    const std::set<key> high = all_high_keys();
    const std::set<key> console_high = split_high(on_console.keys);
    const std::set<key> syslog_high = split_high(in_syslog.keys);
    EXPECT_TRUE(console_high == high) << console_high.size();
    ASSERT_GE(in_syslog.ends, 1u);
    size_t missing = ends_sent - in_syslog.ends;
    for (const key &k : high) missing += syslog_high.count(k) == 0 ? 1 : 0;
    for (const key &k : on_console.keys) missing += in_syslog.keys.count(k) == 0 ? 1 : 0;
    for (const key &k : in_syslog.keys) {
        EXPECT_EQ(on_console.keys.count(k), 1u) << "debug line in syslog only";
    }
    EXPECT_EQ(missing, in_syslog.dropped) << "lines missing from the system log, against those reported";
    // The options did change under the loggers.
    EXPECT_GT(on_console.stamped, 0u);
    EXPECT_GT(on_console.plain, 0u);
}

// ---- Fork.

struct fork_case {
    const char *name;
    unsigned options;
    bool log_before_fork;  // the system log's connection made before the fork
};

const fork_case fork_cases[] = {
    {"connected before the fork", 0, true},
    {"each process connects", 0, false},
    // The bounded path's one socket, made by log_init, serves both.
    {"bounded, a line before the fork", LOG_OPT_BOUNDED_SYSLOG, true},
    {"bounded, no line before the fork", LOG_OPT_BOUNDED_SYSLOG, false},
};

// Standard output line-buffered, as vesk(3) asks of a program that forks:
// nothing of a line is left in a buffer for the child to print again.
TEST(Fork, ParentAndChildBothKeepLogging) {
    fflush(stdout);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // 9 datagrams in all: they fit the receiver's queue (10) even if its
    // reader is slow, so the bounded path never has cause to drop one.
    constexpr int lines = 4;
    for (const fork_case &c : fork_cases) {
        SCOPED_TRACE(c.name);
        collector got;
        std::string why;
        ASSERT_TRUE(got.start(why)) << why;
        log_init("forked", LOG_OPT_CONSOLE_OUT | c.options);
        if (c.log_before_fork) log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "before");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        const char *who = pid == 0 ? "child" : "parent";
        for (int i = 0; i < lines; i++) {
            log_base_subsystem("f", i % 2 == 0 ? LOG_VESK_INFO : LOG_VESK_ERR, LOG_SUB_NONE, "%s %d",
                               who, i);
        }
        if (pid == 0) _exit(0);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        got.finish();

        std::multiset<std::string> console, want_console, syslog, want_syslog;
        for (const std::string &l : lines_of(got.out + got.err)) console.insert(l);
        for (const std::string &g : got.grams) {
            static const std::regex head(R"(^<\d+>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([\s\S]*)$)");
            std::smatch m;
            syslog.insert(std::regex_match(g, m, head) ? m[1].str() : g);
        }
        if (c.log_before_fork) {
            want_console.insert(std::string(vesk_test::tag_inf) + " forked:  before");
            want_syslog.insert("forked: [info] before");
        }
        for (const char *w : {"child", "parent"}) {
            for (int i = 0; i < lines; i++) {
                const std::string text = std::string(w) + " " + std::to_string(i);
                want_console.insert(std::string(i % 2 == 0 ? vesk_test::tag_inf : vesk_test::tag_err) +
                                    " forked:  " + text);
                want_syslog.insert(std::string("forked: [") + (i % 2 == 0 ? "info" : "error") + "] " + text);
            }
        }
        EXPECT_TRUE(console == want_console) << got.out << got.err;
        EXPECT_TRUE(syslog == want_syslog) << syslog.size() << " datagrams";
    }
}

// ---- Signals.

volatile sig_atomic_t usr1_seen;

void note_usr1(int) { usr1_seen = 1; }

// In a child: SIGUSR1 caught by a handler that only sets a flag, installed
// without SA_RESTART, so that a write waiting for room fails with EINTR.
// Blocked across the fork until the handler is in place: a SIGUSR1 the
// parent sends early waits for it instead of ending the child.
pid_t child_with_flag_handler() {
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);
    const pid_t pid = fork();
    if (pid != 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return pid;
    }
    struct sigaction act = {};
    act.sa_handler = note_usr1;
    sigaction(SIGUSR1, &act, nullptr);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return 0;
}

void sleep_ms(long ms) {
    const struct timespec t = {0, ms * 1000000L};
    nanosleep(&t, nullptr);
}

// The console lines "line <i> <body>" of the signal tests, info and warning
// in turn.
std::vector<std::string> alternate_lines(const char *ident, int lines, const std::string &body) {
    std::vector<std::string> want;
    for (int i = 0; i < lines; i++) {
        char head[16];
        snprintf(head, sizeof head, "%02d ", i);
        want.push_back(std::string(i % 2 == 0 ? vesk_test::tag_inf : vesk_test::tag_wrn) + " " +
                       ident + ":  line " + head + body);
    }
    return want;
}

// The reader lets the console pipe fill, interrupts the writer, then makes
// room for a line or two, until the child ends.
TEST(Signals, InterruptedConsoleLinesAreWholeAndAllThere) {
    constexpr int lines = 40;
    const pipe_ends console = make_pipe();
    ASSERT_GE(fcntl(console.write, F_SETPIPE_SZ, 4096), 4096);
    const pid_t pid = child_with_flag_handler();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(console.write, STDOUT_FILENO);
        dup2(console.write, STDERR_FILENO);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        log_init("sig", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
        for (int i = 0; i < lines; i++) {
            // Standard output line-buffered, standard error unbuffered.
            log_base_subsystem("f", i % 2 == 0 ? LOG_VESK_INFO : LOG_VESK_WARN, LOG_SUB_NONE,
                               "line %02d %s", i, padding.c_str());
        }
        _exit(usr1_seen ? 0 : 3);
    }
    close(console.write);
    std::string text;
    char chunk[700];
    for (ssize_t n = 1; n > 0;) {
        sleep_ms(15);
        kill(pid, SIGUSR1);
        sleep_ms(5);
        n = read(console.read, chunk, sizeof chunk);
        if (n > 0) text.append(chunk, static_cast<size_t>(n));
    }
    close(console.read);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(lines_of(text), alternate_lines("sig", lines, padding));
}

volatile sig_atomic_t alarms;

void note_alarm(int) { alarms = alarms + 1; }

// A flag-only SIGALRM every 2 ms, installed without SA_RESTART, while lines
// of 6,000 bytes (more than a pipe writes at once) go to a pipe that is read
// slowly: each line arrives once and whole, from line-buffered standard
// output and unbuffered standard error alike.
TEST(Signals, AlarmStormDeliversEveryLongLineOnceAndWhole) {
    constexpr int lines = 20;
    const std::string body(6000, 'y');
    const pipe_ends console = make_pipe();
    ASSERT_GE(fcntl(console.write, F_SETPIPE_SZ, 4096), 4096);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction act = {};
        act.sa_handler = note_alarm;
        sigaction(SIGALRM, &act, nullptr);
        dup2(console.write, STDOUT_FILENO);
        dup2(console.write, STDERR_FILENO);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        log_init("storm", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
        const struct itimerval every_2ms = {{0, 2000}, {0, 2000}};
        setitimer(ITIMER_REAL, &every_2ms, nullptr);
        for (int i = 0; i < lines; i++) {
            log_base_subsystem("f", i % 2 == 0 ? LOG_VESK_INFO : LOG_VESK_WARN, LOG_SUB_NONE,
                               "line %02d %s", i, body.c_str());
        }
        _exit(alarms > 0 ? 0 : 3);
    }
    close(console.write);
    std::string text;
    char chunk[1000];
    for (ssize_t n; (n = read(console.read, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(n));
        sleep_ms(1);
    }
    close(console.read);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> want = alternate_lines("storm", lines, body);
    const std::vector<std::string> got = lines_of(text);
    EXPECT_EQ(got.size(), want.size()) << text.size() << " bytes";
    EXPECT_TRUE(got == want) << "lines torn, repeated or lost";
}

// The same for the system log through the C library: the receiver lets its
// queue fill, one SIGUSR1 interrupts the waiting send, then the queue is
// emptied. (glibc sends once more after an interrupted send; a second
// interruption of the same send would lose the message there.)
TEST(Signals, InterruptedSendStillDeliversTheDatagram) {
    constexpr int messages = 40;
    std::string why;
    const int devlog = bind_devlog(why);
    ASSERT_GE(devlog, 0) << why;
    const pid_t pid = child_with_flag_handler();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log_init("sig", LOG_OPT_NONE);
        for (int i = 0; i < messages; i++) {
            log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "message %02d", i);
        }
        _exit(usr1_seen ? 0 : 3);
    }
    std::vector<std::string> grams;
    int status = 0;
    for (pid_t ended = 0; ended == 0;) {
        sleep_ms(20);
        kill(pid, SIGUSR1);
        sleep_ms(20);
        const std::vector<std::string> got = take_datagrams(devlog);
        grams.insert(grams.end(), got.begin(), got.end());
        ended = waitpid(pid, &status, WNOHANG);
    }
    const std::vector<std::string> rest = take_datagrams(devlog);
    grams.insert(grams.end(), rest.begin(), rest.end());
    close(devlog);
    unlink("/dev/log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> texts, want;
    static const std::regex head(R"(^<134>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([\s\S]*)$)");
    for (const std::string &g : grams) {
        std::smatch m;
        texts.push_back(std::regex_match(g, m, head) ? m[1].str() : g);
    }
    for (int i = 0; i < messages; i++) {
        char text[40];
        snprintf(text, sizeof text, "sig: [info] message %02d", i);
        want.push_back(text);
    }
    EXPECT_EQ(texts, want);
}

// ---- The bounded path's count of dropped lines.

std::atomic<int> count_line_delay_ms{0};

}  // namespace

// The library's static copy sends through this: it holds back the line with
// the count of dropped lines, so that another thread logs meanwhile.
extern "C" ssize_t sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *to,
                          socklen_t len) {
    const int delay = count_line_delay_ms.load();
    if (delay > 0 && memmem(buf, n, "lines dropped", 13) != nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return syscall(SYS_sendto, fd, buf, n, flags, to, len);
}

namespace {

// Lines dropped while the log stalled are reported once, by one thread,
// also when two threads log the moment it takes lines again.
TEST(Bounded, TwoThreadsReportTheDroppedLinesOnce) {
    std::string why;
    const int devlog = bind_devlog(why);
    ASSERT_GE(devlog, 0) << why;
    log_init("count", LOG_OPT_BOUNDED_SYSLOG);
    constexpr int sent = 20;  // more than the receiver's queue holds
    for (int i = 0; i < sent; i++) log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "fill %d", i);
    const size_t held = take_datagrams(devlog).size();
    ASSERT_LT(held, static_cast<size_t>(sent)) << "nothing was dropped";

    count_line_delay_ms = 100;
    std::atomic<int> ready{0};
    auto log_one = [&](const char *who) {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "%s", who);
    };
    std::thread a(log_one, "a");
    std::thread b(log_one, "b");
    a.join();
    b.join();
    count_line_delay_ms = 0;

    static const std::regex count_line(R"(\[warning-syslog\] system log stalled, lines dropped: (\d+)$)");
    unsigned long reported = 0;
    std::multiset<std::string> lines;
    for (const std::string &g : take_datagrams(devlog)) {
        std::smatch m;
        if (std::regex_search(g, m, count_line)) {
            reported += std::stoul(m[1]);
        } else {
            lines.insert(g.substr(g.rfind(' ') + 1));
        }
    }
    close(devlog);
    unlink("/dev/log");
    EXPECT_EQ(reported, sent - held);
    EXPECT_TRUE(lines == (std::multiset<std::string>{"a", "b"}));
}

// ---- The bounded path's first set-up. Each test needs a process in which
// no socket has been made yet: CMakeLists.txt runs each alone.

size_t open_fds() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (readdir(d) != nullptr) n++;
    closedir(d);
    return n;
}

// The texts after "ident: " of the datagrams that come within 500 ms.
std::vector<std::string> texts_after(int devlog, const std::string &ident) {
    std::vector<std::string> texts;
    pollfd p = {devlog, POLLIN, 0};
    while (poll(&p, 1, 500) == 1) {
        for (const std::string &g : take_datagrams(devlog)) {
            const size_t at = g.find(" " + ident + ": ");
            texts.push_back(at == std::string::npos ? g : g.substr(at + ident.size() + 3));
        }
    }
    return texts;
}

// A receiver at /dev/log for each case.
class FirstSetUp : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        devlog = bind_devlog(why);
        ASSERT_GE(devlog, 0) << why;
    }
    void TearDown() override {
        if (devlog >= 0) close(devlog);
        unlink("/dev/log");
    }
    int devlog = -1;
};

std::atomic<bool> hold_next_socket{false};
std::atomic<bool> socket_held{false};
std::atomic<bool> socket_released{false};

}  // namespace

// The library's static copy makes its socket through this: it holds the
// maker inside the set-up, so that the test forks meanwhile.
extern "C" int socket(int domain, int type, int protocol) {
    if (hold_next_socket.exchange(false)) {
        socket_held = true;
        while (!socket_released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
}

namespace {

// A thread with a cancellation request pending turns the option on: the
// set-up, connect included, runs to its end, the request acts at the
// thread's next cancellation point, and the lines after it all arrive on
// the one socket it made.
TEST_F(FirstSetUp, ACancelledSetUpLeavesTheNextLineFree) {
    log_init("cancel", LOG_OPT_NONE);
    const size_t fds_before = open_fds();
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *) -> void * {
                      pthread_cancel(pthread_self());
                      log_set_options(LOG_OPT_BOUNDED_SYSLOG);
                      pthread_testcancel();
                      return nullptr;
                  },
                  nullptr),
              0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(t, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED) << "the request was not pending";
    log_set_options(LOG_OPT_BOUNDED_SYSLOG);
    for (int i = 0; i < 3; i++) log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "after %d", i);
    EXPECT_EQ(texts_after(devlog, "cancel"),
              (std::vector<std::string>{"[info] after 0", "[info] after 1", "[info] after 2"}));
    EXPECT_EQ(open_fds(), fds_before + 1) << "not the one socket";
}

// A fork while another thread makes the socket: the child, where that
// thread does not exist, makes one of its own and its line arrives; the
// parent's thread finishes its set-up as if nothing happened.
TEST_F(FirstSetUp, AForkDuringTheSetUpLeavesTheChildFree) {
    log_init("forked", LOG_OPT_NONE);
    hold_next_socket = true;
    std::thread maker([] { log_set_options(LOG_OPT_BOUNDED_SYSLOG); });
    while (!socket_held.load()) std::this_thread::yield();
    log_set_options(LOG_OPT_BOUNDED_SYSLOG);  // the option on meanwhile: its socket is being made
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "child");
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    socket_released = true;
    maker.join();
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "parent");
    EXPECT_EQ(texts_after(devlog, "forked"), (std::vector<std::string>{"[info] child", "[info] parent"}));
}

// Four threads turn the option on at once, before any set-up, and log: no
// data race (ThreadSanitizer, scripts/hardening.sh), one socket, and every
// line arrives or is counted (a line meets the socket being made).
TEST_F(FirstSetUp, FourThreadsTurnTheOptionOnAtOnce) {
    const size_t fds_before = open_fds();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&ready, t] {
            ready++;
            while (ready.load() < 4) std::this_thread::yield();
            log_set_options(LOG_OPT_BOUNDED_SYSLOG);
            log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "thread %d", t);
        });
    }
    for (std::thread &t : threads) t.join();
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "end");
    static const std::regex count_line(R"(\[warning-syslog\] system log stalled, lines dropped: (\d+))");
    unsigned long arrived = 0, counted = 0;
    bool end = false;
    for (const std::string &text : texts_after(devlog, program_invocation_short_name)) {
        std::smatch m;
        if (std::regex_match(text, m, count_line)) {
            counted += std::stoul(m[1]);
        } else if (text == "[info-syslog] end") {
            end = true;
        } else {
            EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[info-syslog\] thread [0-3])"))) << text;
            arrived++;
        }
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(arrived + counted, 4u);
    EXPECT_EQ(open_fds(), fds_before + 1) << "not the one socket";
}

}  // namespace
