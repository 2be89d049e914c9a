// Reads a fuzzer's input as a stream of small fields; past its end every
// field reads as zero, so any input decodes to some case.
#ifndef FUZZ_INPUT_H
#define FUZZ_INPUT_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// A datagram receiver bound at /dev/log (a private one: the target runs under
// with-private-devlog); ends the process when it cannot be bound.
inline int bind_private_devlog(const char *target) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "%s: bind /dev/log (run under with-private-devlog): %s\n", target, strerror(errno));
        exit(1);
    }
    return fd;
}

#endif
