// The command line, the identity, the daemon's argument vector, the console
// lines and the switch into the background, seen from outside the real binary.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <regex>

#include "harness.h"

namespace {

std::string usage_text(const std::string &name) {
    return "usage: " + name + " [--no_pelk] [--foreground] -- [flags_for_pelk]\n       " + name +
           " [-nf] -- [flags_for_pelk]\n";
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Exits whose only output is the parser's complaint plus the usage text, one
// error line, or nothing; none of them starts pelk.
enum class Says { nothing, usage, too_many };
struct ExitCase {
    std::vector<std::string> args;
    Says says;
};

std::string joined(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

void PrintTo(const ExitCase &c, std::ostream *os) { *os << "{" << joined(c.args) << "}"; }

class ExitStatus : public SupervisorTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitStatus, EndsWithOneAndStartsNothing) {
    const ExitCase &c = GetParam();
    start(c.args);
    const int status = finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "");
    switch (c.says) {
    case Says::nothing:
        EXPECT_EQ(err, "");
        break;
    case Says::usage:
        // The parser's own complaint (one line, its wording is libc's), then
        // the usage text exactly.
        EXPECT_TRUE(ends_with(err, usage_text("zudurezaz"))) << err;
        EXPECT_EQ(count_of(err, "\n"), 3u) << err;
        break;
    case Says::too_many: {
        const std::vector<std::string> lines = strip_timestamps(err);
        EXPECT_EQ(lines, std::vector<std::string>{console(err_tag, "zudurezaz_opts", "too many args to pelk")});
        break;
    }
    }
    EXPECT_TRUE(runs().empty());
}

const std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string> &tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(ExitCase{{"-n"}, Says::nothing}, ExitCase{{"--no_pelk"}, Says::nothing},
                      ExitCase{{"-nf"}, Says::nothing}, ExitCase{{"--n"}, Says::nothing},
                      ExitCase{{"-f", "-n", "x"}, Says::nothing},
                      ExitCase{{"-n", "--", "-x"}, Says::nothing}, ExitCase{{"-x"}, Says::usage},
                      ExitCase{{"-n", "-x"}, Says::usage}, ExitCase{{"-x", "-n"}, Says::usage},
                      ExitCase{{"-f", "--bogus", "a"}, Says::usage},
                      ExitCase{{"--foreground=x"}, Says::usage},
                      ExitCase{{"--no_pelk=1"}, Says::usage},
                      ExitCase{with({"-f"}, eight), Says::too_many},
                      ExitCase{with({"-f", "--"}, eight), Says::too_many},
                      // Not in the foreground: the line goes to syslog only,
                      // and no background copy is made.
                      ExitCase{eight, Says::nothing}));

// What pelk is started with, for each way of passing its arguments.
struct VectorCase {
    std::vector<std::string> args;
    bool posixly_correct;
    std::vector<std::string> pelk_argv;
};

void PrintTo(const VectorCase &c, std::ostream *os) {
    *os << "{" << joined(c.args) << (c.posixly_correct ? "} POSIXLY_CORRECT" : "}");
}

class Vector : public SupervisorTest, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(Vector, PelkGetsItsNameTheArgumentsAndDashF) {
    const VectorCase &c = GetParam();
    if (c.posixly_correct) env["POSIXLY_CORRECT"] = "1";
    start(c.args);
    ASSERT_TRUE(wait_for_starts(1));
    signal_supervisor(SIGUSR1);
    const int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    const std::vector<PelkRun> r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].argv, c.pelk_argv);
    EXPECT_EQ(r[0].extra_fds, std::vector<std::string>{}) << "descriptors beyond 0, 1 and 2";
    // The debug lines list the vector after its name, one line each.
    std::vector<std::string> expected = {console(dbg_tag, "zudurezaz_opts", "runnning pelk with args:")};
    for (size_t i = 1; i < c.pelk_argv.size(); i++) {
        expected.push_back(console(dbg_tag, "zudurezaz_opts", c.pelk_argv[i]));
    }
    expected.push_back(console(dbg_tag, "zudurezaz_poll", "starting pelk fork"));
    std::vector<std::string> lines = strip_timestamps(out);
    lines.resize(std::min(lines.size(), expected.size()));
    EXPECT_EQ(lines, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Vector,
    ::testing::Values(
        VectorCase{{"-f"}, false, {"pelk", "-f"}},
        VectorCase{{"--foreground"}, false, {"pelk", "-f"}},
        VectorCase{{"-f", "--", "-a", "-b"}, false, {"pelk", "-a", "-b", "-f"}},
        VectorCase{{"-f", "1", "2", "3", "4", "5", "6", "7"}, false,
                   {"pelk", "1", "2", "3", "4", "5", "6", "7", "-f"}},
        VectorCase{{"x", "-f", "y"}, false, {"pelk", "x", "y", "-f"}},
        VectorCase{{"--fore", "a"}, false, {"pelk", "a", "-f"}},
        VectorCase{{"-f", "-"}, false, {"pelk", "-", "-f"}},
        VectorCase{{"-f", "--", "-f", "--n"}, false, {"pelk", "-f", "--n", "-f"}},
        VectorCase{{"-f", "two words", "", "100%s"}, false, {"pelk", "two words", "", "100%s", "-f"}},
        // The parser stops at the first non-option: -n goes to pelk.
        VectorCase{{"-f", "x", "-n"}, true, {"pelk", "x", "-n", "-f"}},
        VectorCase{{"-f", "--", "-x"}, true, {"pelk", "-x", "-f"}}));

// The identity is argv[0] after its last '/', shown on the console and in
// the usage text.
struct IdentityCase {
    std::string argv0;
    std::string console_ident;  // cut to 63 characters by the library
    std::string usage_name;
};

void PrintTo(const IdentityCase &c, std::ostream *os) { *os << "argv[0] \"" << c.argv0 << "\""; }

class Identity : public SupervisorTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, OnTheConsole) {
    Spawn s;
    s.argv0 = GetParam().argv0;
    s.args = {"-f"};
    start(s);
    ASSERT_TRUE(wait_for_output("starting pelk fork\n", false));
    signal_supervisor(SIGUSR1);
    finish();
    const std::vector<std::string> lines = strip_timestamps(out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], console(dbg_tag, "zudurezaz_poll", "starting pelk fork", GetParam().console_ident));
}

TEST_P(Identity, InTheUsageText) {
    Spawn s;
    s.argv0 = GetParam().argv0;
    s.args = {"-x"};
    start(s);
    const int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(ends_with(err, usage_text(GetParam().usage_name))) << err;
}

const std::string long_name(70, 'p');

INSTANTIATE_TEST_SUITE_P(
    Table, Identity,
    ::testing::Values(IdentityCase{"/usr/local/sbin/pelkwatch", "pelkwatch", "pelkwatch"},
                      IdentityCase{"pelkwatch", "pelkwatch", "pelkwatch"},
                      IdentityCase{"./tools/", "", ""},
                      IdentityCase{"/", "", ""},
                      IdentityCase{"bin/50%s%n", "50%s%n", "50%s%n"},
                      IdentityCase{"/x/" + long_name, long_name.substr(0, 63), long_name}));

using SupervisorRun = SupervisorTest;

// A timestamp in UTC (TZ is set far from it), then the tag, identity,
// function and message, with debug lines on stdout and errors on stderr.
TEST_F(SupervisorRun, ConsoleLinesExactly) {
    env["TZ"] = "XYZ-05:30";
    env["TEST_PELK_END"] = "signal:9";
    const time_t before = time(nullptr);
    start({"-f", "a b"});
    ASSERT_TRUE(wait_for_output("due to sig 9\n", true));
    usleep(200 * 1000);
    signal_supervisor(SIGUSR1);  // during the pause
    const int status = finish();
    const time_t after = time(nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    EXPECT_EQ(strip_timestamps(out),
              (std::vector<std::string>{
                  console(dbg_tag, "zudurezaz_opts", "runnning pelk with args:"),
                  console(dbg_tag, "zudurezaz_opts", "a b"),
                  console(dbg_tag, "zudurezaz_opts", "-f"),
                  console(dbg_tag, "zudurezaz_poll", "starting pelk fork"),
                  console(dbg_tag, "ds_usr_exit_handler", "Caught signal 10"),
                  "",  // the message's own newline
              }));
    EXPECT_EQ(strip_timestamps(err),
              std::vector<std::string>{console(err_tag, "zudurezaz_poll", "pelk terminated due to sig 9")});

    const std::regex stamp(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3} )");
    for (const std::string &line : split_lines(out + err)) {
        std::smatch m;
        if (line.empty()) continue;
        ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
        struct tm tm = {};
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        const time_t t = timegm(&tm);
        EXPECT_GE(t, before) << line;
        EXPECT_LE(t, after) << line;
    }
}

// SIGTERM is a stop request: pelk gets SIGTERM and has ended before the
// supervisor ends by SIGTERM itself, as its sender would see it end without
// a handler; the lines logged so far have reached the pipe.
TEST_F(SupervisorRun, SigtermStopsPelkThenEndsIt) {
    start({"-f"});
    ASSERT_TRUE(wait_for_starts(1));
    ASSERT_TRUE(handler_installed());
    signal_supervisor(SIGTERM);
    const int status = finish();
    EXPECT_TRUE(killed_by(status, SIGTERM)) << status;
    const long long ended = monotonic_ns();
    const std::vector<PelkRun> r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sigterms.size(), 1u);
    ASSERT_FALSE(r[0].end.empty()) << "pelk outlived the supervisor";
    EXPECT_LT(r[0].end_ns, ended);
    EXPECT_EQ(count_of(out, "Caught signal 15\n"), 1u);
    EXPECT_EQ(out.back(), '\n');
}

// Not on PATH but in the working directory: the second attempt finds it,
// and the vector then begins with the fallback path.
TEST_F(SupervisorRun, FallsBackToPelkInTheWorkingDirectory) {
    ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
    env["PATH"] = dir + "/bin";
    ASSERT_EQ(symlink(TEST_PELK_DIR "/pelk", (dir + "/pelk").c_str()), 0);
    start({"-f", "x"});
    ASSERT_TRUE(wait_for_starts(1));
    signal_supervisor(SIGUSR1);
    finish();
    const std::vector<PelkRun> r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].argv, (std::vector<std::string>{"./pelk", "x", "-f"}));
    EXPECT_EQ(r[0].cwd, dir);
    EXPECT_EQ(err, "");
}

// Without -f: the user's process ends with 0 and a copy in a new session,
// in "/", with stdio on /dev/null, supervises pelk. The libc's own daemon()
// makes the copy: glibc's forks once, and the copy leads the new session;
// musl's forks twice, and the copy is in a new session that it does not
// lead (its leader, the first fork, ends at once).
TEST_F(SupervisorRun, DetachesIntoTheBackground) {
    start({"--", "-v"});
    const int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    ASSERT_TRUE(wait_for_starts(1));
    const PelkRun r = runs()[0];
    const pid_t copy = r.ppid;
    EXPECT_NE(copy, pid_);
    if (musl_libc()) {
        const pid_t sid = getsid(copy);
        EXPECT_NE(sid, copy);
        EXPECT_NE(sid, getsid(0));
        EXPECT_EQ(r.sid, sid);
        const int leader = wait_for_orphan(sid);
        if (leader != unknown_status) {
            EXPECT_TRUE(WIFEXITED(leader) && WEXITSTATUS(leader) == 0) << leader;
        }
    } else {
        EXPECT_EQ(getsid(copy), copy);
        EXPECT_EQ(r.sid, copy);
    }
    EXPECT_EQ(r.cwd, "/");
    EXPECT_EQ(r.argv, (std::vector<std::string>{"pelk", "-v", "-f"}));
    EXPECT_EQ(r.extra_fds, std::vector<std::string>{}) << "descriptors beyond 0, 1 and 2";
    for (int fd = 0; fd < 3; fd++) {
        EXPECT_EQ(r.fd[fd], "/dev/null") << "pelk's fd " << fd;
        char target[256] = "";
        const std::string link = "/proc/" + std::to_string(copy) + "/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), "/dev/null") << link;
    }
    stop_background_copy(copy);
    EXPECT_TRUE(wait_until([&] { return runs()[0].sigterms.size() == 1; }, 2000));
}

// fork() fails in the foreground (an unprivileged user allowed one
// process): "fork failed" on the console and status 1, not a silent 0.
TEST_F(SupervisorRun, ForkFailedEndsWithOne) {
    REQUIRE_RUNNABLE_AS_SPARE_UID();
    // LeakSanitizer's check at exit needs a task of its own, which the
    // process limit refuses (sanitized builds only).
    add_asan_option("detect_leaks=0");
    Spawn s;
    s.args = {"-f"};
    s.as_spare_uid = true;
    s.nproc = 1;
    start(s);
    const int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(strip_timestamps(err), std::vector<std::string>{console(err_tag, "zudurezaz_poll", "fork failed")});
    EXPECT_EQ(count_of(out, "starting pelk fork\n"), 1u);
    EXPECT_TRUE(runs().empty());
}

// argc 0 through execve (newer kernels pass one empty argument instead):
// an empty identity and no crash; no -f, so it detaches.
TEST_F(SupervisorRun, EmptyArgvGivesEmptyIdentity) {
    Spawn s;
    s.empty_argv = true;
    start(s);
    const int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(wait_for_starts(1));
    const PelkRun r = runs()[0];
    EXPECT_EQ(r.argv, (std::vector<std::string>{"pelk", "-f"}));
    stop_background_copy(r.ppid);
}

}  // namespace
