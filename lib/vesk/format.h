// The supervisor's own printf, for its static build, where the C library's
// would be the largest part of the program: exactly %%, %s, %d and %m, byte
// for byte as snprintf writes them. Private to the library (hidden).
#ifndef VESK_FORMAT_H
#define VESK_FORMAT_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/uio.h>

#pragma GCC visibility push(hidden)

namespace vesk {

// True when every '%' of fmt starts %%, %s, %d or %m: no flag, width,
// precision or length, nothing else. A program checks its literals with it
// at compile time.
constexpr bool format_supported(const char *fmt) {
    for (; *fmt != '\0'; fmt++) {
        if (*fmt != '%') continue;
        fmt++;
        if (*fmt != '%' && *fmt != 's' && *fmt != 'd' && *fmt != 'm') return false;
    }
    return true;
}
static_assert(format_supported("%% %s %d %m: x"));
static_assert(!format_supported("%5d") && !format_supported("%ld") && !format_supported("%"));

// vsnprintf for such formats: the whole expansion's length, at most
// size - 1 bytes of it and a terminator in buf (nothing where size is 0).
// %m names errno as it is at the call. Any other conversion is copied as
// it stands.
int format(char *buf, size_t size, const char *fmt, va_list args);

// vdprintf for such formats: the expansion written to fd, in one write
// where it fits 256 bytes (a console line does), else in pieces of that
// size; an interrupted write is taken up where it stopped.
void format_print(int fd, const char *fmt, va_list args);
void format_print_to(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The expansion as pieces for one sendmsg, copying only %d's digits (into
// digits, 11 bytes each): literal text points into fmt, %s at its
// argument, %m at strerror's text. Cut after limit bytes, or where the
// pieces or the digits' room run out; returns the pieces' count.
size_t format_pieces(struct iovec *iov, size_t max, char *digits, size_t digits_size, size_t limit,
                     const char *fmt, va_list args);

}  // namespace vesk

#pragma GCC visibility pop

#endif
