/*
 * Integer division helpers of the ARM run-time ABI, written for ARMv4T.
 *
 * The compiler turns every division it cannot do with shifts or multiplies
 * into a call of __aeabi_uidiv, __aeabi_idiv, __aeabi_uidivmod,
 * __aeabi_idivmod, __aeabi_uldivmod or __aeabi_ldivmod.  The toolchain's
 * libgcc implements them with clz, an ARMv5 instruction, so these plain
 * shift-and-subtract versions are linked ahead of it.
 *
 * Division by zero: the quotient is the result of __aeabi_idiv0 (or
 * __aeabi_ldiv0), called as the run-time ABI suggests with 0 for a zero
 * dividend and otherwise the largest value of the quotient's sign (UINT_MAX,
 * INT_MAX or INT_MIN, and their 64-bit counterparts); the remainder is the
 * dividend.  The default __aeabi_idiv0 and __aeabi_ldiv0 here are weak and
 * return their argument; a program may define its own, for instance one that
 * raises SIGFPE.
 *
 * A signed quotient that overflows (INT_MIN / -1) wraps to INT_MIN with
 * remainder 0, as the hardware dividers of later cores do.
 */

#include <stdint.h>

int __aeabi_idiv0(int return_value);
long long __aeabi_ldiv0(long long return_value);
unsigned __aeabi_uidiv(unsigned n, unsigned d);
int __aeabi_idiv(int n, int d);
uint64_t __aeabi_uidivmod(unsigned n, unsigned d);
uint64_t __aeabi_idivmod(int n, int d);
uint64_t aeabi_uldivmod_c(uint64_t n, uint64_t d, uint64_t *rem);
int64_t aeabi_ldivmod_c(int64_t n, int64_t d, int64_t *rem);

__attribute__((weak)) int __aeabi_idiv0(int return_value) { return return_value; }

__attribute__((weak)) long long __aeabi_ldiv0(long long return_value) { return return_value; }

/* d is not 0.  Lines the divisor up under the dividend's top bit by doubling
 * it, then subtracts it back down one bit at a time. */
static uint64_t udivmod64(uint64_t n, uint64_t d, uint64_t *rem)
{
    uint64_t q = 0, bit = 1;
    while (d < n && !(d & 0x8000000000000000u)) {
        d <<= 1;
        bit <<= 1;
    }
    while (bit) {
        if (n >= d) {
            n -= d;
            q |= bit;
        }
        d >>= 1;
        bit >>= 1;
    }
    *rem = n;
    return q;
}

static uint32_t udivmod32(uint32_t n, uint32_t d, uint32_t *rem)
{
    uint64_t r;
    uint32_t q = (uint32_t)udivmod64(n, d, &r);
    *rem = (uint32_t)r;
    return q;
}

/* The quotient travels in r0 and the remainder in r1: the two halves of a
 * 64-bit result. */
static uint64_t pair(uint32_t q, uint32_t r) { return (uint64_t)r << 32 | q; }

uint64_t __aeabi_uidivmod(unsigned n, unsigned d)
{
    uint32_t r;
    if (d == 0)
        return pair((unsigned)__aeabi_idiv0(n ? -1 : 0), n);
    uint32_t q = udivmod32(n, d, &r);
    return pair(q, r);
}

unsigned __aeabi_uidiv(unsigned n, unsigned d) { return (unsigned)__aeabi_uidivmod(n, d); }

uint64_t __aeabi_idivmod(int n, int d)
{
    if (d == 0)
        return pair((unsigned)__aeabi_idiv0(n > 0 ? INT32_MAX : n < 0 ? INT32_MIN : 0), (unsigned)n);
    uint32_t un = n < 0 ? 0u - (uint32_t)n : (uint32_t)n;
    uint32_t ud = d < 0 ? 0u - (uint32_t)d : (uint32_t)d;
    uint32_t r;
    uint32_t q = udivmod32(un, ud, &r);
    if ((n < 0) != (d < 0))
        q = 0u - q;
    if (n < 0)
        r = 0u - r;
    return pair(q, r);
}

int __aeabi_idiv(int n, int d) { return (int)(uint32_t)__aeabi_idivmod(n, d); }

uint64_t aeabi_uldivmod_c(uint64_t n, uint64_t d, uint64_t *rem)
{
    if (d == 0) {
        *rem = n;
        return (uint64_t)__aeabi_ldiv0(n ? -1 : 0);
    }
    return udivmod64(n, d, rem);
}

int64_t aeabi_ldivmod_c(int64_t n, int64_t d, int64_t *rem)
{
    if (d == 0) {
        *rem = n;
        return __aeabi_ldiv0(n > 0 ? INT64_MAX : n < 0 ? INT64_MIN : 0);
    }
    uint64_t un = n < 0 ? 0u - (uint64_t)n : (uint64_t)n;
    uint64_t ud = d < 0 ? 0u - (uint64_t)d : (uint64_t)d;
    uint64_t r;
    uint64_t q = udivmod64(un, ud, &r);
    if ((n < 0) != (d < 0))
        q = 0u - q;
    if (n < 0)
        r = 0u - r;
    *rem = (int64_t)r;
    return (int64_t)q;
}

/* The 64-bit helpers return the quotient in r0:r1 and the remainder in
 * r2:r3, which no C function can do: these entries pass the C version a
 * stack slot for the remainder and load it into r2:r3.  One instruction a
 * line, as laid out here by hand. */
/* clang-format off */
#define LDIVMOD_ENTRY(name, body)                                             \
    __asm__(".section .text." #name ",\"ax\",%progbits\n"                     \
            ".arm\n"                                                          \
            ".align 2\n"                                                      \
            ".global " #name "\n"                                             \
            ".type " #name ", %function\n" #name ":\n"                        \
            "stmfd sp!, {r4, lr}\n"                                           \
            "sub sp, sp, #16\n"                                               \
            "add r4, sp, #8\n"                                                \
            "str r4, [sp]\n"                                                  \
            "bl " #body "\n"                                                  \
            "ldr r2, [sp, #8]\n"                                              \
            "ldr r3, [sp, #12]\n"                                             \
            "add sp, sp, #16\n"                                               \
            "ldmfd sp!, {r4, lr}\n"                                           \
            "bx lr\n"                                                         \
            ".size " #name ", . - " #name "\n"                                \
            ".text\n")
/* clang-format on */

LDIVMOD_ENTRY(__aeabi_uldivmod, aeabi_uldivmod_c);
LDIVMOD_ENTRY(__aeabi_ldivmod, aeabi_ldivmod_c);
