// Runs the real supervisor from the hardening harnesses: its own argv and
// environment, stdout and stderr on pipes read while it runs, bounded waits,
// and figures read from /proc.
#ifndef ZUDUREZAZ_HARDENING_RUN_SUPPORT_H
#define ZUDUREZAZ_HARDENING_RUN_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

struct sup_run {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
    std::string out, err;
    int status = 0;
    bool ended = false;
};

// argv holds argv[0] onwards; no_argv starts it with argc 0.
bool run_start(sup_run &r, const std::vector<std::string> &argv,
               const std::vector<std::string> &env, bool no_argv = false);
// Reads both pipes for up to us microseconds (less once the supervisor ends).
void run_pump(sup_run &r, long us);
// Waits for the end for up to ms; false when it is still running.
bool run_wait(sup_run &r, long ms);
// Kills and reaps it when it is still running; closes the pipes.
void run_cleanup(sup_run &r);
// Whether the process has a handler for sig (SigCgt in /proc).
bool catches(pid_t pid, int sig);
long long now_us();
size_t count_of(const std::string &text, const std::string &what);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
std::vector<std::string> lines_of(const std::string &text);
// Whole console line: "YYYY-MM-DDTHH:MM:SS.mmm [tag] ...".
bool is_console_line(const std::string &line);

// Figures of a running process.
struct proc_figures {
    int fds = -1;
    long private_dirty_kb = -1;
    // Dirty pages shared with a child between its fork and its exec.
    long shared_dirty_kb = -1;
    int threads = -1;
    int zombies = -1;  // zombie children
};
proc_figures figures_of(pid_t pid);

extern const char *const supervisor_bin;
extern const char *const pelk_dir;
// The tests' clock (../clock_preload.c), preloaded to shorten the pause.
extern const char *const faketime_lib;
extern const char *const observe_lib;

#endif
