// The formatter of format.h: pieces copied into a buffer that a string
// keeps (cut, counting on) or a descriptor takes each time it fills, or
// listed for sendmsg as they stand.
#include "format.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "decimal.h"

namespace vesk {
namespace {

struct sink {
    char *buf;
    size_t room;   // what buf may hold: for a string, its size less the terminator
    size_t len;    // what it holds
    size_t total;  // the whole expansion so far
    int fd;        // -1 for a string
    // Pieces (iov not null): buf holds only %d's digits; at most limit bytes.
    struct iovec *iov;
    size_t iov_max;
    size_t iov_len;
    size_t limit;
};

void write_all(int fd, const char *text, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, text, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // any other failure ends it
        text += put;
        n -= static_cast<size_t>(put);
    }
}

void put_piece(sink &s, const char *text, size_t n) {
    const size_t kept = s.total < s.limit ? s.limit - s.total : 0;
    const size_t take = n < kept ? n : kept;
    s.total += n;
    if (take == 0 || s.iov_len == s.iov_max) {
        s.limit = 0;  // cut here: nothing after a gap
        return;
    }
    s.iov[s.iov_len++] = {const_cast<char *>(text), take};
}

void put(sink &s, const char *text, size_t n) {
    if (s.iov != nullptr) {
        if (n != 0) put_piece(s, text, n);
        return;
    }
    s.total += n;
    for (;;) {
        const size_t take = n < s.room - s.len ? n : s.room - s.len;
        if (take != 0) memcpy(s.buf + s.len, text, take);
        s.len += take;
        if (take == n || s.fd < 0) return;
        write_all(s.fd, s.buf, s.len);  // full: out with it, then the rest
        s.len = 0;
        text += take;
        n -= take;
    }
}

void put_text(sink &s, const char *text) { put(s, text, strlen(text)); }

void put_int(sink &s, int val) {
    char local[11];
    // Pieces point at their text: the digits must stay, in buf.
    char *digits = local;
    if (s.iov != nullptr) {
        if (s.room - s.len >= sizeof local) {
            digits = s.buf + s.len;
        } else {
            s.limit = 0;  // no room left for them: cut here
        }
    }
    size_t n = 0;
    if (val < 0) digits[n++] = '-';
    // The magnitude as unsigned: -INT_MIN does not fit an int.
    const unsigned mag = val < 0 ? 0u - static_cast<unsigned>(val) : static_cast<unsigned>(val);
    n = put_decimal(digits, n, mag, 1);
    if (digits != local) s.len += n;
    put(s, digits, n);
}

void expand(sink &s, const char *fmt, va_list args) {
    const int err = errno;  // before anything here can change it
    // Asked once: glibc's text for an unknown number lives only until the
    // next strerror call, and a piece may point at it.
    const char *err_text = nullptr;
    for (;;) {
        const char *pct = strchr(fmt, '%');
        if (pct == nullptr) {
            put_text(s, fmt);
            return;
        }
        put(s, fmt, static_cast<size_t>(pct - fmt));
        const char conv = pct[1];
        if (conv == 's') {
            const char *text = va_arg(args, const char *);
            put_text(s, text != nullptr ? text : "(null)");
        } else if (conv == 'd') {
            put_int(s, va_arg(args, int));
        } else if (conv == 'm') {
            if (err_text == nullptr) err_text = strerror(err);
            put_text(s, err_text);
        } else if (conv == '%') {
            put(s, pct, 1);
        } else {
            // Not one of ours: the '%' as itself, the rest as text.
            put(s, pct, 1);
            fmt = pct + 1;
            continue;
        }
        fmt = pct + 2;
    }
}

}  // namespace

int format(char *buf, size_t size, const char *fmt, va_list args) {
    sink s = {buf, size != 0 ? size - 1 : 0, 0, 0, -1, nullptr, 0, 0, 0};
    expand(s, fmt, args);
    if (size != 0) buf[s.len] = '\0';
    return static_cast<int>(s.total);
}

void format_print(int fd, const char *fmt, va_list args) {
    char line[256];
    sink s = {line, sizeof line, 0, 0, fd, nullptr, 0, 0, 0};
    const int saved_errno = errno;
    expand(s, fmt, args);
    write_all(fd, line, s.len);
    errno = saved_errno;
}

size_t format_pieces(struct iovec *iov, size_t max, char *digits, size_t digits_size, size_t limit,
                     const char *fmt, va_list args) {
    sink s = {digits, digits_size, 0, 0, -1, iov, max, 0, limit};
    expand(s, fmt, args);
    return s.iov_len;
}

void format_print_to(int fd, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_print(fd, fmt, args);
    va_end(args);
}

}  // namespace vesk
