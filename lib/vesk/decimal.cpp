// Decimal writers, by hand: a printf call would cost more than the line.
#include "decimal.h"

#include <stdint.h>

namespace vesk {

size_t put_decimal(char *text, size_t n, unsigned val, size_t width) {
    char digits[10];
    size_t count = 0;
    do {
        // val / 10 as a multiply by its exact reciprocal (right for every
        // 32-bit val): ARMv7-A cores without a divide instruction would
        // otherwise link libgcc's division routine, 600 bytes at -Os.
        const unsigned tenth = static_cast<unsigned>((uint64_t{val} * 0xCCCCCCCDu) >> 35);
        digits[count++] = static_cast<char>('0' + (val - tenth * 10));
        val = tenth;
    } while (val != 0 || count < width);  // leading zeros are digits of 0
    while (count > 0) text[n++] = digits[--count];
    return n;
}

size_t put_fields(char *text, size_t n, const unsigned *fields, const char *layout) {
    for (; *layout != '\0'; layout++) {
        const char c = *layout;
        if (c >= '1' && c <= '9') {
            n = put_decimal(text, n, *fields++, static_cast<size_t>(c - '0'));
        } else {
            text[n++] = c;
        }
    }
    return n;
}

}  // namespace vesk
