/* Included ahead of every C++ source of the target build.
 *
 * The cross compiler's C++ headers were configured for glibc.  Header-only
 * parts of the C++ library (std::array, std::span, std::unique_ptr and the
 * like) serve as they are, but some headers name glibc's own extensions in
 * declarations that nothing here uses: its version test, its locale type,
 * its character class bits and one of its thread calls.  They are declared
 * here so that those headers compile against musl.  The C++ library itself,
 * built for glibc, is not linked. */
#ifndef TARGET_MUSL_CXX_COMPAT_H
#define TARGET_MUSL_CXX_COMPAT_H

#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif

#ifdef __cplusplus
#include <pthread.h>
#include <time.h>

typedef struct __locale_struct *__locale_t;

/* glibc's character class bits, as its ctype.h lays them out on a
 * little-endian machine. */
enum {
    _ISupper = 1 << 8,
    _ISlower = 1 << 9,
    _ISalpha = 1 << 10,
    _ISdigit = 1 << 11,
    _ISxdigit = 1 << 12,
    _ISspace = 1 << 13,
    _ISprint = 1 << 14,
    _ISgraph = 1 << 15,
    _ISblank = 1 << 0,
    _IScntrl = 1 << 1,
    _ISpunct = 1 << 2,
    _ISalnum = 1 << 3,
};

extern "C" int pthread_cond_clockwait(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);
#endif

#endif
