// Nanoseconds per message (per byte for the hex dump) of the logging cases,
// with Google Benchmark. Console output goes to /dev/null (the console_pipe
// cases: a line-buffered pipe that a thread drains); give the results
// a file with --benchmark_out. With --own-devlog a thread binds /dev/log
// and drains it, so syslog sends never wait on a full queue.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "log_cases.h"

namespace {

[[noreturn]] void drain_forever(int fd);

void run_case(benchmark::State &state, const log_case *c) {
    c->setup();
    static bool draining = false;
    if (bench_console_pipe >= 0 && !draining) {
        draining = true;
        std::thread(drain_forever, bench_console_pipe).detach();
    }
    for (auto _ : state) c->run();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(c->units));
}

// Empties a socket (datagrams) or the console pipe as things arrive.
[[noreturn]] void drain_forever(int fd) {
    char chunk[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, -1);
        if (fd == bench_console_pipe) {
            while (read(fd, chunk, sizeof chunk) > 0) {
            }
        } else {
            bench_drain(fd, nullptr, 0);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    int kept = 1;
    bool own_devlog = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--own-devlog") == 0) {
            own_devlog = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (own_devlog) {
        const int fd = bench_bind_devlog();
        if (fd >= 0) std::thread(drain_forever, fd).detach();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    for (const log_case *c = log_cases; c->name != nullptr; c++) {
        benchmark::RegisterBenchmark(c->name, run_case, c);
    }
    // The console cases print to stdout: keep their lines off the terminal.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
