// The syslog and console sinks, through log_base_subsystem, against the
// line rules modelled here independently: any identity, function name,
// level, subsystem, option bits and plain-text format (a '%' in it only as
// "%%"). A '%' in the identity or the function name must print as itself,
// and a composition of 256 characters or more must fall back to the bare
// format exactly where the rules say.
//
// Syslog is read back from a datagram receiver bound at /dev/log, so run it
// under lib/vesk/tests/with-private-devlog. The console is read back by
// pointing stdout and stderr at memory streams for the length of one call:
// the sinks are private to the library and write to those two streams.
#include "fuzz_input.h"
#include "vesk/log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace {

constexpr size_t fmt_room = 256;
constexpr size_t timestamp_len = 23;

int devlog_fd = -1;

const char *const level_names[] = {"unknown", "debug2", "debug", "metric",
                                   "info",    "warning", "error"};
const char *const sub_names[] = {"syslog", "client", "conf",  "io",  "dnss",
                                 "mod",    "server", "ssl",   "wifi", "gateway",
                                 "proxy",  "cli",    "app",   "logger", "ota"};
const char *const tags[] = {"[\033[1m\033[34mDBG\033[0m]", "[\033[1m\033[32mINF\033[0m]",
                            "[\033[1m\033[33mWRN\033[0m]", "[\033[1m\033[31mERR\033[0m]"};

[[noreturn]] void fail(const char *what, const std::string &want, const std::string &got) {
    fprintf(stderr, "%s\n  want [%s]\n  got  [%s]\n", what, want.c_str(), got.c_str());
    abort();
}

std::string doubled(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// What printf makes of a plain-text format: "%%" is one '%'.
std::string expanded(const std::string &fmt) {
    std::string out;
    for (size_t i = 0; i < fmt.size(); i++) {
        out += fmt[i];
        if (fmt[i] == '%') i++;
    }
    return out;
}

int tier(uint32_t level) { return level <= 2 ? 0 : level <= 4 ? 1 : level == 5 ? 2 : 3; }

// The name, or for a value outside the table the decimal value.
std::string level_text(uint32_t level) {
    return level < 7 ? level_names[level] : std::to_string(level);
}

std::string sub_text(uint32_t sub) { return sub < 15 ? sub_names[sub] : std::to_string(sub); }

struct message {
    uint32_t options;
    uint32_t level;
    uint32_t sub;     // the subsystem the sinks receive
    bool has_func;
    std::string func;
    std::string id;   // as the library keeps it: at most 63 characters
    std::string fmt;  // after any marker byte
};

// Empty when the message is dropped; the syslog text otherwise.
bool expect_syslog(const message &m, std::string &out) {
    size_t len = 0;
    out = m.sub == static_cast<uint32_t>(LOG_SUB_NONE)
              ? "[" + level_text(m.level) + "] "
              : "[" + level_text(m.level) + "-" + sub_text(m.sub) + "] ";
    len = out.size();
    if (len >= fmt_room) return false;
    if ((m.options & LOG_OPT_FUNC_NAMES) != 0 && m.has_func) {
        len += doubled(m.func).size() + 2;
        out += m.func + ": ";
        if (len >= fmt_room) {
            len = 0;
            out.clear();
        }
    }
    len += m.fmt.size();
    out += expanded(m.fmt);
    if (len >= fmt_room) out = expanded(m.fmt);
    return true;
}

// The console line; stamped tells whether it begins with a timestamp, which
// shows here as 23 'T's.
std::string expect_console(const message &m, bool &stamped) {
    size_t len = 0;
    std::string out;
    stamped = (m.options & LOG_OPT_TIMESTAMPS) != 0;
    if (stamped) {
        out = std::string(timestamp_len, 'T') + " ";
        len = out.size();
    }
    out += std::string(tags[tier(m.level)]) + " ";
    len += strlen(tags[tier(m.level)]) + 1;
    if (!m.id.empty()) {
        len += doubled(m.id).size() + 2;
        out += m.id + ": ";
        if (len >= fmt_room) {
            len = 0;
            out.clear();
            stamped = false;
        }
    }
    if ((m.options & LOG_OPT_FUNC_NAMES) != 0 && m.has_func) {
        if (!m.id.empty() && len != 0) out.back() = ':';
        len += doubled(m.func).size() + 3;
        out += m.func + "() ";
        if (len >= fmt_room) {
            len = 0;
            out.clear();
            stamped = false;
        }
    }
    len += m.fmt.size() + 2;
    out += " " + expanded(m.fmt) + "\n";
    if (len >= fmt_room) {
        out = expanded(m.fmt);
        stamped = false;
    }
    return out;
}

bool is_timestamp(const std::string &s) {
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddd";
    if (s.size() < timestamp_len) return false;
    for (size_t i = 0; i < timestamp_len; i++) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
    }
    return true;
}

void check_console(const message &m, const std::string &out, const std::string &err) {
    const bool passes = m.level > 2 || (m.options & LOG_OPT_DEBUG) != 0;
    bool stamped = false;
    std::string want =
        passes && (m.options & LOG_OPT_CONSOLE_OUT) != 0 ? expect_console(m, stamped) : "";
    const bool to_stderr = m.level >= 5;
    const std::string &got = to_stderr ? err : out;
    if (!(to_stderr ? out : err).empty()) fail("console line on the wrong stream", "", out + err);
    if (stamped) {
        if (!is_timestamp(got)) fail("console timestamp", want, got);
        want.replace(0, timestamp_len, got, 0, timestamp_len);
    }
    if (got != want) fail("console line", want, got);
}

std::string receive_all() {
    static char buf[8192];
    std::string got;
    int count = 0;
    for (ssize_t n; (n = recv(devlog_fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0; count++) {
        got.assign(buf, static_cast<size_t>(n));
    }
    if (count > 1) fail("more than one datagram", "", got);
    return count == 1 ? got : "\x01none";
}

// "<pri>Mmm dd hh:mm:ss ident: text", as the system library sends it.
void check_syslog(const message &m, const std::string &ident, const std::string &got) {
    const bool passes = m.level > 2 || (m.options & LOG_OPT_DEBUG) != 0;
    std::string text;
    if (!passes || (m.options & LOG_OPT_NO_SYSLOG) != 0 || !expect_syslog(m, text)) {
        if (got != "\x01none") fail("syslog message where none was due", "", got);
        return;
    }
    static const int severities[] = {7, 6, 4, 3};
    const std::string pri = "<" + std::to_string(LOG_LOCAL0 + severities[tier(m.level)]) + ">";
    const size_t stamp = 16;  // "Mmm dd hh:mm:ss "
    if (got.compare(0, pri.size(), pri) != 0 || got.size() < pri.size() + stamp) {
        fail("syslog header", pri, got);
    }
    const std::string want = ident + ": " + text;
    const std::string body = got.substr(pri.size() + stamp);
    if (body != want) fail("syslog text", want, body);
}

uint32_t pick_level(uint8_t b) {
    static const uint32_t levels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFFFFFFFFu};
    return levels[b % (sizeof levels / sizeof *levels)];
}

uint32_t pick_sub(uint8_t b) {
    if (b % 20 < 17) return b % 20;  // 15 and 16 have no name
    static const uint32_t odd[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu};
    return odd[b % 20 - 17];
}

// Runs f with stdout and stderr pointed at memory; returns what each got.
template <typename F>
void capture_console(F f, std::string &out, std::string &err) {
    char *obuf = nullptr, *ebuf = nullptr;
    size_t olen = 0, elen = 0;
    FILE *o = open_memstream(&obuf, &olen);
    FILE *e = open_memstream(&ebuf, &elen);
    if (o == nullptr || e == nullptr) abort();
    FILE *saved_out = stdout, *saved_err = stderr;
    stdout = o;
    stderr = e;
    f();
    stdout = saved_out;
    stderr = saved_err;
    fclose(o);
    fclose(e);
    out.assign(obuf, olen);
    err.assign(ebuf, elen);
    free(obuf);
    free(ebuf);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    devlog_fd = bind_private_devlog("fuzz_sinks");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in = {data, size, 0};
    message m;
    m.options = next_byte(in) & 31u;
    m.level = pick_level(next_byte(in));
    const uint32_t sub_arg = pick_sub(next_byte(in));
    const uint8_t flags = next_byte(in);
    const bool null_id = (flags & 1) != 0;
    m.has_func = (flags & 2) == 0;
    const bool set_base = (flags & 4) != 0;
    const uint32_t base = pick_sub(next_byte(in));
    const uint8_t marker = next_byte(in);
    const bool with_marker = (flags & 8) != 0;

    const std::string identity = next_text(in, next_byte(in) % 100);
    m.func = next_text(in, next_u16(in) % 300);
    std::string text = next_text(in, next_u16(in) % 300);
    // Plain text: a '%' only as "%%".
    std::string fmt = with_marker ? std::string(1, static_cast<char>(0x7E + marker % 20)) : "";
    for (char c : text) fmt += c == '%' ? std::string("%%") : std::string(1, c);

    const unsigned char first = fmt.empty() ? 0 : static_cast<unsigned char>(fmt[0]);
    const bool marked = first >= 0x80 && first <= 0x8E;
    m.fmt = marked ? fmt.substr(1) : fmt;
    const uint32_t base_now = set_base ? base : 0xFFFFFFFFu;
    m.sub = marked ? first - 0x80u : sub_arg == 0xFFFFFFFFu ? base_now : sub_arg;
    m.id = null_id ? "" : identity.substr(0, 63);
    const std::string ident = null_id ? program_invocation_short_name : m.id;

    log_init(null_id ? nullptr : identity.c_str(), m.options);
    if (set_base) log_set_subsystem(static_cast<log_subsystem>(base));
    std::string out, err;
    const int caller_errno = EILSEQ;
    int errno_after = 0;
    capture_console(
        [&] {
            errno = caller_errno;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"
            // The format is the fuzzed text itself.
            log_base_subsystem(m.has_func ? m.func.c_str() : nullptr,
                               static_cast<log_level>(m.level),
                               static_cast<log_subsystem>(sub_arg), fmt.c_str());
#pragma clang diagnostic pop
            errno_after = errno;
        },
        out, err);
    if (errno_after != caller_errno) fail("errno changed", "", strerror(errno_after));
    check_console(m, out, err);
    check_syslog(m, ident, receive_all());
    return 0;
}
