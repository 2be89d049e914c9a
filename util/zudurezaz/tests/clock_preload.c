/* The tests' clock, preloaded into the supervisor (LD_PRELOAD): moves its
 * CLOCK_REALTIME and CLOCK_MONOTONIC to another date and runs them faster,
 * and shortens the timeouts of sigtimedwait, where it waits, by the same factor,
 * so that a 10 s pause (or the 10 s wait for pelk after a stop) passes in a
 * fraction of a second, or in the year 2106.
 *
 *   ZUDUREZAZ_TEST_CLOCK="[@SECONDS] [xRATE]"
 *     @SECONDS  CLOCK_REALTIME starts at SECONDS since the epoch; the
 *               monotonic clock moves by the same amount
 *     xRATE     both clocks run RATE times faster (a whole number)
 *
 * It covers what the supervisor calls, under every name a libc gives it: the
 * plain names where time_t is as wide as long, else the 64-bit time twins of
 * glibc 2.34+ (__clock_gettime64, __sigtimedwait64) and musl 1.2
 * (__clock_gettime64, __sigtimedwait_time64). The plain
 * 32-bit names are left alone, so a program built with a 32-bit time_t sees
 * the real clock and fails the tests that move it.
 *
 * No libc header that declares a time function is included: with 64-bit
 * time on a 32-bit target those rename the very functions defined here.
 * The kernel is reached through raw system calls, not dlsym, so nothing
 * depends on one libc's way of finding the next definition. One thread is
 * assumed, as in the supervisor.
 */
#include <sys/syscall.h>

long syscall(long number, ...);
char *getenv(const char *name);

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define NS_PER_S 1000000000LL

/* What the kernel takes and gives in the 64-bit time calls. */
struct kernel_timespec {
    long long tv_sec;
    long long tv_nsec;
};

/* A libc's struct timespec with a 64-bit time_t. */
struct libc_timespec {
    long long tv_sec;
#if __SIZEOF_LONG__ == 4 && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    int padding;
#endif
    long tv_nsec;
};

#if __SIZEOF_LONG__ == 8
#define SYS_CLOCK_GETTIME SYS_clock_gettime
#define SYS_SIGTIMEDWAIT SYS_rt_sigtimedwait
#else
#define SYS_CLOCK_GETTIME SYS_clock_gettime64
#define SYS_SIGTIMEDWAIT SYS_rt_sigtimedwait_time64
#endif

static int ready;
static long long rate = 1;
static long long offset_s; /* added to both clocks */
static struct kernel_timespec start[2]; /* each clock's first reading */

/* Digits at *p, moving *p past them. */
static long long number_at(const char **p)
{
    long long n = 0;
    for (; **p >= '0' && **p <= '9'; ++*p) n = n * 10 + (**p - '0');
    return n;
}

static void set_up(void)
{
    ready = 1;
    syscall(SYS_CLOCK_GETTIME, CLOCK_REALTIME, &start[CLOCK_REALTIME]);
    syscall(SYS_CLOCK_GETTIME, CLOCK_MONOTONIC, &start[CLOCK_MONOTONIC]);
    const char *p = getenv("ZUDUREZAZ_TEST_CLOCK");
    while (p != 0 && *p != '\0') {
        const char c = *p++;
        if (c == '@') offset_s = number_at(&p) - start[CLOCK_REALTIME].tv_sec;
        if (c == 'x') rate = number_at(&p);
    }
    if (rate < 1) rate = 1;
}

/* start + offset + (now - start) * rate, in seconds and nanoseconds apart:
 * seconds in 2106 as nanoseconds come close to the end of 64 bits. */
static struct kernel_timespec moved(int clock, struct kernel_timespec now)
{
    const struct kernel_timespec s = start[clock];
    const long long ran_ns = ((now.tv_sec - s.tv_sec) * NS_PER_S + now.tv_nsec - s.tv_nsec) * rate;
    struct kernel_timespec t = {s.tv_sec + offset_s + ran_ns / NS_PER_S, s.tv_nsec + ran_ns % NS_PER_S};
    if (t.tv_nsec >= NS_PER_S) {
        t.tv_sec++;
        t.tv_nsec -= NS_PER_S;
    } else if (t.tv_nsec < 0) {
        t.tv_sec--;
        t.tv_nsec += NS_PER_S;
    }
    return t;
}

static int clock_read(int clock, struct libc_timespec *ts)
{
    if (!ready) set_up();
    struct kernel_timespec now;
    const long r = syscall(SYS_CLOCK_GETTIME, clock, &now);
    if (r != 0) return (int)r;
    if (clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC) now = moved(clock, now);
    ts->tv_sec = now.tv_sec;
    ts->tv_nsec = (long)now.tv_nsec;
    return 0;
}

/* timeout shortened by the rate into *t: t, or 0 for no timeout. */
static struct kernel_timespec *shortened(const struct libc_timespec *timeout, struct kernel_timespec *t)
{
    if (!ready) set_up();
    if (timeout == 0) return 0;
    t->tv_sec = timeout->tv_sec;
    t->tv_nsec = timeout->tv_nsec;
    /* A valid timeout is cut short; the kernel judges the others. */
    if (t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < NS_PER_S) {
        t->tv_nsec = ((t->tv_sec % rate) * NS_PER_S + t->tv_nsec) / rate;
        t->tv_sec /= rate;
    }
    return t;
}

static int signal_wait(const void *set, void *info, const struct libc_timespec *timeout)
{
    struct kernel_timespec t;
    return (int)syscall(SYS_SIGTIMEDWAIT, set, info, shortened(timeout, &t), 8);
}

#if __SIZEOF_LONG__ == 8
int clock_gettime(int clock, struct libc_timespec *ts)
{
    return clock_read(clock, ts);
}

int sigtimedwait(const void *set, void *info, const struct libc_timespec *timeout)
{
    return signal_wait(set, info, timeout);
}
#else
int __clock_gettime64(int clock, struct libc_timespec *ts)
{
    return clock_read(clock, ts);
}

int __sigtimedwait64(const void *set, void *info, const struct libc_timespec *timeout)
{
    return signal_wait(set, info, timeout);
}

int __sigtimedwait_time64(const void *set, void *info, const struct libc_timespec *timeout)
{
    return signal_wait(set, info, timeout);
}
#endif
