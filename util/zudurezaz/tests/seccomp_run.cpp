// Runs a program with some system calls refused, as a container's or a
// unit's filter refuses them: each named call fails with the given errno,
// every other call goes through.
//
//   seccomp_run ERRNO CALL[,CALL...] [-E NAME=VALUE]... PROGRAM [ARG...]
//
// -E sets a variable for the program alone (LD_PRELOAD: a library built for
// the program's C library, which this launcher's may not load).
// Exits 2 for a call this architecture does not have, 3 when the filter
// cannot be installed (qemu-user refuses a guest's), 126 when the program
// cannot be run.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned this_arch = AUDIT_ARCH_ARM;
#else
#error "seccomp_run: an architecture without its audit number here"
#endif

struct Call {
    const char *name;
    long nr;
};

#define CALL(n) {#n, __NR_##n},
const Call calls[] = {
#ifdef __NR_rt_sigtimedwait
    CALL(rt_sigtimedwait)
#endif
#ifdef __NR_ppoll
    CALL(ppoll)
#endif
#ifdef __NR_pselect6
    CALL(pselect6)
#endif
#ifdef __NR_clock_nanosleep
    CALL(clock_nanosleep)
#endif
#ifdef __NR_nanosleep
    CALL(nanosleep)
#endif
#ifdef __NR_pidfd_send_signal
    CALL(pidfd_send_signal)
#endif
#ifdef __NR_pidfd_open
    CALL(pidfd_open)
#endif
// The 64-bit-time calls of 32-bit targets.
#ifdef __NR_rt_sigtimedwait_time64
    CALL(rt_sigtimedwait_time64)
    CALL(ppoll_time64)
    CALL(pselect6_time64)
    CALL(clock_nanosleep_time64)
    CALL(clock_gettime64)
    CALL(clock_settime64)
    CALL(clock_adjtime64)
    CALL(clock_getres_time64)
    CALL(timer_settime64)
    CALL(timer_gettime64)
    CALL(timerfd_settime64)
    CALL(timerfd_gettime64)
    CALL(utimensat_time64)
    CALL(io_pgetevents_time64)
    CALL(recvmmsg_time64)
    CALL(mq_timedsend_time64)
    CALL(mq_timedreceive_time64)
    CALL(semtimedop_time64)
    CALL(futex_time64)
    CALL(sched_rr_get_interval_time64)
#endif
};
#undef CALL

long number_of(const char *name, size_t len) {
    for (const Call &c : calls) {
        if (strlen(c.name) == len && strncmp(c.name, name, len) == 0) return c.nr;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    int program = 3;
    for (; program + 1 < argc && strcmp(argv[program], "-E") == 0; program += 2) {
        char *value = strchr(argv[program + 1], '=');
        if (value == nullptr) break;
        *value = '\0';
        setenv(argv[program + 1], value + 1, 1);
    }
    if (argc <= program) {
        fprintf(stderr, "usage: %s ERRNO CALL[,CALL...] [-E NAME=VALUE]... PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    const unsigned error = static_cast<unsigned>(atoi(argv[1]));
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        // Another architecture's calls (none here) pass untouched.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    for (const char *name = argv[2]; *name != '\0';) {
        const size_t len = strcspn(name, ",");
        const long nr = number_of(name, len);
        if (nr < 0) {
            fprintf(stderr, "seccomp_run: no call %.*s here\n", static_cast<int>(len), name);
            return 2;
        }
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)));
        name += len + (name[len] == ',' ? 1 : 0);
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        fprintf(stderr, "seccomp_run: no filter: %s\n", strerror(errno));
        return 3;
    }
    execv(argv[program], argv + program);
    fprintf(stderr, "seccomp_run: %s: %s\n", argv[program], strerror(errno));
    return 126;
}
