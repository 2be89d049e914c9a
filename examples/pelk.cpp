// A demo daemon for trying the supervisor: logs a few lines through vesk,
// then ends, by exiting or by a signal, at random.
#include "vesk/log.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

void pelk_run(int argc, char **argv) {
    vesk_info("started with %d argument%s", argc - 1, argc == 2 ? "" : "s");
    for (int i = 1; i < argc; i++) vesk_debug("argument %d: %s", i, argv[i]);
    const unsigned char greeting[] = "pelk says hello";
    vesk_hex(LOG_VESK_DEBUG, LOG_SUB_APP, "greeting", greeting, sizeof greeting - 1);
    srand(static_cast<unsigned>(time(nullptr) ^ getpid()));
    const int seconds = 1 + rand() % 3;
    vesk_sub_info(LOG_SUB_APP, "working for %d s", seconds);
    sleep(static_cast<unsigned>(seconds));
    switch (rand() % 3) {
    case 0:
        vesk_info("done, exiting with 0");
        exit(0);
    case 1:
        vesk_warn("done, exiting with 3");
        exit(3);
    default:
        vesk_err("giving up: raising SIGSEGV");
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Console output only when run in the foreground, as the supervisor asks.
    const bool foreground = argc > 1 && strcmp(argv[argc - 1], "-f") == 0;
    log_init("pelk", LOG_OPT_FUNC_NAMES | LOG_OPT_DEBUG |
                         (foreground ? LOG_OPT_CONSOLE_OUT | LOG_OPT_TIMESTAMPS : 0u));
    if (foreground) setvbuf(stdout, nullptr, _IOLBF, 0);
    pelk_run(argc, argv);
    return 0;
}
