// The bounded path to the system log (LOG_OPT_BOUNDED_SYSLOG), private to
// the library: the syslog sink sends through it, set-up gives it the
// identity and turns it on. It needs nothing of log.cpp.
#ifndef VESK_SYSLOG_BOUNDED_H
#define VESK_SYSLOG_BOUNDED_H

#include <stdarg.h>
#include <stddef.h>

#pragma GCC visibility push(hidden)

namespace vesk {

// The longest ident sent: the identity, or the program's short name, a
// file name (NAME_MAX, 255); longer ones are cut.
constexpr size_t syslog_ident_max = 255;

// From now on the facility is LOG_LOCAL0 and the ident is ident, a
// terminated string that lives as long as the process and whose last byte
// is never rewritten; null stands for glibc's default, the program's short
// name. Set-up: no line may be sent meanwhile.
void syslog_bounded_identity(const char *ident);

// Makes the socket, when options turn the path on.
void syslog_bounded_setup(unsigned int options);

// Sends vsyslog's datagram for fmt and args, never waiting long, after the
// count of the lines lost before it; errno is the caller's for %m.
void log_syslog_bounded(int severity, const char *fmt, va_list args, int saved_errno);

}  // namespace vesk

#pragma GCC visibility pop

#endif
