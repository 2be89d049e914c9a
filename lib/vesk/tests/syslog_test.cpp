// The syslog sink on what really reaches the system log socket: this process
// binds the datagram receiver at /dev/log and reads what glibc sends.
// Run through with-private-devlog, so that /dev/log is this test's alone.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vesk/log.h"

namespace {

using vesk_test::capture_console;
using vesk_test::log_built;
using vesk_test::repeat;


struct datagram {
    int priority = -1;
    std::string stamp;
    std::string rest;  // ident, ": " and the text
};

// "<PRI>Mmm dd hh:mm:ss ident: text", as glibc sends it over a datagram socket.
datagram parse(const std::string &raw) {
    static const std::regex form(R"(^<(\d+)>([A-Z][a-z]{2} [ 0-9]\d \d{2}:\d{2}:\d{2}) ([\s\S]*)$)");
    datagram d;
    std::smatch m;
    if (!std::regex_match(raw, m, form)) {
        d.rest = raw;
        return d;
    }
    d.priority = std::stoi(m[1]);
    d.stamp = m[2];
    d.rest = m[3];
    return d;
}

class Syslog : public ::testing::Test {
protected:
    static int receiver;
    static std::string unusable;

    static void SetUpTestSuite() {
        if (receiver >= 0) return;
        const int fd = vesk_test::bind_devlog(unusable);
        if (fd < 0) return;
        receiver = fd;
    }

    void SetUp() override { ASSERT_GE(receiver, 0) << unusable; }

    // The next datagram, or an empty one after two seconds without any.
    static datagram next() {
        pollfd p = {receiver, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return {};
        char buf[2048];
        const ssize_t n = recv(receiver, buf, sizeof buf, 0);
        if (n < 0) return {};
        return parse(std::string(buf, static_cast<size_t>(n)));
    }

    static void expect_datagram(int priority, const std::string &ident, const std::string &text) {
        const datagram d = next();
        EXPECT_EQ(d.priority, priority) << d.rest;
        EXPECT_FALSE(d.stamp.empty());
        EXPECT_EQ(d.rest, ident + ": " + text);
    }
};

int Syslog::receiver = -1;
std::string Syslog::unusable;

// Runs alone in a process of its own (see CMakeLists.txt): the library as
// it is before log_init.
class StartValues : public Syslog {};

TEST_F(StartValues, SyslogOnlyDebugDroppedSubsystemZeroDefaultIdent) {
    const vesk_test::console_bytes got = capture_console([] {
        log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_NONE, "dropped");
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "first %d", 1);
    });
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    // Never opened: glibc's default facility (user, 8) and ident.
    expect_datagram(8 | 6, program_invocation_short_name, "[info-syslog] first 1");
}

struct sent {
    int priority;
    std::string text;
};

struct syslog_case {
    const char *name;
    const char *identity;
    unsigned options;
    std::function<void()> log;
    const char *ident;  // null: the program's own name
    std::vector<sent> expect;
};

constexpr auto all_bits_level = static_cast<log_level>(0xFFFFFFFFu);
const std::string identity_70 = repeat('n', 70);
const std::string ident_63 = repeat('n', 63);
const std::string long_func = repeat('f', 250);
const std::string percent_func = repeat('%', 60);

const syslog_case syslog_cases[] = {
    {"debug with function name, as the supervisor logs", "pelkwatch", 20,
     [] { log_base_subsystem("zudurezaz_poll", LOG_VESK_DEBUG, LOG_SUB_NONE, "ended %d", 3); },
     "pelkwatch", {{135, "[debug] zudurezaz_poll: ended 3"}}},
    {"debug with a subsystem", "pelkwatch", 20,
     [] { log_base_subsystem("zudurezaz_poll", LOG_VESK_DEBUG, LOG_SUB_SERVER, "s"); },
     "pelkwatch", {{135, "[debug-server] zudurezaz_poll: s"}}},
    {"marker byte names the subsystem and is removed", "pelkwatch", LOG_OPT_DEBUG,
     [] { log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_CONF, "\x86started"); }, "pelkwatch",
     {{135, "[debug-server] started"}}},
    {"severities per level, function names off", "pelkwatch", LOG_OPT_DEBUG,
     [] {
         log_base_subsystem("f", LOG_VESK_UNKNOWN, LOG_SUB_NONE, "u");
         log_base_subsystem("f", LOG_VESK_DEBUG2, LOG_SUB_NONE, "d2");
         log_base_subsystem("f", LOG_VESK_METRIC, LOG_SUB_NONE, "m");
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_DNSS, "i");
         log_base_subsystem("f", LOG_VESK_WARN, LOG_SUB_NONE, "w");
         log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "e");
     },
     "pelkwatch",
     {{135, "[unknown] u"},
      {135, "[debug2] d2"},
      {134, "[metric] m"},
      {134, "[info-dnss] i"},
      {132, "[warning] w"},
      {131, "[error] e"}}},
    {"levels and subsystems without a name print in decimal", "pelkwatch", 0,
     [] {
         log_base_subsystem("f", static_cast<log_level>(9), LOG_SUB_NONE, "a");
         log_base_subsystem("f", all_bits_level, LOG_SUB_NONE, "b");
         log_base_subsystem("f", LOG_VESK_ERR, static_cast<log_subsystem>(20), "c");
         log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NUM, "d");
     },
     "pelkwatch",
     {{131, "[9] a"}, {131, "[4294967295] b"}, {131, "[error-20] c"}, {134, "[info-15] d"}}},
    {"'%' in a function name prints as itself", "pelkwatch", LOG_OPT_FUNC_NAMES,
     [] { log_base_subsystem("50%_done", LOG_VESK_INFO, LOG_SUB_NONE, "%d", 7); }, "pelkwatch",
     {{134, "[info] 50%_done: 7"}}},
    {"function names on, none given", "pelkwatch", LOG_OPT_FUNC_NAMES,
     [] { log_base_subsystem(nullptr, LOG_VESK_INFO, LOG_SUB_NONE, "x"); }, "pelkwatch",
     {{134, "[info] x"}}},
    {"%m names the caller's error", "pelkwatch", 0,
     [] {
         errno = ENOENT;
         log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "open: %m");
     },
     "pelkwatch", {{131, std::string("[error] open: ") + strerror(ENOENT)}}},
    {"null identity: the program's default ident", nullptr, 0,
     [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "x"); }, nullptr,
     {{134, "[info] x"}}},
    {"empty identity: empty ident", "", 0,
     [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "x"); }, "", {{134, "[info] x"}}},
    {"70-character identity cut to 63", identity_70.c_str(), 0,
     [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "x"); }, ident_63.c_str(),
     {{134, "[info] x"}}},
    {"identity with %s is taken as it stands", "pelk%swatch", 0,
     [] { log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "x"); }, "pelk%swatch",
     {{134, "[info] x"}}},
    {"after the debug prefix a format of 247 is composed", "pelkwatch", LOG_OPT_DEBUG,
     [] { log_built("f", LOG_VESK_DEBUG, LOG_SUB_NONE, ("%d" + repeat('x', 245)).c_str(), 7); },
     "pelkwatch", {{135, "[debug] 7" + repeat('x', 245)}}},
    {"after the debug prefix a format of 248 falls back", "pelkwatch", LOG_OPT_DEBUG,
     [] { log_built("f", LOG_VESK_DEBUG, LOG_SUB_NONE, ("%d" + repeat('x', 246)).c_str(), 7); },
     "pelkwatch", {{135, "7" + repeat('x', 246)}}},
    {"function name with '%' counted doubled: 125 more fit", "pelkwatch", 20,
     [] {
         log_built(percent_func.c_str(), LOG_VESK_DEBUG, LOG_SUB_NONE,
                   ("%d" + repeat('y', 123)).c_str(), 7);
     },
     "pelkwatch", {{135, "[debug] " + percent_func + ": 7" + repeat('y', 123)}}},
    {"function name with '%' counted doubled: 126 fall back", "pelkwatch", 20,
     [] {
         log_built(percent_func.c_str(), LOG_VESK_DEBUG, LOG_SUB_NONE,
                   ("%d" + repeat('y', 124)).c_str(), 7);
     },
     "pelkwatch", {{135, "7" + repeat('y', 124)}}},
    {"function name that does not fit: neither prefix nor name", "pelkwatch", 20,
     [] { log_base_subsystem(long_func.c_str(), LOG_VESK_ERR, LOG_SUB_NONE, "m %d", 2); },
     "pelkwatch", {{131, "m 2"}}},
};

TEST_F(Syslog, DatagramsPerCase) {
    for (const syslog_case &c : syslog_cases) {
        SCOPED_TRACE(c.name);
        // A different identity first: each case shows its own reopening.
        log_init("previous", 0);
        log_init(c.identity, c.options);
        c.log();
        const char *ident = c.ident != nullptr ? c.ident : program_invocation_short_name;
        for (const sent &e : c.expect) expect_datagram(e.priority, ident, e.text);
    }
}

TEST_F(Syslog, DroppedMessagesSendNothing) {
    log_init("pelkwatch", LOG_OPT_FUNC_NAMES);
    log_base_subsystem("f", LOG_VESK_DEBUG, LOG_SUB_NONE, "dropped");
    log_set_options(LOG_OPT_NO_SYSLOG);
    log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "not sent");
    log_clear_options(LOG_OPT_NO_SYSLOG);
    log_base_subsystem("f", LOG_VESK_ERR, LOG_SUB_NONE, "sent");
    expect_datagram(131, "pelkwatch", "[error] f: sent");
}

TEST_F(Syslog, PercentMNamesTheCallersErrorWhenTheConsoleIsAPipe) {
    log_init("pelkwatch", LOG_OPT_CONSOLE_OUT);
    const std::string error_text = strerror(EACCES);

    // Standard output on a pipe that is read.
    int after = 0;
    const vesk_test::console_bytes got = capture_console([&after] {
        errno = EACCES;
        log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "open: %m");
        after = errno;
    });
    EXPECT_EQ(after, EACCES);
    EXPECT_EQ(got.out, std::string(vesk_test::tag_inf) + " pelkwatch:  open: " + error_text + "\n");
    expect_datagram(134, "pelkwatch", "[info] open: " + error_text);

    // Standard error on a pipe whose reader is gone: the console's write
    // fails and sets errno, before the syslog sink formats %m.
    struct sigaction ignore = {};
    struct sigaction old_pipe;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    fflush(stderr);
    const int saved_err = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    close(p[1]);
    errno = 0;
    fputs("probe", stderr);
    const int probe = errno;
    errno = EACCES;
    log_base_subsystem("f", LOG_VESK_WARN, LOG_SUB_NONE, "open: %m");
    after = errno;
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    clearerr(stderr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_EQ(probe, EPIPE) << "the console write did not fail as this test needs";
    EXPECT_EQ(after, EACCES);
    expect_datagram(132, "pelkwatch", "[warning] open: " + error_text);
}

TEST_F(Syslog, IdentityChangesReopenTheLog) {
    log_init("first", 0);
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "a");
    log_set_identity("second");
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "b");
    log_set_identity(nullptr);
    log_base_subsystem("f", LOG_VESK_INFO, LOG_SUB_NONE, "c");
    expect_datagram(134, "first", "[info] a");
    expect_datagram(134, "second", "[info] b");
    expect_datagram(134, program_invocation_short_name, "[info] c");
}

}  // namespace
