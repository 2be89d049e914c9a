// Case-insensitive search of a name table.
#include "vesk/nameval.h"

#include <strings.h>

extern "C" int lookup_by_name(const name_val *table, const char *name) {
    if (table == nullptr || name == nullptr) return -1;  // a null name is in no table
    for (const name_val *row = table; row->name != nullptr; row++) {
        if (strcasecmp(row->name, name) == 0) return row->val;
    }
    return -1;
}
