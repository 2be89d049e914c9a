// Shared helpers of the vesk tests: the console on real pipes, and calls
// whose format is built at run time.
#ifndef VESK_TEST_SUPPORT_H
#define VESK_TEST_SUPPORT_H

#include "vesk/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace vesk_test {

struct console_bytes {
    std::string out;
    std::string err;
};

inline std::string drain(int fd) {
    std::string got;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
    return got;
}

// Runs f with standard output and error on pipes and returns what reached
// each. What f prints must fit in a pipe (64 KiB), as it is read afterwards.
template <class F>
console_bytes capture_console(F &&f) {
    fflush(stdout);
    fflush(stderr);
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) abort();
    const int saved_out = dup(STDOUT_FILENO);
    const int saved_err = dup(STDERR_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[1]);
    close(err_pipe[1]);
    f();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    console_bytes got{drain(out_pipe[0]), drain(err_pipe[0])};
    close(out_pipe[0]);
    close(err_pipe[0]);
    return got;
}

// A receiver of the given socket type bound at /dev/log, in place of what is
// there; -1 (and why) where /dev is not a private overlay, so that the
// machine's real /dev/log is never taken over.
inline int bind_devlog(std::string &why, int type = SOCK_DGRAM) {
    constexpr long overlayfs_magic = 0x794c7630;
    struct statfs fs;
    if (statfs("/dev", &fs) != 0 || static_cast<long>(fs.f_type) != overlayfs_magic) {
        why = "/dev is not a private overlay: run through with-private-devlog";
        return -1;
    }
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        why = std::string("cannot bind /dev/log: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Formats built at run time (the boundary cases) cannot be checked by the
// compiler; this is the one place that passes them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
inline void log_built(const char *func, log_level level, log_subsystem subsystem,
                      const char *fmt, int arg) {
    log_base_subsystem(func, level, subsystem, fmt, arg);
}
#pragma GCC diagnostic pop

inline std::string repeat(char c, size_t n) { return std::string(n, c); }

// The console tags, spelled out byte by byte.
constexpr const char *tag_dbg = "[\033[1m\033[34mDBG\033[0m]";
constexpr const char *tag_inf = "[\033[1m\033[32mINF\033[0m]";
constexpr const char *tag_wrn = "[\033[1m\033[33mWRN\033[0m]";
constexpr const char *tag_err = "[\033[1m\033[31mERR\033[0m]";

}  // namespace vesk_test

#endif
