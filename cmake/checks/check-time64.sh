#!/bin/sh
# Usage: check-time64.sh READELF FILE...
# For a 32-bit target: no file may import a function that takes or gives a
# 32-bit time_t. With a 64-bit time_t the headers rename each such function
# to its 64-bit twin, so an import of the plain name means a file built
# without it (glibc: -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64; musl: before
# 1.2). The libc comes from each file's NEEDED entry: libc.so.6 is glibc,
# libc.so is musl. An archive (.a) is held to the libc of the files before
# it. A static program imports nothing, so it cannot be judged here: it is
# named and passed over.
set -u
readelf=$1
shift

# The names that glibc 2.34+ renames (to __clock_gettime64, __pselect64,
# __fcntl_time64, __stat64_time64, ...), from the __REDIRECTs of its headers.
glibc_names="adjtime adjtimex aio_suspend clock_adjtime clock_getres
clock_gettime clock_nanosleep clock_settime cnd_timedwait ctime ctime_r
difftime epoll_pwait2 fcntl fcntl64 fstat fstat64 fstatat fstatat64
fts64_children fts64_close fts64_open fts64_read fts64_set fts_children
fts_close fts_open fts_read fts_set ftw ftw64 futimens futimes futimesat
gai_suspend getitimer getrusage getsockopt gettimeofday glob glob64 globfree
globfree64 gmtime gmtime_r ioctl localtime localtime_r lstat lstat64 lutimes
mktime mq_timedreceive mq_timedsend msgctl mtx_timedlock nanosleep nftw
nftw64 ntp_adjtime ntp_gettime ntp_gettimex ppoll prctl pselect
pthread_clockjoin_np pthread_cond_clockwait pthread_cond_timedwait
pthread_mutex_clocklock pthread_mutex_timedlock pthread_rwlock_clockrdlock
pthread_rwlock_clockwrlock pthread_rwlock_timedrdlock
pthread_rwlock_timedwrlock pthread_timedjoin_np recvmmsg recvmsg
sched_rr_get_interval select sem_clockwait sem_timedwait semctl semtimedop
sendmmsg sendmsg setitimer setsockopt settimeofday shmctl sigtimedwait stat
stat64 thrd_sleep time timegm timelocal timer_gettime timer_settime
timerfd_gettime timerfd_settime timespec_get timespec_getres utime utimensat
utimes wait3 wait4"

# The names that musl 1.2 renames (to __clock_gettime64, __pselect_time64,
# __stat_time64, ...), from the __REDIRs of its headers. fcntl, ioctl and
# setsockopt are not among them: musl converts their time arguments inside.
musl_names="adjtime adjtimex aio_suspend clock_adjtime clock_getres
clock_gettime clock_nanosleep clock_settime cnd_timedwait ctime ctime_r
difftime dlsym fstat fstatat ftime futimens futimes futimesat getitimer
getrusage gettimeofday gmtime gmtime_r localtime localtime_r lstat lutimes
mktime mq_timedreceive mq_timedsend mtx_timedlock nanosleep ppoll pselect
pthread_cond_timedwait pthread_mutex_timedlock pthread_rwlock_timedrdlock
pthread_rwlock_timedwrlock pthread_timedjoin_np recvmmsg
sched_rr_get_interval select sem_timedwait semtimedop setitimer
settimeofday sigtimedwait stat stime thrd_sleep time timegm timer_gettime
timer_settime timerfd_gettime timerfd_settime timespec_get utime utimensat
utimes wait3 wait4"

status=0
libc=""
for f in "$@"; do
    name=$(basename "$f")
    case $f in
    *.a) imports=$("$readelf" -W -s "$f" | awk '$7 == "UND" && $8 != "" { print $8 }') ;;
    *)
        needed=$("$readelf" -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
        if [ -z "$needed" ]; then
            echo "$name: static, no imports to check"
            continue
        fi
        case " $(echo $needed) " in
        *" libc.so.6 "*) this=glibc ;;
        *" libc.so "*) this=musl ;;
        *) echo "  $name: needs no known libc: $needed" >&2; status=1; continue ;;
        esac
        if [ -n "$libc" ] && [ "$libc" != "$this" ]; then
            echo "  $name: $this, the files before it $libc" >&2
            status=1
        fi
        libc=$this
        imports=$("$readelf" -W --dyn-syms "$f" | awk '$7 == "UND" && $8 != "" { print $8 }')
        ;;
    esac
    if [ -z "$libc" ]; then
        echo "  $name: no libc known yet: name a program or shared library first" >&2
        status=1
        continue
    fi
    if [ "$libc" = glibc ]; then list=$glibc_names; else list=$musl_names; fi
    bad=""
    for sym in $(echo "$imports" | sed 's/@.*//' | sort -u); do
        for t in $list; do
            [ "$sym" = "$t" ] && bad="$bad $sym"
        done
    done
    if [ -n "$bad" ]; then
        echo "  $name ($libc): 32-bit time functions imported:$bad" >&2
        status=1
    else
        echo "$name ($libc): no 32-bit time function imported"
    fi
done
exit $status
