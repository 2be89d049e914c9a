// The decimal writers that the sinks and the bounded system-log path both
// use: private to the library (hidden, never exported from libvesk.so).
#ifndef VESK_DECIMAL_H
#define VESK_DECIMAL_H

#include <stddef.h>

#pragma GCC visibility push(hidden)

namespace vesk {

// Writes val in decimal with at least width (at most 10) digits at text + n;
// returns the new end.
size_t put_decimal(char *text, size_t n, unsigned val, size_t width);

// Writes fields in decimal as layout shows them: a digit d stands for the
// next field with at least d digits, anything else for itself.
size_t put_fields(char *text, size_t n, const unsigned *fields, const char *layout);

}  // namespace vesk

#pragma GCC visibility pop

#endif
