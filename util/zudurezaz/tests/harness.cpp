#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

const char *const dbg_tag = "[\033[1m\033[34mDBG\033[0m]";
const char *const err_tag = "[\033[1m\033[31mERR\033[0m]";

long long monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool emulated() {
    const char *emu = getenv("ZUDUREZAZ_TEST_EMULATOR");
    return emu != nullptr && *emu != '\0';
}

// Whether a process runs as uid (real, effective, saved or file system).
static bool uid_in_use(uid_t uid) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return true;
    bool used = false;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.compare(0, 4, "Uid:") != 0) continue;
            std::istringstream ids(line.substr(4));
            unsigned long id = 0;
            while (ids >> id) used = used || id == uid;
            break;
        }
    }
    closedir(proc);
    return used;
}

uid_t spare_uid() {
    // Above any uid a distribution hands out; a step of the largest pid_max
    // keeps each candidate this process's own.
    const unsigned long pid_max = 1UL << 22;
    for (unsigned long step = 0; step < 100; step++) {
        const uid_t uid = static_cast<uid_t>(1000000000UL + static_cast<unsigned long>(getpid()) + step * pid_max);
        if (getpwuid(uid) == nullptr && !uid_in_use(uid)) return uid;
    }
    return static_cast<uid_t>(-1);  // setuid() refuses it: the test fails
}

bool under_valgrind() { return ZUDUREZAZ_TEST_VALGRIND != 0; }

int slow(int ms) { return under_valgrind() ? ms * 5 : ms; }

const char *no_strace_why() {
    // strace would see the emulator's or valgrind's calls; qemu-user, for
    // one, restarts an interrupted host call itself.
    if (emulated()) return "strace cannot fail the calls of a supervisor that qemu-user runs";
    if (under_valgrind()) return "strace cannot fail the calls of a supervisor that valgrind runs";
    if (*STRACE_PROGRAM == '\0') return "strace is not installed";
    return nullptr;
}

std::vector<std::string> refusing(int errno_value, const std::string &calls) {
    return {SECCOMP_RUN, std::to_string(errno_value), calls};
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

std::string console(const char *tag, const std::string &func, const std::string &msg,
                    const std::string &ident) {
    std::string line = std::string(tag) + " ";
    if (!ident.empty()) line += ident + "::";
    return line + func + "()  " + msg;
}

std::vector<std::string> strip_timestamps(const std::string &text) {
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )");
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(text)) {
        std::smatch m;
        if (line.empty()) {
            lines.push_back(line);  // the message's own trailing newline
        } else if (std::regex_search(line, m, stamp)) {
            lines.push_back(line.substr(m.length()));
        } else {
            ADD_FAILURE() << "line without timestamp: " << line;
            lines.push_back(line);
        }
    }
    return lines;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// /proc/<pid>/<file>, or what could be read of it: a process that is
// ending fails the read (ESRCH), which an ifstream would throw on.
std::string proc_text(pid_t pid, const char *file) {
    std::string text;
    if (FILE *f = fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// The parent of pid according to /proc, or 0.
pid_t parent_of(pid_t pid) {
    const std::string stat = proc_text(pid, "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
}

// Whether pid's environment names this test's pelk log: a process of this
// test that is not its child.
bool has_env(pid_t pid, const std::string &entry) {
    const std::string text = proc_text(pid, "environ");
    return text.find(std::string("\0", 1) + entry + std::string("\0", 1)) != std::string::npos ||
           text.rfind(entry + std::string("\0", 1), 0) == 0;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

void SupervisorTest::SetUp() {
    // Orphans (the background copy, pelks left after a stop) come back to
    // this process, so they can be waited for and cleaned up safely.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zudurezaz.XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << strerror(errno);
    dir = templ;
    log_path = dir + "/pelk.log";
    env = {
        {"PATH", std::string(TEST_PELK_DIR) + ":/usr/bin:/bin"},
        {"TEST_PELK_LOG", log_path},
        {"TEST_PELK_END", "wait"},
        {"TEST_PELK_MAX_MS", "20000"},
        {"LC_ALL", "C"},
    };
    // A sanitized build's settings reach the supervisor and pelk.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *value = getenv(name);
        if (value != nullptr) env[name] = value;
    }
}

bool SupervisorTest::runnable_as_spare_uid() {
    const char *bin = getenv("ZUDUREZAZ_UNDER_TEST");
    const std::string path = bin != nullptr && *bin != '\0' ? bin : ZUDUREZAZ_BIN;
    const uid_t uid = spare_uid();
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok = setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 &&
                        access(path.c_str(), X_OK) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SupervisorTest::add_asan_option(const std::string &option) {
    std::string &options = env["ASAN_OPTIONS"];
    options += (options.empty() ? "" : ":") + option;
}

void SupervisorTest::TearDown() {
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    kill_our_children();
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (HasFailure()) {
        std::cerr << "--- supervisor stdout:\n" << out << "--- stderr:\n" << err << "---\n";
    }
}

// Every pelk and background copy this test made has become a child of this
// process (a child's id cannot be reused before it is reaped), or where no
// subreaper is possible, carries this test's log path in its environment.
void SupervisorTest::kill_our_children() {
    std::set<pid_t> pids;
    for (const PelkRun &r : runs()) {
        pids.insert(r.pid);
        pids.insert(r.ppid);
        pids.insert(r.detached);
    }
    // And any process started with this test's environment, such as a
    // background copy that failed before it started pelk.
    if (DIR *d = opendir("/proc")) {
        while (const dirent *e = readdir(d)) {
            const pid_t p = static_cast<pid_t>(atoi(e->d_name));
            if (p > 1 && p != getpid() && has_env(p, "TEST_PELK_LOG=" + log_path)) pids.insert(p);
        }
        closedir(d);
    }
    for (pid_t p : pids) {
        if (p > 1 && parent_of(p) == getpid()) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        } else if (p > 1 && has_env(p, "TEST_PELK_LOG=" + log_path)) {
            kill(p, SIGKILL);  // orphan reaped by init (no subreaper here)
        }
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

void SupervisorTest::start(const Spawn &spawn) {
    ASSERT_TRUE(pid_ == -1 || reaped_) << "one supervisor at a time";
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    reaped_ = false;
    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);

    // ZUDUREZAZ_UNDER_TEST runs the suite against another build.
    const char *under_test = getenv("ZUDUREZAZ_UNDER_TEST");
    const std::string bin = under_test != nullptr && *under_test != '\0' ? under_test : ZUDUREZAZ_BIN;
    std::vector<std::string> argv_s;
    if (!spawn.tracer.empty()) {
        // The tests' clock for the supervisor alone, strace keeps the real one.
        argv_s = {STRACE_PROGRAM};
        argv_s.insert(argv_s.end(), spawn.tracer.begin(), spawn.tracer.end());
        for (const char *name : {"LD_PRELOAD", "ZUDUREZAZ_TEST_CLOCK"}) {
            if (env.count(name) != 0) argv_s.insert(argv_s.end(), {"-E", name + ("=" + env.at(name))});
        }
        argv_s.push_back(bin);
    } else if (!spawn.launcher.empty()) {
        // As under strace: the tests' clock for the supervisor alone.
        argv_s = spawn.launcher;
        for (const char *name : {"LD_PRELOAD", "ZUDUREZAZ_TEST_CLOCK"}) {
            if (env.count(name) != 0) argv_s.insert(argv_s.end(), {"-E", name + ("=" + env.at(name))});
        }
        argv_s.push_back(bin);
    } else {
        argv_s.push_back(spawn.argv0);
    }
    argv_s.insert(argv_s.end(), spawn.args.begin(), spawn.args.end());
    std::vector<char *> argv;
    if (!spawn.empty_argv) {
        for (std::string &a : argv_s) argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    // The tests' clock goes by -E where strace or a launcher starts the supervisor.
    const bool clock_by_option = !spawn.tracer.empty() || !spawn.launcher.empty();
    for (const auto &kv : env) {
        if (!spawn.tracer.empty() && kv.first == "ASAN_OPTIONS") {
            // LeakSanitizer cannot run under ptrace: it would abort the exit.
            env_s.push_back(kv.first + "=" + kv.second + ":detect_leaks=0");
        } else if (!clock_by_option || (kv.first != "LD_PRELOAD" && kv.first != "ZUDUREZAZ_TEST_CLOCK")) {
            env_s.push_back(kv.first + "=" + kv.second);
        }
    }
    std::vector<char *> envp;
    for (std::string &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    const uid_t uid = spawn.as_spare_uid ? spare_uid() : 0;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // What this test runner has open is not the supervisor's to inherit.
        closefrom(3);
        for (int fd : spawn.closed) close(fd);
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (spawn.own_group && setpgid(0, 0) != 0) _exit(125);
        if (!spawn.tty.empty()) {
            // Opened by a session leader without one, it becomes its terminal.
            const int tty = setsid() < 0 ? -1 : open(spawn.tty.c_str(), O_RDWR);
            if (tty < 0 || dup2(tty, 0) != 0) _exit(125);
            close(tty);
        }
        const int reset[] = {SIGUSR1, SIGUSR2, SIGTERM, SIGCHLD, SIGHUP, SIGINT, SIGPIPE};
        for (int s : reset) signal(s, SIG_DFL);
        for (int s : spawn.ignored) signal(s, SIG_IGN);
        sigset_t mask;
        sigemptyset(&mask);
        for (int s : spawn.blocked) sigaddset(&mask, s);
        if (spawn.usr1_pending) sigaddset(&mask, SIGUSR1);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (spawn.nproc >= 0) {
            const struct rlimit lim = {static_cast<rlim_t>(spawn.nproc), static_cast<rlim_t>(spawn.nproc)};
            if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(125);
        }
        if (!spawn.dev_null.empty() &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(spawn.dev_null.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0)) {
            _exit(125);
        }
        if (spawn.as_spare_uid && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            _exit(125);
        }
        // No core file from a supervisor a test ends with SIGQUIT.
        const struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (spawn.inherited_child_ms >= 0 && fork() == 0) {
            usleep(static_cast<useconds_t>(spawn.inherited_child_ms) * 1000);
            _exit(0);
        }
        if (spawn.usr1_pending) raise(SIGUSR1);
        const char *program = !spawn.tracer.empty() ? STRACE_PROGRAM
                              : !spawn.launcher.empty() ? spawn.launcher[0].c_str()
                                                        : bin.c_str();
        execve(program, argv.data(), envp.data());
        _exit(126);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
    pid_ = pid;
}

void SupervisorTest::pump(int ms) {
    struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    drain();
}

void SupervisorTest::drain() {
    char buf[4096];
    for (int i = 0; i < 2; i++) {
        const int fd = i == 0 ? out_fd_ : err_fd_;
        std::string &text = i == 0 ? out : err;
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
}

bool SupervisorTest::wait_until(const std::function<bool()> &cond, int ms) {
    const long long deadline = monotonic_ns() + slow(ms) * 1000000LL;
    for (;;) {
        drain();
        if (cond()) return true;
        if (monotonic_ns() >= deadline) return false;
        pump(10);
    }
}

int SupervisorTest::finish(int ms) {
    if (reaped_) return status_;
    const long long deadline = monotonic_ns() + slow(ms) * 1000000LL;
    while (monotonic_ns() < deadline) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            reaped_ = true;
            drain();
            return status_;
        }
        pump(5);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
    drain();
    ADD_FAILURE() << "supervisor still running after " << ms << " ms";
    return -1;
}

int SupervisorTest::wait_for_orphan(pid_t pid, int ms) {
    int status = 0;
    int result = -1;
    wait_until(
        [&] {
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) result = status;
            if (got < 0 && errno == ECHILD && (kill(pid, 0) != 0 || parent_of(pid) == 0)) {
                result = unknown_status;
            }
            return result != -1;
        },
        ms);
    if (result == -1) ADD_FAILURE() << "process " << pid << " still running after " << ms << " ms";
    return result;
}

void SupervisorTest::stop_background_copy(pid_t copy) {
    ASSERT_EQ(kill(copy, SIGUSR1), 0);
    const int status = wait_for_orphan(copy);
    if (status != unknown_status) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
}

void SupervisorTest::signal_supervisor(int sig) {
    ASSERT_TRUE(running());
    ASSERT_EQ(kill(pid_, sig), 0);
}

void SupervisorTest::close_stdout_reader() {
    drain();
    close(out_fd_);
    out_fd_ = -1;
}

bool SupervisorTest::handler_installed(int ms) {
    // valgrind and qemu-user catch every signal themselves from their start
    // on: only the first line (logged after the handler is in place) shows
    // the supervisor's.
    const bool first_line_tells = under_valgrind() || emulated();
    if (first_line_tells && !wait_until([&] { return !out.empty() || !err.empty(); }, ms)) return false;
    const std::string status_path = "/proc/" + std::to_string(pid_) + "/status";
    return wait_until(
        [&] {
            std::ifstream f(status_path);
            std::string line;
            while (std::getline(f, line)) {
                if (line.rfind("SigCgt:", 0) == 0) {
                    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
                    return (caught >> (SIGUSR1 - 1) & 1) != 0;
                }
            }
            return false;
        },
        ms);
}

std::vector<PelkRun> SupervisorTest::runs() const {
    std::vector<PelkRun> result;
    std::map<pid_t, size_t> index;
    std::ifstream f(log_path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        long pid = 0;
        std::string key;
        in >> pid >> key;
        in.get();
        std::string value;
        std::getline(in, value);
        if (key == "start") {
            index[static_cast<pid_t>(pid)] = result.size();
            result.emplace_back();
            result.back().pid = static_cast<pid_t>(pid);
            result.back().start_ns = std::stoll(value);
            continue;
        }
        auto it = index.find(static_cast<pid_t>(pid));
        if (it == index.end()) continue;
        PelkRun &r = result[it->second];
        std::istringstream v(value);
        if (key == "ppid") r.ppid = static_cast<pid_t>(std::stol(value));
        if (key == "sid") r.sid = static_cast<pid_t>(std::stol(value));
        if (key == "pgid") r.pgid = static_cast<pid_t>(std::stol(value));
        if (key == "cwd") r.cwd = value;
        if (key == "ready") r.ready = true;
        if (key == "mask") r.mask = value;
        if (key == "argv") r.argv.push_back(value.substr(value.find(' ') + 1));
        if (key == "sigterm") r.sigterms.push_back(std::stoll(value));
        if (key == "orphan-sigterm") r.orphan_sigterms.push_back(std::stoll(value));
        if (key == "sigcont") r.sigconts.push_back(std::stoll(value));
        if (key == "pdeathsig") r.pdeathsig = std::stoi(value);
        // valgrind's own log stays open across the supervisor's fork and
        // exec of pelk: valgrind's, not the supervisor's.
        const bool valgrind_log = under_valgrind() && value.find("/valgrind-logs/vg.") != std::string::npos;
        if (key == "extrafd" && !valgrind_log) r.extra_fds.push_back(value);
        if (key == "detached") r.detached = static_cast<pid_t>(std::stol(value));
        if (key == "disp") {
            int sig = 0;
            v >> sig >> r.disp[sig];
        }
        if (key == "fd") {
            int fd = 0;
            v >> fd;
            v.get();
            if (fd >= 0 && fd < 3) std::getline(v, r.fd[fd]);
        }
        if (key == "end") {
            long long ns = 0;
            v >> r.end >> ns;
            r.end_ns = ns;
        }
    }
    return result;
}

bool SupervisorTest::use_faketime(const std::string &clock) {
    if (access(CLOCK_PRELOAD, R_OK) != 0) return false;
    env["LD_PRELOAD"] = CLOCK_PRELOAD;
    env["ZUDUREZAZ_TEST_CLOCK"] = clock;
    return true;
}
