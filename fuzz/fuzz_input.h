// Reads a fuzzer's input as a stream of small fields; past its end every
// field reads as zero, so any input decodes to some case.
#ifndef FUZZ_INPUT_H
#define FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

struct fuzz_input {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

inline uint8_t next_byte(fuzz_input &in) { return in.pos < in.size ? in.data[in.pos++] : 0; }

inline uint16_t next_u16(fuzz_input &in) {
    const unsigned hi = next_byte(in);
    return static_cast<uint16_t>(hi << 8 | next_byte(in));
}

inline uint32_t next_u32(fuzz_input &in) {
    const uint32_t hi = next_u16(in);
    return hi << 16 | next_u16(in);
}

// A text of exactly len bytes, none of them NUL: a short pattern taken from
// the input and repeated, so that a few bytes reach any length. Byte 0 of
// the pattern stands for '%', the character the sinks must treat with care.
inline std::string next_text(fuzz_input &in, size_t len) {
    char pattern[16];
    const size_t k = 1 + next_byte(in) % sizeof pattern;
    for (size_t i = 0; i < k; i++) {
        const uint8_t b = next_byte(in);
        pattern[i] = b == 0 ? '%' : static_cast<char>(b);
    }
    std::string s;
    for (size_t i = 0; i < len; i++) s += pattern[i % k];
    return s;
}

#endif
