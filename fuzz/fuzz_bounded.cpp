// The datagram of the bounded syslog path (LOG_OPT_BOUNDED_SYSLOG) against
// the one vsyslog sends for the same message: any identity, program name,
// function name, level, subsystem, options and a format of plain text, "%%",
// "%m" and string conversions with fuzzed widths and precisions. Both must
// be the same bytes apart from the time of day ("Mmm dd hh:mm:ss", local
// time, a zone that is not UTC here), and apart from what the bounded path
// cuts where vsyslog sends all: a message longer than 2048 bytes, to its
// first 2048, and a program name (the ident when no identity is given)
// longer than 255 characters, to its first 255. errno must be as the caller
// left it after each.
//
// Both are read back from a datagram receiver bound at /dev/log, one after
// each call, so the queue never fills: run it under
// lib/vesk/tests/with-private-devlog.
#include "fuzz_input.h"
#include "vesk/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace {

// The bounded path sends a message of up to this many bytes whole and cuts
// a longer one to this length.
constexpr size_t message_max = 2048;
constexpr size_t ident_max = 255;  // the same for a program name as ident
constexpr size_t stamp_len = 15;  // "Mmm dd hh:mm:ss"
constexpr int slots = 8;          // string arguments a format may take

int devlog_fd = -1;
char *own_name;  // the program's short name, as it started
// With no identity the ident is the program's short name, which may be longer
// than an identity (63), or than the bounded path keeps.
char long_name[] = "a_daemon_whose_name_is_longer_than_any_identity_that_the_library_keeps";
char longest_name[300];

[[noreturn]] void fail(const char *what, const std::string &plain, const std::string &bounded) {
    fprintf(stderr, "%s\n  vsyslog [%s]\n  bounded [%s]\n", what, plain.c_str(), bounded.c_str());
    abort();
}

// The one datagram that arrived, or "" for none.
std::string receive(bool bounded) {
    static char buf[1 << 16];
    std::string got;
    int count = 0;
    for (ssize_t n; (n = recv(devlog_fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0; count++) {
        got.assign(buf, static_cast<size_t>(n));
    }
    if (count > 1) {
        fail("more than one datagram for one line", bounded ? "" : got, bounded ? got : "");
    }
    return got;
}

// Seconds since midnight of a valid "Mmm dd hh:mm:ss"; -1 for anything else.
long stamp_seconds(const std::string &s) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (s.size() < stamp_len || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':') {
        return -1;
    }
    bool month = false;
    for (size_t m = 0; m < 36; m += 3) month = month || s.compare(0, 3, months + m, 3) == 0;
    auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -100; };
    const int day = (s[4] == ' ' ? 0 : digit(4)) * 10 + digit(5);
    const int h = digit(7) * 10 + digit(8), m = digit(10) * 10 + digit(11);
    const int sec = digit(13) * 10 + digit(14);
    if (!month || day < 1 || day > 31 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 ||
        sec > 60) {
        return -1;
    }
    return (h * 60L + m) * 60 + sec;
}

// "<pri>Mmm dd hh:mm:ss " and the rest of a datagram.
void split(const std::string &d, std::string &pri, std::string &stamp, std::string &rest) {
    const size_t end = d.find('>');
    if (d.empty() || d[0] != '<' || end == std::string::npos || end > 4 ||
        d.size() < end + 1 + stamp_len + 1 || d[end + 1 + stamp_len] != ' ') {
        fail("not a syslog datagram", "", d);
    }
    pri = d.substr(0, end + 1);
    stamp = d.substr(end + 1, stamp_len);
    rest = d.substr(end + 2 + stamp_len);
}

// plain and bounded are the two datagrams of one message ("" for none);
// ident_len is the length of the ident vsyslog sent.
void compare(const std::string &plain, const std::string &bounded, size_t ident_len) {
    if (plain.empty() != bounded.empty()) fail("one path sent, the other did not", plain, bounded);
    if (plain.empty()) return;
    std::string pri_p, stamp_p, rest_p, pri_b, stamp_b, rest_b;
    split(plain, pri_p, stamp_p, rest_p);
    split(bounded, pri_b, stamp_b, rest_b);
    if (pri_p != pri_b) fail("priority", plain, bounded);
    const long t_plain = stamp_seconds(stamp_p), t_bounded = stamp_seconds(stamp_b);
    if (t_plain < 0 || t_bounded < 0) fail("time of day", plain, bounded);
    // The same local time, allowing for a busy machine, midnight, and
    // vsyslog's coarse clock, which may lag a later reading of the precise one.
    const long apart = (t_bounded - t_plain + 86400) % 86400;
    if (apart > 5 && apart < 86400 - 5) fail("time of day differs", plain, bounded);
    if (ident_len > ident_max) {
        rest_p.erase(ident_max, ident_len - ident_max);
        ident_len = ident_max;
    }
    if (rest_p == rest_b) return;
    // "ident: " and the message's first message_max bytes.
    const bool cut = rest_b.size() < rest_p.size() && rest_p.compare(0, rest_b.size(), rest_b) == 0;
    if (!cut || rest_b.size() != ident_len + 2 + message_max) fail("datagram", plain, bounded);
}

uint32_t pick_level(uint8_t b) {
    static const uint32_t levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFFu};
    return levels[b % (sizeof levels / sizeof *levels)];
}

uint32_t pick_sub(uint8_t b) {
    if (b % 20 < 17) return b % 20;  // 15 and 16 have no name
    static const uint32_t odd[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu};
    return odd[b % 20 - 17];
}

int pick_errno(uint8_t b) {
    static const int values[] = {EILSEQ, 0, ENOENT, EAGAIN, 4095};
    return values[b % (sizeof values / sizeof *values)];
}

std::string doubled(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// Appends up to 8 pieces to fmt; the string conversions among them take
// args[0], args[1], ... in turn, so the format never asks for more.
void build_format(fuzz_input &in, std::string &fmt, std::string (&args)[slots]) {
    int used = 0;
    for (int pieces = next_byte(in) % 9; pieces > 0; pieces--) {
        const uint8_t kind = next_byte(in);
        switch (kind % 6) {
        case 0:
            fmt += doubled(next_text(in, next_byte(in) % 64));
            break;
        case 1:
            fmt += "%m";
            break;
        case 2:
            fmt += "%%";
            break;
        default: {
            std::string conv = "%";
            if (kind & 0x10) conv += '-';
            if (kind & 0x20) conv += std::to_string(next_u16(in) % 3000);
            if (kind & 0x40) conv += "." + std::to_string(next_u16(in) % 3000);
            fmt += conv + "s";
            args[used++] = next_text(in, next_u16(in) % 3000);
            break;
        }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Local time away from UTC: the bounded path must stamp as vsyslog does.
    setenv("TZ", "XST-5:30", 1);
    own_name = program_invocation_short_name;
    memset(longest_name, 'n', sizeof longest_name - 1);
    devlog_fd = bind_private_devlog("fuzz_bounded");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in = {data, size, 0};
    // Console output is not what is compared here: off.
    const unsigned options = next_byte(in) & ~static_cast<unsigned>(LOG_OPT_CONSOLE_OUT) &
                             ~static_cast<unsigned>(LOG_OPT_BOUNDED_SYSLOG) & 31u;
    const auto level = static_cast<log_level>(pick_level(next_byte(in)));
    const auto sub = static_cast<log_subsystem>(pick_sub(next_byte(in)));
    const uint8_t flags = next_byte(in);
    const bool null_id = (flags & 1) != 0;
    const bool has_func = (flags & 2) == 0;
    const bool set_base = (flags & 4) != 0;
    const bool with_marker = (flags & 8) != 0;
    const bool bounded_first = (flags & 16) != 0;
    program_invocation_short_name =
        (flags & 64) != 0 ? longest_name : (flags & 32) != 0 ? long_name : own_name;
    const auto base = static_cast<log_subsystem>(pick_sub(next_byte(in)));
    const uint8_t marker = next_byte(in);
    const int caller_errno = pick_errno(next_byte(in));

    const std::string identity = next_text(in, next_byte(in) % 100);
    const std::string func = next_text(in, next_u16(in) % 300);
    std::string fmt = with_marker ? std::string(1, static_cast<char>(0x7E + marker % 20)) : "";
    std::string args[slots];
    build_format(in, fmt, args);

    const unsigned first_options = bounded_first ? options | LOG_OPT_BOUNDED_SYSLOG : options;
    log_init(null_id ? nullptr : identity.c_str(), first_options);
    if (set_base) log_set_subsystem(base);
    std::string got[2];
    for (int i = 0; i < 2; i++) {
        if (i == 1) {
            if (bounded_first) {
                log_clear_options(LOG_OPT_BOUNDED_SYSLOG);
            } else {
                log_set_options(LOG_OPT_BOUNDED_SYSLOG);
            }
        }
        const bool bounded = (i == 0) == bounded_first;
        errno = caller_errno;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
        // The format is built from the input; it takes only string arguments.
        log_base_subsystem(has_func ? func.c_str() : nullptr, level, sub, fmt.c_str(),
                           args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
                           args[4].c_str(), args[5].c_str(), args[6].c_str(), args[7].c_str());
#pragma clang diagnostic pop
        if (errno != caller_errno) {
            fprintf(stderr, "errno changed (%s): %d, was %d\n", bounded ? "bounded" : "vsyslog",
                    errno, caller_errno);
            abort();
        }
        got[bounded ? 1 : 0] = receive(bounded);
    }
    const size_t ident_len =
        null_id ? strlen(program_invocation_short_name) : identity.substr(0, 63).size();
    compare(got[0], got[1], ident_len);
    return 0;
}
