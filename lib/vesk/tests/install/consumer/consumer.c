/* Uses the installed library from C, next to <syslog.h>, whose LOG_ERR,
 * LOG_INFO and LOG_DEBUG must not clash with vesk's names. */
#include <syslog.h>
#include <vesk/log.h>

int main(void) {
    static const unsigned char bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
    int calls = 0;
    log_init("consumer", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG | LOG_OPT_FUNC_NAMES);
    vesk_info("hello from C, %s is %d", "LOG_ERR", LOG_ERR);
    vesk_debug("filtered out: %d", ++calls); /* not evaluated without LOG_OPT_DEBUG */
    log_set_options(LOG_OPT_DEBUG);
    vesk_hex(LOG_VESK_INFO, LOG_SUB_APP, "bytes", bytes, sizeof bytes);
    return calls;
}
