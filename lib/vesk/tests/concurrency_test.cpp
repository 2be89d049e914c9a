// The library in a daemon with threads, forks and signal handlers: every
// console line and every datagram whole and counted, on real pipes and a
// receiver bound at /dev/log. Run through with-private-devlog, so that
// /dev/log is this test's alone; the thread case also runs under
// ThreadSanitizer (scripts/hardening.sh).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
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

using vesk_test::drain;

constexpr long overlayfs_magic = 0x794c7630;

// A datagram receiver at /dev/log; -1 (and why) where /dev is not private.
int bind_devlog(std::string &why) {
    struct statfs fs;
    if (statfs("/dev", &fs) != 0 || static_cast<long>(fs.f_type) != overlayfs_magic) {
        why = "/dev is not a private overlay: run through with-private-devlog";
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        why = std::string("cannot bind /dev/log: ") + strerror(errno);
        return -1;
    }
    return fd;
}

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

// Standard output and error on the given descriptors until restore().
struct redirected_console {
    int saved_out = dup(STDOUT_FILENO);
    int saved_err = dup(STDERR_FILENO);
    redirected_console(int out, int err) {
        fflush(stdout);
        fflush(stderr);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
    }
    void restore() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out, STDOUT_FILENO);
        dup2(saved_err, STDERR_FILENO);
        close(saved_out);
        close(saved_err);
    }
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
// reads, and debug, which decides whether levels 0 to 2 pass at all.
constexpr unsigned toggled = LOG_OPT_TIMESTAMPS | LOG_OPT_FUNC_NAMES | LOG_OPT_DEBUG;

const std::string padding(128, 'x');

size_t pad_len(int t, int i, unsigned l) {
    return static_cast<size_t>(t * 7 + i * 3 + static_cast<int>(l) * 13) % 120;
}

void worker(int t) {
    for (int i = 0; i < rounds; i++) {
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
    for (const std::string &g : grams) {
        std::smatch m;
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
    std::string why;
    const int devlog = bind_devlog(why);
    ASSERT_GE(devlog, 0) << why;
    const int big = 1 << 22;
    setsockopt(devlog, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    const pipe_ends out = make_pipe();
    const pipe_ends err = make_pipe();
    std::string out_text, err_text;
    std::vector<std::string> grams;
    std::atomic<bool> loggers_done{false};
    std::thread out_reader([&] { out_text = drain(out.read); });
    std::thread err_reader([&] { err_text = drain(err.read); });
    std::thread gram_reader([&] {
        for (;;) {
            const bool last = loggers_done.load();  // read before the queue
            pollfd p = {devlog, POLLIN, 0};
            poll(&p, 1, 50);
            const std::vector<std::string> got = take_datagrams(devlog);
            grams.insert(grams.end(), got.begin(), got.end());
            if (last && got.empty()) return;
        }
    });

    redirected_console console(out.write, err.write);
    setvbuf(stdout, nullptr, _IOFBF, 0);  // lines cross the buffer's end
    log_init("threads", LOG_OPT_CONSOLE_OUT);

    std::atomic<bool> stop_toggling{false};
    std::atomic<unsigned> toggles{0};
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
    loggers_done = true;
    gram_reader.join();

    console.restore();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    close(out.write);
    close(err.write);
    out_reader.join();
    err_reader.join();
    close(out.read);
    close(err.read);
    close(devlog);
    unlink("/dev/log");

    seen on_console, in_syslog;
    check_console(on_console, out_text, false);
    check_console(on_console, err_text, true);
    check_datagrams(in_syslog, grams);
    EXPECT_EQ(on_console.bad, std::vector<std::string>{}) << "torn, mixed or repeated console lines";
    EXPECT_EQ(in_syslog.bad, std::vector<std::string>{}) << "torn, mixed or repeated datagrams";
    // Levels 3 and up pass whatever the options: all of them, once each.
    const std::set<key> high = all_high_keys();
    EXPECT_TRUE(split_high(on_console.keys) == high) << on_console.keys.size();
    EXPECT_TRUE(split_high(in_syslog.keys) == high) << in_syslog.keys.size();
    // A debug message passes the filter once, for both sinks together.
    EXPECT_TRUE(on_console.keys == in_syslog.keys)
        << on_console.keys.size() << " debug lines on the console, " << in_syslog.keys.size()
        << " in syslog";
    // The options did change under the loggers.
    EXPECT_GT(on_console.stamped, 0u);
    EXPECT_GT(on_console.plain, 0u);
}

}  // namespace
