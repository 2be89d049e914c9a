// Name lookup over the library's tables and over tables of our own.
#include <gtest/gtest.h>

#include "vesk/log.h"
#include "vesk/nameval.h"

namespace {

const name_val only_end[] = {{nullptr, -1}};
const name_val end_row_with_value[] = {{"x", 1}, {nullptr, 42}};
const name_val duplicates[] = {{"dup", 1}, {"DUP", 2}, {"other", 3}, {"dup", 4}, {nullptr, -1}};

struct lookup_case {
    const char *table_name;
    const name_val *table;
    const char *name;
    int expect;
};

const lookup_case lookup_cases[] = {
    {"levels", vesk_log_level_names, "warning", 5},
    {"levels", vesk_log_level_names, "WARNING", 5},
    {"levels", vesk_log_level_names, "wArNiNg", 5},
    {"levels", vesk_log_level_names, "warn", -1},
    {"levels", vesk_log_level_names, "warnings", -1},
    {"levels", vesk_log_level_names, "warning ", -1},
    {"levels", vesk_log_level_names, "error", 6},
    {"levels", vesk_log_level_names, "Error", 6},
    {"levels", vesk_log_level_names, "err", -1},
    {"levels", vesk_log_level_names, "unknown", 0},
    {"levels", vesk_log_level_names, "DEBUG2", 1},
    {"levels", vesk_log_level_names, "NULL", 7},
    {"levels", vesk_log_level_names, "null", 7},
    {"levels", vesk_log_level_names, "", -1},
    {"levels", vesk_log_level_names, "wifi", -1},
    {"subsystems", vesk_subsystem_names, "wifi", 8},
    {"subsystems", vesk_subsystem_names, "WiFi", 8},
    {"subsystems", vesk_subsystem_names, "syslog", 0},
    {"subsystems", vesk_subsystem_names, "OTA", 14},
    {"subsystems", vesk_subsystem_names, "NULL", 15},
    {"subsystems", vesk_subsystem_names, "nUlL", 15},
    {"subsystems", vesk_subsystem_names, "", -1},
    {"subsystems", vesk_subsystem_names, "debug", -1},
    {"only the end row", only_end, "x", -1},
    {"only the end row", only_end, "", -1},
    {"end row holding a value", end_row_with_value, "y", -1},
    {"end row holding a value", end_row_with_value, "X", 1},
    {"duplicates", duplicates, "dup", 1},
    {"duplicates", duplicates, "DUP", 1},
    {"duplicates", duplicates, "Other", 3},
};

TEST(Lookup, ByNamePerCase) {
    for (const lookup_case &c : lookup_cases) {
        SCOPED_TRACE(std::string(c.table_name) + ": \"" + c.name + "\"");
        EXPECT_EQ(lookup_by_name(c.table, c.name), c.expect);
        if (c.table == vesk_log_level_names) {
            EXPECT_EQ(log_get_level_val(c.name), c.expect);
        }
        if (c.table == vesk_subsystem_names) {
            EXPECT_EQ(log_get_subsystem_val(c.name), c.expect);
        }
    }
}

}  // namespace
