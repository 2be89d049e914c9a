// The logging cases measured by both drivers (callgrind and Google
// Benchmark), each beside the floor it is compared with.
#ifndef BENCH_LOG_CASES_H
#define BENCH_LOG_CASES_H

#include <stddef.h>

struct log_case {
    const char *name;
    void (*setup)();
    void (*run)();
    size_t units;  // what one run counts: 1 message, or the dump's bytes
};

// The table ends with a row whose name is null.
extern const log_case log_cases[];
const log_case *log_case_find(const char *name);

// Bytes in the hex dump case.
constexpr size_t hex_dump_bytes = 4096;

// The read end of the line-buffered pipe that the console_pipe cases make
// standard output, -1 before either has run; non-blocking. The driver
// drains it.
extern int bench_console_pipe;

// Binds a datagram receiver at /dev/log, replacing what is there, so call
// it only in a private /dev; -1 when that fails.
int bench_bind_devlog();
// Reads what has arrived without waiting; returns the last datagram's length,
// copied (terminated) into buf when buf is given.
size_t bench_drain(int fd, char *buf, size_t size);

#endif
