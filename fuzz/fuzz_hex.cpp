// log_base_hex against a reference dump built here by hand, digit by digit:
// the header (title, count, singular only for 1), then rows of up to 16
// bytes at an uppercase offset of at least four digits, each byte followed
// by a space and each group of four by one more; every line at the caller's
// level, subsystem and function name, all dropped together by the filter.
// A null buffer with a length: the header alone, saying so.
#include "fuzz_input.h"
#include "vesk/log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct line {
    const char *func;
    uint32_t level;
    uint32_t sub;
    std::string text;
};

std::vector<line> lines;

void capture(const char *func, log_level level, log_subsystem sub, const char *fmt,
             va_list args) {
    char buf[256];
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
    vsnprintf(buf, sizeof buf, fmt, args);
#pragma clang diagnostic pop
    lines.push_back({func, level, sub, buf});
}

const char hex_digits[] = "0123456789ABCDEF";

std::string offset_text(size_t off) {
    std::string s;
    for (; off != 0; off >>= 4) s.insert(s.begin(), hex_digits[off & 15]);
    while (s.size() < 4) s.insert(s.begin(), '0');
    return s;
}

std::vector<std::string> reference(const char *title, const std::vector<uint8_t> &bytes,
                                   bool null_buffer) {
    std::vector<std::string> out;
    std::string count = std::to_string(bytes.size()) + " byte" + (bytes.size() == 1 ? "" : "s");
    if (null_buffer && !bytes.empty()) count += ", null buffer";
    out.push_back(title != nullptr && *title != '\0' ? std::string(title) + " (" + count + ")"
                                                     : count);
    if (null_buffer) return out;
    for (size_t row = 0; row * 16 < bytes.size(); row++) {
        std::string s = offset_text(row * 16) + ":  ";
        for (size_t col = 0; col < 16 && row * 16 + col < bytes.size(); col++) {
            const uint8_t b = bytes[row * 16 + col];
            s += hex_digits[b >> 4];
            s += hex_digits[b & 15];
            s += ' ';
            if (col % 4 == 3) s += ' ';
        }
        out.push_back(s);
    }
    return out;
}

[[noreturn]] void fail(const char *what, const std::string &want, const std::string &got) {
    fprintf(stderr, "%s\n  want [%s]\n  got  [%s]\n", what, want.c_str(), got.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in = {data, size, 0};
    const uint32_t options = next_byte(in) & LOG_OPT_DEBUG;
    const uint32_t level = next_byte(in) % 9;
    const uint8_t sub_pick = next_byte(in);
    const uint32_t sub = sub_pick < 16 ? sub_pick : 0xFFFFFFFFu;
    const uint8_t flags = next_byte(in);
    const std::string title_text = next_text(in, next_byte(in) % 40);
    const char *title = (flags & 3) == 0 ? nullptr : (flags & 3) == 1 ? "" : title_text.c_str();
    // Mostly the rest of the input; now and then a long block, to reach
    // offsets of five digits.
    std::vector<uint8_t> bytes(data + in.pos, data + size);
    if (flags >= 0xFC && !bytes.empty()) {
        const size_t len = 65536 + (static_cast<size_t>(flags & 3) << 12);
        std::vector<uint8_t> big(len);
        for (size_t i = 0; i < len; i++) big[i] = static_cast<uint8_t>(bytes[i % bytes.size()] + i / 7);
        bytes.swap(big);
    }

    log_init(nullptr, options | LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG);
    log_set_console_func(capture);
    lines.clear();
    // A careless caller: no buffer, but its length.
    const bool null_buffer = (flags & 0x0C) == 0x08;
    log_base_hex("dumper", static_cast<log_level>(level), static_cast<log_subsystem>(sub), title,
                 null_buffer ? nullptr : bytes.data(), bytes.size());

    const bool passes = level > 2 || options != 0;
    const std::vector<std::string> want =
        passes ? reference(title, bytes, null_buffer) : std::vector<std::string>();
    if (lines.size() != want.size()) {
        fail("line count", std::to_string(want.size()), std::to_string(lines.size()));
    }
    for (size_t i = 0; i < want.size(); i++) {
        const line &l = lines[i];
        if (l.text != want[i]) fail("line text", want[i], l.text);
        if (strcmp(l.func, "dumper") != 0) fail("function name", "dumper", l.func);
        if (l.level != level) fail("level", std::to_string(level), std::to_string(l.level));
        if (l.sub != sub) fail("subsystem", std::to_string(sub), std::to_string(l.sub));
    }
    return 0;
}
