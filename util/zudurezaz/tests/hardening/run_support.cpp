#include "run_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

const char *const supervisor_bin = ZUDUREZAZ_BIN;
const char *const pelk_dir = TEST_PELK_DIR;
const char *const faketime_lib = CLOCK_PRELOAD;
const char *const observe_lib = OBSERVE_LIB;

long long now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

bool run_start(sup_run &r, const std::vector<std::string> &argv,
               const std::vector<std::string> &env, bool no_argv) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
    std::vector<char *> av, ev;
    if (!no_argv) {
        for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    }
    av.push_back(nullptr);
    for (const std::string &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        closefrom(3);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(supervisor_bin, av.data(), ev.data());
        _exit(126);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    r = sup_run();
    r.pid = pid;
    r.out_fd = out_pipe[0];
    r.err_fd = err_pipe[0];
    return true;
}

namespace {

// Reads what is there now; false at the end of both.
bool read_ready(sup_run &r, int timeout_ms) {
    struct pollfd p[2] = {{r.out_fd, POLLIN, 0}, {r.err_fd, POLLIN, 0}};
    const int open_count = (r.out_fd >= 0) + (r.err_fd >= 0);
    if (open_count == 0) return false;
    if (poll(p, 2, timeout_ms) <= 0) return true;
    char buf[65536];
    int *fds[2] = {&r.out_fd, &r.err_fd};
    std::string *texts[2] = {&r.out, &r.err};
    for (int i = 0; i < 2; i++) {
        if (p[i].revents == 0) continue;
        const ssize_t n = read(*fds[i], buf, sizeof buf);
        if (n > 0) {
            texts[i]->append(buf, static_cast<size_t>(n));
        } else {
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return true;
}

bool reap(sup_run &r) {
    if (!r.ended && waitpid(r.pid, &r.status, WNOHANG) == r.pid) r.ended = true;
    return r.ended;
}

}  // namespace

void run_pump(sup_run &r, long us) {
    const long long end = now_us() + us;
    for (;;) {
        const long long left = end - now_us();
        if (left <= 0) return;
        if (reap(r) && r.out_fd < 0 && r.err_fd < 0) return;
        const int ms = static_cast<int>((left + 999) / 1000);
        if (!read_ready(r, r.ended ? 0 : ms > 5 ? 5 : ms) && r.ended) return;
        if (r.ended && r.out_fd < 0 && r.err_fd < 0) return;
    }
}

bool run_wait(sup_run &r, long ms) {
    const long long end = now_us() + ms * 1000LL;
    while (!(reap(r) && r.out_fd < 0 && r.err_fd < 0)) {
        if (now_us() >= end) return reap(r);
        read_ready(r, 2);
    }
    return true;
}

void run_cleanup(sup_run &r) {
    if (r.pid > 0 && !reap(r)) {
        kill(r.pid, SIGKILL);
        waitpid(r.pid, &r.status, 0);
        r.ended = true;
    }
    if (r.out_fd >= 0) close(r.out_fd);
    if (r.err_fd >= 0) close(r.err_fd);
    r.out_fd = r.err_fd = -1;
}

namespace {

// The value after "key" in /proc/<pid>/<file>, or "" when absent.
std::string proc_field(pid_t pid, const char *file, const char *key) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
    FILE *f = fopen(path, "r");
    if (f == nullptr) return "";
    char line[256];
    std::string value;
    const size_t klen = strlen(key);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, key, klen) == 0) {
            value = line + klen;
            break;
        }
    }
    fclose(f);
    return value;
}

}  // namespace

bool catches(pid_t pid, int sig) {
    const std::string mask = proc_field(pid, "status", "SigCgt:");
    if (mask.empty()) return false;
    const unsigned long long bits = strtoull(mask.c_str(), nullptr, 16);
    return (bits >> (sig - 1) & 1) != 0;
}

proc_figures figures_of(pid_t pid) {
    proc_figures f;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    if (DIR *d = opendir(path)) {
        f.fds = 0;
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') f.fds++;
        }
        closedir(d);
    }
    const std::string dirty = proc_field(pid, "smaps_rollup", "Private_Dirty:");
    if (!dirty.empty()) f.private_dirty_kb = strtol(dirty.c_str(), nullptr, 10);
    const std::string shared = proc_field(pid, "smaps_rollup", "Shared_Dirty:");
    if (!shared.empty()) f.shared_dirty_kb = strtol(shared.c_str(), nullptr, 10);
    const std::string threads = proc_field(pid, "status", "Threads:");
    if (!threads.empty()) f.threads = static_cast<int>(strtol(threads.c_str(), nullptr, 10));
    // Zombie children: state Z and this parent, from /proc/<pid>/stat.
    if (DIR *d = opendir("/proc")) {
        f.zombies = 0;
        while (const dirent *e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            char stat_path[300], buf[512];
            snprintf(stat_path, sizeof stat_path, "/proc/%s/stat", e->d_name);
            FILE *s = fopen(stat_path, "r");
            if (s == nullptr) continue;
            const size_t n = fread(buf, 1, sizeof buf - 1, s);
            fclose(s);
            buf[n] = '\0';
            const char *close_paren = strrchr(buf, ')');
            char state = 0;
            int ppid = 0;
            if (close_paren != nullptr && sscanf(close_paren + 1, " %c %d", &state, &ppid) == 2 &&
                state == 'Z' && ppid == pid) {
                f.zombies++;
            }
        }
        closedir(d);
    }
    return f;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        fclose(f);
    }
    return text;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));  // unterminated
    return lines;
}

bool is_console_line(const std::string &line) {
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddd [\033[1m\033[";
    if (line.size() < sizeof shape - 1) return false;
    for (size_t i = 0; i + 1 < sizeof shape; i++) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}
