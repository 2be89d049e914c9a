/* Name tables: rows of (name, value), ended by a row whose name is null. */
#ifndef VESK_NAMEVAL_H
#define VESK_NAMEVAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct name_val {
    const char *name;
    int32_t val;
} name_val;

/* Value of the first row whose name equals name, ignoring ASCII case;
 * -1 when none does, and for a null table or name. */
int lookup_by_name(const name_val *table, const char *name);

#ifdef __cplusplus
}
#endif

#endif
