// The supervisor's own printf (lib/vesk/format.cpp) against the C library's
// snprintf, on exactly what it knows: %%, %s, %d and %m, with arbitrary
// texts (and a null one), integers at their limits, any errno and any
// buffer size; then the same expansion written to a pipe. C headers only
// and no heap: replay.c runs it on musl too, which has no C++ library here.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "format.h"

// The formats are made from the input, by design.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

struct input {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

uint8_t next(input &in) { return in.pos < in.size ? in.data[in.pos++] : 0; }

uint32_t next_u32(input &in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | next(in);
    return v;
}

// The limits, the signs and where the digit count changes, often; any
// other value otherwise.
int next_int(input &in) {
    static const int picks[] = {INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1, -1, 0, 1, 9, 10, -10,
                                99, 100, -100, 999999999, 1000000000, -1000000000};
    const uint8_t how = next(in);
    if (how < sizeof picks / sizeof *picks) return picks[how];
    return static_cast<int>(next_u32(in));
}

// Errno: small values either way, unknown ones, and the extremes.
int next_errno(input &in) {
    const uint8_t how = next(in);
    if (how == 255) return INT_MAX;
    if (how == 254) return INT_MIN;
    return static_cast<int>(how) - 8;
}

constexpr size_t max_args = 4;
constexpr size_t text_max = 600;  // past format_print's 256-byte line
constexpr size_t fmt_max = 512;
constexpr size_t out_max = 65536;

char texts[max_args][text_max + 1];
char fmt[fmt_max + 8];
char want[out_max];
char got[out_max];

// A text of any bytes but NUL, '%' among them: a short pattern repeated;
// or, rarely, a null pointer ("(null)").
const char *next_text(input &in, char *buf) {
    const uint8_t how = next(in);
    if (how == 0) return nullptr;
    const size_t len = how == 1 ? text_max : next(in) * size_t{2};
    char pattern[8];
    const size_t k = 1 + next(in) % sizeof pattern;
    for (size_t i = 0; i < k; i++) {
        const uint8_t b = next(in);
        pattern[i] = b == 0 ? '%' : static_cast<char>(b);
    }
    for (size_t i = 0; i < len; i++) buf[i] = pattern[i % k];
    buf[len] = '\0';
    return buf;
}

int format_call(char *buf, size_t size, const char *f, ...) {
    va_list args;
    va_start(args, f);
    const int n = vesk::format(buf, size, f, args);
    va_end(args);
    return n;
}

constexpr size_t pieces_max = 32;

size_t pieces_call(struct iovec *iov, char *digits, size_t digits_size, size_t limit, const char *f, ...) {
    va_list args;
    va_start(args, f);
    const size_t n = vesk::format_pieces(iov, pieces_max, digits, digits_size, limit, f, args);
    va_end(args);
    return n;
}

void show(const char *what, const char *text, size_t n) {
    fprintf(stderr, "%s (%zu bytes): \"", what, n);
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            fputc(c, stderr);
        } else {
            fprintf(stderr, "\\x%02x", c);
        }
    }
    fputs("\"\n", stderr);
}

[[noreturn]] void differs(const char *how, size_t n_want, size_t n_got, int err) {
    fprintf(stderr, "format differs from snprintf: %s (errno %d)\n", how, err);
    show("format", fmt, strlen(fmt));
    show("snprintf", want, n_want);
    show("format()", got, n_got);
    abort();
}

// Reads what the pipe holds now.
size_t drain(int fd, char *buf, size_t cap) {
    size_t n = 0;
    for (ssize_t r; n < cap && (r = read(fd, buf + n, cap - n)) > 0;) n += static_cast<size_t>(r);
    return n;
}

template <class... A>
void compare(size_t size, int err, A... args) {
    errno = err;
    const int n_want = snprintf(want, size, fmt, args...);
    errno = err;
    const int n_got = format_call(got, size, fmt, args...);
    if (n_want < 0) return;  // not a case snprintf can answer
    const size_t whole = static_cast<size_t>(n_want);
    const size_t kept = size == 0 ? 0 : (whole < size - 1 ? whole : size - 1);
    if (n_got != n_want) differs("length", kept, kept, err);
    if (size != 0 && (memcmp(want, got, kept) != 0 || got[kept] != '\0')) differs("text", kept, kept, err);

    // The whole expansion, written to a pipe in format_print's pieces.
    static int pipe_fds[2] = {-1, -1};
    if (pipe_fds[0] < 0 && (pipe(pipe_fds) != 0 || fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK) != 0)) abort();
    errno = err;
    const int n_full = snprintf(want, sizeof want, fmt, args...);
    if (n_full < 0 || static_cast<size_t>(n_full) >= sizeof want) return;
    errno = err;
    vesk::format_print_to(pipe_fds[1], fmt, args...);
    if (errno != err) differs("errno changed by format_print", 0, 0, err);
    const size_t n_written = drain(pipe_fds[0], got, sizeof got);
    if (n_written != static_cast<size_t>(n_full) || memcmp(want, got, n_written) != 0) {
        differs("written", static_cast<size_t>(n_full), n_written, err);
    }

    // The pieces of a datagram of at most size bytes: the expansion's start,
    // whole unless the pieces ran out (each %d's digits have room here).
    static struct iovec iov[pieces_max];
    static char digits[11 * max_args];
    errno = err;
    const size_t pieces = pieces_call(iov, digits, sizeof digits, size, fmt, args...);
    size_t joined = 0;
    for (size_t i = 0; i < pieces; i++) {
        memcpy(got + joined, iov[i].iov_base, iov[i].iov_len);
        joined += iov[i].iov_len;
    }
    const size_t whole_cut = static_cast<size_t>(n_full) < size ? static_cast<size_t>(n_full) : size;
    if (joined > whole_cut || memcmp(want, got, joined) != 0 || (pieces < pieces_max && joined != whole_cut)) {
        differs("pieces", whole_cut, joined, err);
    }
}

struct arg {
    bool is_text;
    int num;
    const char *text;
};

// Calls compare with the arguments, each with its own type.
template <class... A>
void with_args(const arg *a, size_t n, size_t size, int err, A... done) {
    if constexpr (sizeof...(A) < max_args) {
        if (n > 0) {
            if (a->is_text) {
                with_args(a + 1, n - 1, size, err, done..., a->text);
            } else {
                with_args(a + 1, n - 1, size, err, done..., a->num);
            }
            return;
        }
    }
    compare(size, err, done...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in = {data, size, 0};
    const int err = next_errno(in);
    const uint8_t size_how = next(in);
    const size_t buf_size = size_how < 16 ? size_how : size_how == 255 ? sizeof want : size_how * size_t{8};
    arg args[max_args];
    size_t n_args = 0;
    size_t len = 0;
    while (len < fmt_max && in.pos < in.size) {
        const uint8_t b = next(in);
        if (b >= 8) {
            fmt[len++] = static_cast<char>(b == '%' ? 'P' : b);  // '%' only as a conversion
            continue;
        }
        fmt[len++] = '%';
        char conv = "%%smdsdm"[b];
        if ((conv == 's' || conv == 'd') && n_args == max_args) conv = 'm';
        if (conv == 's') {
            args[n_args] = {true, 0, next_text(in, texts[n_args])};
            n_args++;
        } else if (conv == 'd') {
            args[n_args] = {false, next_int(in), nullptr};
            n_args++;
        }
        fmt[len++] = conv;
    }
    fmt[len] = '\0';
    if (!vesk::format_supported(fmt)) differs("a generated format counted unsupported", 0, 0, err);
    with_args(args, n_args, buf_size, err);
    return 0;
}
