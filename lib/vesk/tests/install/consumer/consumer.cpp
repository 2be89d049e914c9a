// Uses the installed library from C++.
#include <vesk/log.h>

#include <syslog.h>

int main() {
    log_init("consumer", LOG_OPT_CONSOLE_OUT | LOG_OPT_NO_SYSLOG | LOG_OPT_FUNC_NAMES);
    vesk_sub_info(LOG_SUB_APP, "hello from C++, level %s is %d", log_get_level_name(LOG_VESK_WARN),
                  log_get_level_val("warning"));
    return LOG_INFO == 6 ? 0 : 1;
}
