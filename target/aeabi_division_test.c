/*
 * Tests of the integer division helpers in aeabi_division.c, run under
 * qemu-arm on an ARMv4T core.
 *
 * Each case goes through the helper's own register interface (quotient and
 * remainder in r0 and r1, or in r0:r1 and r2:r3 for 64 bits) and through the
 * C operators, which the compiler turns into calls of the same helpers.  A
 * pseudo-random sweep then checks n == q * d + r with the remainder's bounds
 * and sign, which needs no division to verify.
 */

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

/* Table rows and random operands are pushed through each division helper, and the results are
   compared with known answers or with the identity that defines division. main walks four tables,
   one for each width and signedness; a check function takes each row, calls the helper through a
   wrapper that pins the registers, and hands the results to expect_u64 or expect_s64. The sweep
   then calls the wrappers directly. All checks add to the two shared counters, and a mismatch is
   printed without stopping the run, so one run shows every failure. */
static int failures;
static int checked;

/* Serves both widths, since a 32-bit unsigned value widens unchanged. n and d only label the
   message. */
static void expect_u64(const char *what, uint64_t n, uint64_t d, uint64_t got, uint64_t want)
{
    checked++;
    if (got != want) {
        failures++;
        printf("FAIL %s: %llu, %llu gave %llu, expected %llu\n", what, (unsigned long long)n,
               (unsigned long long)d, (unsigned long long)got, (unsigned long long)want);
    }
}

/* Signed values need their own version for the printout: through %llu a quotient of -3 would read
   18446744073709551613. */
static void expect_s64(const char *what, int64_t n, int64_t d, int64_t got, int64_t want)
{
    checked++;
    if (got != want) {
        failures++;
        printf("FAIL %s: %lld, %lld gave %lld, expected %lld\n", what, (long long)n, (long long)d, (long long)got,
               (long long)want);
    }
}

/* Calls of the helpers as the compiler makes them, results from the
 * registers the run-time ABI names. */
static void call_uidivmod(uint32_t n, uint32_t d, uint32_t *q, uint32_t *r)
{
    /* Nothing that could call a function may come between these initialisers and the asm, as a
       call would overwrite r0 and r1. */
    register uint32_t r0 __asm__("r0") = n;
    register uint32_t r1 __asm__("r1") = d;
    /* The operands are "+r" because the helper replaces its arguments with its results. The
       clobbers name the other registers a callee may change, and lr, which bl itself overwrites. */
    __asm__ volatile("bl __aeabi_uidivmod" : "+r"(r0), "+r"(r1) : : "r2", "r3", "ip", "lr", "cc", "memory");
    *q = r0;
    *r = r1;
}

static void call_idivmod(int32_t n, int32_t d, int32_t *q, int32_t *r)
{
    register int32_t r0 __asm__("r0") = n;
    register int32_t r1 __asm__("r1") = d;
    __asm__ volatile("bl __aeabi_idivmod" : "+r"(r0), "+r"(r1) : : "r2", "r3", "ip", "lr", "cc", "memory");
    *q = r0;
    *r = r1;
}

static uint32_t call_uidiv(uint32_t n, uint32_t d)
{
    register uint32_t r0 __asm__("r0") = n;
    register uint32_t r1 __asm__("r1") = d;
    /* r1 is in-out although only r0 is read afterwards: the helper may change it, and the compiler
       must not assume it still holds d. */
    __asm__ volatile("bl __aeabi_uidiv" : "+r"(r0), "+r"(r1) : : "r2", "r3", "ip", "lr", "cc", "memory");
    return r0;
}

static int32_t call_idiv(int32_t n, int32_t d)
{
    register int32_t r0 __asm__("r0") = n;
    register int32_t r1 __asm__("r1") = d;
    __asm__ volatile("bl __aeabi_idiv" : "+r"(r0), "+r"(r1) : : "r2", "r3", "ip", "lr", "cc", "memory");
    return r0;
}

static void call_uldivmod(uint64_t n, uint64_t d, uint64_t *q, uint64_t *r)
{
    /* A 64-bit variable bound to r0 fills r0:r1, and one bound to r2 fills r2:r3. That is why r2
       and r3 are missing from the clobbers below: they are already operands. */
    register uint64_t r0 __asm__("r0") = n;
    register uint64_t r2 __asm__("r2") = d;
    __asm__ volatile("bl __aeabi_uldivmod" : "+r"(r0), "+r"(r2) : : "ip", "lr", "cc", "memory");
    *q = r0;
    *r = r2;
}

static void call_ldivmod(int64_t n, int64_t d, int64_t *q, int64_t *r)
{
    register int64_t r0 __asm__("r0") = n;
    register int64_t r2 __asm__("r2") = d;
    __asm__ volatile("bl __aeabi_ldivmod" : "+r"(r0), "+r"(r2) : : "ip", "lr", "cc", "memory");
    *q = r0;
    *r = r2;
}

/* Operands the compiler cannot see through, so that it calls the helpers. */
static volatile uint32_t vu32[2];
static volatile int32_t vs32[2];
static volatile uint64_t vu64[2];
static volatile int64_t vs64[2];

static void check_u32(uint32_t n, uint32_t d, uint32_t q, uint32_t r)
{
    uint32_t gq, gr;
    call_uidivmod(n, d, &gq, &gr);
    expect_u64("__aeabi_uidivmod quotient", n, d, gq, q);
    expect_u64("__aeabi_uidivmod remainder", n, d, gr, r);
    expect_u64("__aeabi_uidiv", n, d, call_uidiv(n, d), q);
    /* Division by zero is undefined for the C operators, so those rows test only the direct calls. */
    if (d != 0) {
        vu32[0] = n;
        vu32[1] = d;
        expect_u64("operator /", n, d, vu32[0] / vu32[1], q);
        expect_u64("operator %", n, d, vu32[0] % vu32[1], r);
    }
}

static void check_s32(int32_t n, int32_t d, int32_t q, int32_t r)
{
    int32_t gq, gr;
    call_idivmod(n, d, &gq, &gr);
    expect_s64("__aeabi_idivmod quotient", n, d, gq, q);
    expect_s64("__aeabi_idivmod remainder", n, d, gr, r);
    expect_s64("__aeabi_idiv", n, d, call_idiv(n, d), q);
    /* INT32_MIN / -1 overflows, which C leaves undefined for / and % alike; only the helper's
       wrapped result is checked. */
    if (d != 0 && !(n == INT32_MIN && d == -1)) {
        vs32[0] = n;
        vs32[1] = d;
        expect_s64("operator /", n, d, vs32[0] / vs32[1], q);
        expect_s64("operator %", n, d, vs32[0] % vs32[1], r);
    }
}

static void check_u64(uint64_t n, uint64_t d, uint64_t q, uint64_t r)
{
    uint64_t gq, gr;
    call_uldivmod(n, d, &gq, &gr);
    expect_u64("__aeabi_uldivmod quotient", n, d, gq, q);
    expect_u64("__aeabi_uldivmod remainder", n, d, gr, r);
    if (d != 0) {
        vu64[0] = n;
        vu64[1] = d;
        expect_u64("operator / (64)", n, d, vu64[0] / vu64[1], q);
        expect_u64("operator % (64)", n, d, vu64[0] % vu64[1], r);
    }
}

static void check_s64(int64_t n, int64_t d, int64_t q, int64_t r)
{
    int64_t gq, gr;
    call_ldivmod(n, d, &gq, &gr);
    expect_s64("__aeabi_ldivmod quotient", n, d, gq, q);
    expect_s64("__aeabi_ldivmod remainder", n, d, gr, r);
    if (d != 0 && !(n == INT64_MIN && d == -1)) {
        vs64[0] = n;
        vs64[1] = d;
        expect_s64("operator / (64)", n, d, vs64[0] / vs64[1], q);
        expect_s64("operator % (64)", n, d, vs64[0] % vs64[1], r);
    }
}

/* udivmod32 runs the 64-bit loop, so a divisor with bit 31 set, as in several rows, can still be
   doubled without losing its top bit. */
static const struct {
    uint32_t n, d, q, r;
} u32_cases[] = {
    {0, 1, 0, 0},
    {0, 7, 0, 0},
    {1, 1, 1, 0},
    {7, 1, 7, 0},
    {UINT32_MAX, 1, UINT32_MAX, 0},
    {0x80000000u, 1, 0x80000000u, 0},
    {UINT32_MAX, UINT32_MAX, 1, 0},
    {UINT32_MAX, 2, 0x7fffffffu, 1},
    {UINT32_MAX, 3, 0x55555555u, 0},
    {UINT32_MAX, 0x10000, 0xffff, 0xffff},
    {0x80000000u, 0x80000001u, 0, 0x80000000u},
    {0x80000000u, 0x7fffffffu, 1, 1},
    {0xfffffffeu, UINT32_MAX, 0, 0xfffffffeu},
    {100, 7, 14, 2},
    {6, 7, 0, 6},
    /* division by zero: __aeabi_idiv0's answer, the dividend as remainder */
    {5, 0, UINT32_MAX, 5},
    {UINT32_MAX, 0, UINT32_MAX, UINT32_MAX},
    {0, 0, 0, 0},
};

/* Quotients truncate toward zero and the remainder takes the dividend's sign: -7 / 2 is -3
   remainder -1. For INT32_MIN / -1 the magnitudes give 0x80000000 / 1; the signs agree, so nothing
   is negated and the bits read back as INT32_MIN. */
static const struct {
    int32_t n, d, q, r;
} s32_cases[] = {
    {0, 1, 0, 0},
    {0, -5, 0, 0},
    {1, 1, 1, 0},
    {-1, 1, -1, 0},
    {-7, 2, -3, -1},
    {7, -2, -3, 1},
    {-7, -2, 3, -1},
    {INT32_MIN, -1, INT32_MIN, 0},
    {INT32_MIN, 1, INT32_MIN, 0},
    {INT32_MIN, INT32_MIN, 1, 0},
    {INT32_MIN, 2, -1073741824, 0},
    {INT32_MIN, 3, -715827882, -2},
    {INT32_MAX, INT32_MIN, 0, INT32_MAX},
    {INT32_MAX, -1, -INT32_MAX, 0},
    {-1, INT32_MAX, 0, -1},
    {5, 0, INT32_MAX, 5},
    {-5, 0, INT32_MIN, -5},
    {0, 0, 0, 0},
};

/* UINT64_MAX / 1 doubles the divisor up to bit 63, where the top-bit test must stop it before it
   shifts out to 0. */
static const struct {
    uint64_t n, d, q, r;
} u64_cases[] = {
    {0, 1, 0, 0},
    {0, UINT64_MAX, 0, 0},
    {UINT64_MAX, 1, UINT64_MAX, 0},
    {UINT64_MAX, UINT64_MAX, 1, 0},
    {UINT64_MAX, 0xffffffffu, 0x100000001u, 0},
    {UINT64_MAX, 10, 0x1999999999999999u, 5},
    {0x8000000000000000u, 3, 0x2aaaaaaaaaaaaaaau, 2},
    {0x8000000000000000u, 0x100000001u, 0x7fffffffu, 0x80000001u},
    {0x123456789abcdef0u, 0x1000, 0x123456789abcdu, 0xef0},
    {0xffffffff00000000u, 0xffffffff00000001u, 0, 0xffffffff00000000u},
    {5, 0, UINT64_MAX, 5},
    {0, 0, 0, 0},
};

/* The row with 1048576 is -(2^40 + 5) / 2^20, giving -2^20 remainder -5. */
static const struct {
    int64_t n, d, q, r;
} s64_cases[] = {
    {0, 1, 0, 0},
    {-7, 2, -3, -1},
    {7, -2, -3, 1},
    {INT64_MIN, -1, INT64_MIN, 0},
    {INT64_MIN, 1, INT64_MIN, 0},
    {INT64_MIN, INT64_MAX, -1, -1},
    {INT64_MIN, 10, -922337203685477580, -8},
    {INT64_MAX, -3, -3074457345618258602, 1},
    {-1099511627781, 1048576, -1048576, -5},
    {5, 0, INT64_MAX, 5},
    {-5, 0, INT64_MIN, -5},
    {0, 0, 0, 0},
};

/* The fixed start makes every run draw the same operands, so a failure can be repeated. */
static uint64_t lcg_state = 0x2545f4914f6cdd1du;

/* A random number of random bits, so that small and large operands mix. */
static uint64_t random_operand(void)
{
    lcg_state = lcg_state * 6364136223846793005u + 1442695040888963407u;
    uint64_t bits = lcg_state;
    lcg_state = lcg_state * 6364136223846793005u + 1442695040888963407u;
    /* Taken from the top bits because the low bits of such a generator repeat with short periods. */
    unsigned width = (unsigned)(lcg_state >> 58); /* 0 to 63 */
    /* Keeps width + 1 bits: width 0 leaves 0 or 1, width 63 leaves all 64. The shift stays within
       0 to 63, and the result may be 0. */
    return bits >> (63 - width);
}

static void sweep(int rounds)
{
    for (int i = 0; i < rounds; i++) {
        uint64_t a = random_operand(), b = random_operand();
        if (b == 0)
            b = 1;

        /* A nonzero b can still have a zero low half, such as 0x100000000, so the 32-bit divisor
           needs its own guard. */
        uint32_t n32 = (uint32_t)a, d32 = (uint32_t)b ? (uint32_t)b : 1, q32, r32;
        call_uidivmod(n32, d32, &q32, &r32);
        checked++;
        /* The 64-bit sum cannot wrap, as its maximum is (2^32 - 1) * 2^32, so the comparison is
           exact. */
        if ((uint64_t)q32 * d32 + r32 != n32 || r32 >= d32) {
            failures++;
            printf("FAIL __aeabi_uidivmod: %u, %u gave %u, %u\n", n32, d32, q32, r32);
        }

        int32_t sn = (int32_t)n32, sd = (int32_t)d32, sq, sr;
        /* The wrapped quotient would fail the identity below: INT32_MIN * -1 is +2^31 in 64 bits,
           not sn. */
        if (!(sn == INT32_MIN && sd == -1)) {
            call_idivmod(sn, sd, &sq, &sr);
            /* Widened before negating, since -INT32_MIN does not fit in 32 bits. */
            int64_t mag_r = sr < 0 ? -(int64_t)sr : sr, mag_d = sd < 0 ? -(int64_t)sd : sd;
            checked++;
            /* The sign test is needed as well: for -7 / 2, quotient -4 with remainder 1 satisfies
               the identity and the bound but does not truncate toward zero. */
            if ((int64_t)sq * sd + sr != sn || mag_r >= mag_d || (sr != 0 && (sr < 0) != (sn < 0))) {
                failures++;
                printf("FAIL __aeabi_idivmod: %d, %d gave %d, %d\n", sn, sd, sq, sr);
            }
        }

        uint64_t q64, r64;
        call_uldivmod(a, b, &q64, &r64);
        /* q * b + r == a holds modulo 2^64; with r < b and q <= a it is exact. */
        checked++;
        if (q64 * b + r64 != a || r64 >= b || q64 > a) {
            failures++;
            printf("FAIL __aeabi_uldivmod: %llu, %llu gave %llu, %llu\n", (unsigned long long)a,
                   (unsigned long long)b, (unsigned long long)q64, (unsigned long long)r64);
        }

        /* The low two bits of i choose which operands are negated, so four rounds in a row go
           through all combinations. Unsigned subtraction avoids signed overflow. */
        int64_t ln = (int64_t)((i & 1) ? 0u - a : a), ld = (int64_t)((i & 2) ? 0u - b : b), lq, lr;
        /* This ends the whole round, so a check added after this one would be skipped for that
           pair too. */
        if (ln == INT64_MIN && ld == -1)
            continue;
        call_ldivmod(ln, ld, &lq, &lr);
        uint64_t mag_lr = lr < 0 ? 0u - (uint64_t)lr : (uint64_t)lr;
        uint64_t mag_ld = ld < 0 ? 0u - (uint64_t)ld : (uint64_t)ld;
        checked++;
        /* Unsigned arithmetic wraps where signed would overflow: for -7 / 2, (2^64 - 6) + (2^64 -
           1) wraps to 2^64 - 7, the bits of -7. */
        if ((uint64_t)lq * (uint64_t)ld + (uint64_t)lr != (uint64_t)ln || mag_lr >= mag_ld ||
            (lr != 0 && (lr < 0) != (ln < 0))) {
            failures++;
            printf("FAIL __aeabi_ldivmod: %lld, %lld gave %lld, %lld\n", (long long)ln, (long long)ld,
                   (long long)lq, (long long)lr);
        }
    }
}

int main(void)
{
    for (size_t i = 0; i < sizeof u32_cases / sizeof u32_cases[0]; i++)
        check_u32(u32_cases[i].n, u32_cases[i].d, u32_cases[i].q, u32_cases[i].r);
    for (size_t i = 0; i < sizeof s32_cases / sizeof s32_cases[0]; i++)
        check_s32(s32_cases[i].n, s32_cases[i].d, s32_cases[i].q, s32_cases[i].r);
    for (size_t i = 0; i < sizeof u64_cases / sizeof u64_cases[0]; i++)
        check_u64(u64_cases[i].n, u64_cases[i].d, u64_cases[i].q, u64_cases[i].r);
    for (size_t i = 0; i < sizeof s64_cases / sizeof s64_cases[0]; i++)
        check_s64(s64_cases[i].n, s64_cases[i].d, s64_cases[i].q, s64_cases[i].r);
    sweep(5000);
    printf("%d checks, %d failed\n", checked, failures);
    /* Reduced to 0 or 1 because an exit status keeps only eight bits; a count of 256 would look
       like success. */
    return failures != 0;
}
