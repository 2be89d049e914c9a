/* Sends texts to the system log with the C library's own syslog(), as a
 * daemon that does not use the library would: the lines the supervisor's
 * must read like.
 * Usage: libc_syslog IDENT PRIORITY TEXT [PRIORITY TEXT]... */
#include <stdlib.h>
#include <syslog.h>

int main(int argc, char **argv) {
    if (argc < 2 || argc % 2 != 0) return 2;
    openlog(argv[1], 0, LOG_LOCAL0);
    for (int i = 2; i + 1 < argc; i += 2) syslog(atoi(argv[i]), "%s", argv[i + 1]);
    closelog();
    return 0;
}
