/* Sets the system clock from the real-time clock /dev/rtc0, and prints the
 * time it set (UTC, ISO 8601) on standard output.
 *
 * A 32-bit ARM kernel refuses to set its clock from an RTC past 2038-01-19
 * at boot, and starts in 1970. This does it from userland instead, so it
 * must be built with a 64-bit time_t (glibc: -D_TIME_BITS=64
 * -D_FILE_OFFSET_BITS=64; musl has one always), or it fails with EOVERFLOW
 * past 2038 just as the kernel's own attempt did.
 *
 *   rtc-to-clock [DEVICE]
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

_Static_assert(sizeof(time_t) == 8, "build with a 64-bit time_t (-D_TIME_BITS=64)");

/* The RTC holds UTC: struct tm to seconds without the local time zone. */
static time_t utc_seconds(const struct rtc_time *r) {
    long long y = r->tm_year + 1900LL, m = r->tm_mon + 1;
    /* Days since 1970-01-01 of a proleptic Gregorian date (March-based year). */
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + r->tm_mday - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097 + doe - 719468;
    return (time_t)(days * 86400 + r->tm_hour * 3600LL + r->tm_min * 60LL + r->tm_sec);
}

int main(int argc, char **argv) {
    const char *device = argc > 1 ? argv[1] : "/dev/rtc0";
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "rtc-to-clock: %s: %s\n", device, strerror(errno));
        return 1;
    }
    struct rtc_time r;
    memset(&r, 0, sizeof r);
    if (ioctl(fd, RTC_RD_TIME, &r) != 0) {
        fprintf(stderr, "rtc-to-clock: %s: RTC_RD_TIME: %s\n", device, strerror(errno));
        return 1;
    }
    close(fd);
    struct timespec now = {utc_seconds(&r), 0};
    if (clock_settime(CLOCK_REALTIME, &now) != 0) {
        fprintf(stderr, "rtc-to-clock: clock_settime: %s\n", strerror(errno));
        return 1;
    }
    struct tm tm;
    char text[32];
    if (gmtime_r(&now.tv_sec, &tm) == NULL || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
        fprintf(stderr, "rtc-to-clock: cannot print the time\n");
        return 1;
    }
    printf("%s\n", text);
    return 0;
}
