// The bounded path to the system log (LOG_OPT_BOUNDED_SYSLOG): glibc's
// datagram, composed here and sent through a socket of the library's own, so
// that a log that stops reading costs a line at most 10 ms, never a hang.
#include "syslog_bounded.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "decimal.h"
#include "format.h"
#include "vesk/log.h"

// Its own view of the system log: glibc's defaults until set-up gives it
// the identity under LOG_LOCAL0.
static int vesk_syslog_facility = LOG_USER;
// The ident it sends: the identity buffer, or null for glibc's default, the
// program's short name. Every value it ever holds is a terminated string (or
// that default), so a line needs no order against set-up to read it.
static const char *vesk_syslog_ident;
// Its socket, made when the option is turned on and never closed: threads and
// forked children share it; a reconnect is a new connect() on the same
// descriptor. -1 before; -2 - pid while a thread of process pid makes it.
static int vesk_syslog_fd = -1;
// Lines the system log did not take since the last one it did (low half),
// and the process that dropped them (high half): a forked child does not
// report its parent's.
static uint64_t vesk_syslog_dropped;

namespace vesk {
namespace {

constexpr int syslog_wait_ms = 10;
constexpr size_t syslog_text_max = 2048;  // message bytes sent; the rest is cut
// "<191>", "Mmm dd hh:mm:ss ", the ident and ": ".
constexpr size_t syslog_head_max = 5 + 16 + syslog_ident_max + 2;
constexpr size_t syslog_gram_size = syslog_head_max + syslog_text_max + 1;

// The clock of the C library's own syslog(), so that a device's lines read
// alike whichever way they came: glibc's (and uClibc-ng's) local time,
// musl's UTC (which also keeps the time zone code out of a static program).
#ifdef __GLIBC__
struct tm *syslog_time(const time_t *t, struct tm *tm) { return localtime_r(t, tm); }
#else
struct tm *syslog_time(const time_t *t, struct tm *tm) { return gmtime_r(t, tm); }
#endif

// "<pri>Mmm dd hh:mm:ss ident: " on that clock, as glibc's vsyslog writes
// it (strftime "%h %e %T", C locale); returns its length.
size_t syslog_head(char *gram, int pri) {
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    size_t n = 0;
    gram[n++] = '<';
    n = put_decimal(gram, n, static_cast<unsigned>(pri), 1);
    gram[n++] = '>';
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    if (syslog_time(&now.tv_sec, &local) == nullptr) {
        // glibc's form when the time cannot be broken down.
        gram[n++] = ':';
        gram[n++] = ' ';
        return n;
    }
    // tm_mon is 0 to 11: no "% 12", which would link a division on ARMv7-A.
    memcpy(gram + n, months + 3 * static_cast<unsigned>(local.tm_mon), 3);
    const unsigned fields[] = {static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                               static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec)};
    const size_t day = n + 4;
    n = put_fields(gram, n + 3, fields, " 2 2:2:2 ");
    if (gram[day] == '0') gram[day] = ' ';  // the day as "%e": space-padded
    const char *ident = __atomic_load_n(&vesk_syslog_ident, __ATOMIC_RELAXED);
    if (ident == nullptr) ident = program_invocation_short_name;
    for (size_t i = 0; i < syslog_ident_max && ident[i] != '\0'; i++) gram[n++] = ident[i];
    gram[n++] = ':';
    gram[n++] = ' ';
    return n;
}

// (Re)attaches the socket to whatever listens at /dev/log now: a restarted
// daemon whose old socket is closed, or nothing (early boot), which
// costs this one failed call.
bool syslog_connect(int fd) {
    // sockaddr_un cut after the path: 11 bytes, not 110.
    static const struct {
        sa_family_t family;
        char path[sizeof "/dev/log"];
    } addr = {AF_UNIX, "/dev/log"};
    static_assert(offsetof(struct sockaddr_un, sun_path) == offsetof(decltype(addr), path));
    return connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0;
}

// A socket for the system log, or -1. Never one of 0 to 2, which a program
// started with them closed may have been unable to fill: its console lines
// would go into the system log. Made again until above them, the ones below
// closed after.
int syslog_new_socket() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int above = syslog_new_socket();
    close(fd);
    return above;
}

// The socket, made and connected when the option is turned on (and again at
// a line if that failed). A mark says it is being made: a line of another
// thread meanwhile counts as dropped, so no thread ever makes a second one.
// The set-up is never left half done: it cannot be cancelled (connect is a
// cancellation point), and a forked child, whose copy of a mark no thread
// will finish, sees that it is its parent's and takes it over. Connected
// before it is published, so that no line sends while it connects.
int syslog_socket() {
    int fd = __atomic_load_n(&vesk_syslog_fd, __ATOMIC_ACQUIRE);
    if (fd >= 0) return fd;
    const int saved_errno = errno;  // a set-up call keeps the caller's
    const int mark = -2 - static_cast<int>(getpid());
    if (fd == mark ||
        !__atomic_compare_exchange_n(&vesk_syslog_fd, &fd, mark, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_ACQUIRE)) {
        errno = saved_errno;
        return -1;
    }
#ifndef VESK_OWN_FORMAT  // the supervisor's copy, one thread alone: none to cancel
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
#endif
    fd = syslog_new_socket();  // -1 on failure: tried again later
    if (fd >= 0) syslog_connect(fd);  // no log yet is fine: connected again at a line
    __atomic_store_n(&vesk_syslog_fd, fd, __ATOMIC_RELEASE);
#ifndef VESK_OWN_FORMAT
    pthread_setcancelstate(cancel_state, nullptr);
#endif
    errno = saved_errno;
    return fd;
}

// Sends one datagram with send_one(fd), never blocking; may_wait allows
// one wait for room in a full queue (a connected datagram socket polls
// writable only then), of at most syslog_wait_ms: poll keeps to the
// millisecond, where the socket's own send timeout is rounded up to kernel
// ticks (16 ms for 10 at 250 Hz).
template <class Send>
bool syslog_send_by(Send send_one, bool may_wait) {
    const int fd = syslog_socket();
    if (fd < 0) return false;  // -2 included
    bool waited = !may_wait;
    bool reconnected = false;
    for (;;) {
        if (send_one(fd) >= 0) return true;
        if (errno == EAGAIN) {
            if (waited) return false;
            // Then one more try, whatever ended the wait (room, the time,
            // a signal). A millisecond is held back for the timer's slack
            // and the wake-up.
            waited = true;
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, syslog_wait_ms - 1);
            continue;
        }
        // Not connected, or the receiver went away: once more, to whatever
        // listens at the path now. (A full queue is no reason: the receiver
        // is there, and threads keep sending on the socket meanwhile.)
        if (reconnected || !syslog_connect(fd)) return false;
        reconnected = true;
    }
}

#ifdef VESK_OWN_FORMAT
// A datagram in pieces. By the system call itself: musl's sendmsg() copies
// the header only to clear its padding, which a header made with = {} has
// clear already (300 bytes).
bool syslog_send(const struct msghdr *msg, bool may_wait) {
    return syslog_send_by([msg](int fd) { return syscall(SYS_sendmsg, fd, msg, MSG_DONTWAIT | MSG_NOSIGNAL); },
                          may_wait);
}

// A whole one is one piece: one copy of the sending code.
bool syslog_send(char *gram, size_t n, bool may_wait) {
    struct iovec iov = {gram, n};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    return syslog_send(&msg, may_wait);
}
#else
bool syslog_send(const char *gram, size_t n, bool may_wait) {
    return syslog_send_by([gram, n](int fd) { return send(fd, gram, n, MSG_DONTWAIT | MSG_NOSIGNAL); },
                          may_wait);
}

// vsyslog's datagram for fmt and args: the head, then at most
// syslog_text_max bytes of the message; returns its length.
size_t syslog_compose(char *gram, int severity, const char *fmt, va_list args, int saved_errno) {
    const size_t head = syslog_head(gram, vesk_syslog_facility | severity);
    // After the head: its first localtime_r may read a missing zone file.
    errno = saved_errno;
    const int text = vsnprintf(gram + head, syslog_text_max + 1, fmt, args);
    if (text <= 0) return head;
    const size_t sent = static_cast<size_t>(text);
    return head + (sent < syslog_text_max ? sent : syslog_text_max);
}
#endif

// The line that tells how many were lost; a stalled log is not waited for
// again until it takes a line.
bool syslog_send_dropped(char *gram, uint32_t lost) {
    static constexpr char text[] = "[warning-syslog] system log stalled, lines dropped: ";
    const size_t head = syslog_head(gram, vesk_syslog_facility | LOG_WARNING);
    memcpy(gram + head, text, sizeof text - 1);
    return syslog_send(gram, put_decimal(gram, head + sizeof text - 1, lost, 1), false);
}

static_assert(__atomic_always_lock_free(sizeof(uint64_t), nullptr));

// This process in the high half of vesk_syslog_dropped.
uint64_t dropped_by_me() { return uint64_t{static_cast<uint32_t>(getpid())} << 32; }

// Adds to the count of lines the system log did not take; a count left by
// the parent of a forked child is replaced, not added to.
__attribute__((noinline)) void syslog_count_dropped(uint32_t delta) {
    const uint64_t me = dropped_by_me();
    uint64_t old = __atomic_load_n(&vesk_syslog_dropped, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&vesk_syslog_dropped, &old,
                                        ((old >> 32 << 32) == me ? old : me) + delta, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Claims whole the count this process has to report, so that a thread
// logging meanwhile does not report it too; 0 when there is none.
__attribute__((noinline)) uint32_t syslog_claim_dropped() {
    const uint64_t old = __atomic_exchange_n(&vesk_syslog_dropped, 0, __ATOMIC_RELAXED);
    return (old >> 32 << 32) == dropped_by_me() ? static_cast<uint32_t>(old) : 0;
}

}  // namespace

#ifdef VESK_OWN_FORMAT
// The supervisor's copy, one thread alone: no buffer of a line's size on
// the stack, whose pages would stay dirty for the process's life. The head
// is written here, and the message goes as pieces that point at the format
// and the arguments themselves.
void log_syslog_bounded(int severity, const char *fmt, va_list args, int saved_errno) {
    static constexpr size_t pieces_max = 32;
    static char head[syslog_head_max + 64];  // also the line of lost lines
    static struct iovec iov[1 + pieces_max];
    static char digits[11 * 8];
    if (__atomic_load_n(&vesk_syslog_dropped, __ATOMIC_RELAXED) != 0) {
        const uint32_t lost = syslog_claim_dropped();
        if (lost != 0 && !syslog_send_dropped(head, lost)) {
            syslog_count_dropped(lost + 1);
            return;
        }
    }
    iov[0] = {head, syslog_head(head, vesk_syslog_facility | severity)};
    errno = saved_errno;
    struct msghdr msg = {};
    msg.msg_iov = iov;
    const size_t pieces = format_pieces(iov + 1, pieces_max, digits, sizeof digits, syslog_text_max, fmt, args);
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(1 + pieces);  // int on musl
    if (!syslog_send(&msg, true)) syslog_count_dropped(1);
}
#else
void log_syslog_bounded(int severity, const char *fmt, va_list args, int saved_errno) {
    static_assert(syslog_gram_size >= syslog_head_max + syslog_text_max + 1);
    char gram[syslog_gram_size];
    if (__atomic_load_n(&vesk_syslog_dropped, __ATOMIC_RELAXED) != 0) {
        const uint32_t lost = syslog_claim_dropped();
        if (lost != 0 && !syslog_send_dropped(gram, lost)) {
            syslog_count_dropped(lost + 1);  // still unreported, and this line
            return;
        }
    }
    const size_t n = syslog_compose(gram, severity, fmt, args, saved_errno);
    if (!syslog_send(gram, n, true)) syslog_count_dropped(1);
}
#endif

// The ident needs nothing: see vesk_syslog_ident.
void syslog_bounded_setup(unsigned int options) {
    if ((options & LOG_OPT_BOUNDED_SYSLOG) != 0) syslog_socket();
}

void syslog_bounded_identity(const char *ident) {
    vesk_syslog_facility = LOG_LOCAL0;
    __atomic_store_n(&vesk_syslog_ident, ident, __ATOMIC_RELAXED);
}

}  // namespace vesk
