/* Compiled only: with BAD_CALL the compiler must reject the call, as
 * log_base_subsystem carries the printf format attribute. */
#include "vesk/log.h"

void format_check(void);

void format_check(void) {
#ifdef BAD_CALL
    log_base_subsystem(__func__, LOG_VESK_INFO, LOG_SUB_NONE, "%s", 42);
#else
    log_base_subsystem(__func__, LOG_VESK_INFO, LOG_SUB_NONE, "%d", 42);
#endif
}
