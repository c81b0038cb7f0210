// Compares the option parser's number reader with the host C library's
// strtol in base 0 over many generated texts, many of them numbers too long
// for 64 bits: the same verdict on whether the whole text is a number, and
// the same value once clamped to 32 bits.
//
//   number_differential [trials] [start]

#include "next_random.h"
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char *const fixed_texts[] = {
    "", " ", "0", "-0", "+0", "0x", "0X", "0x10", "0XfF", "010", "08", "09", "0x1g", "1 ", " 1", "\t\n\v\f\r7",
    "+", "-", "+-1", "--1", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967296",
    "99999999999999999999999", "-99999999999999999999999", "0x7fffffff", "0x80000000", "-0x80000000",
    "0xffffffffffffffffffff", "017777777777", "020000000000", "1k", "0x-1", "0 x1", "00x1", "0b1",
    // Beyond 64 bits, and at its edges: a reading that wrapped round would
    // land on a small number or change sign, where strtol clamps.
    "18446744073709551617", "-18446744073709551617", "+18446744073709551617", "18446744073709551616",
    "-18446744073709551615", "18446744073709551615", "9223372036854775808", "-9223372036854775809",
    "0x10000000000000001", "-0x10000000000000001", "0x8000000000000000", "02000000000000000000001",
    "-02000000000000000000001", "340282366920938463463374607431768211457", "000000000000000000000000000001"};

// A sign, a base prefix and 17 to 40 digits of that base: mostly values
// that do not fit in 64 bits.
std::string long_number()
{
    static const char *const signs[] = {"", "-", "+"};
    static const char *const prefixes[] = {"", "0", "0x"};
    const unsigned base = next_random(3);
    const unsigned radix = base == 0 ? 10 : base == 1 ? 8 : 16;
    std::string text = signs[next_random(3)];
    text += prefixes[base];
    text += "123456789abcdef"[next_random(radix - 1)];
    for (unsigned n = 16 + next_random(24); n > 0; n--)
        text += "0123456789abcdef"[next_random(radix)];
    return text;
}

std::string random_text()
{
    switch (next_random(8)) {
    case 0:
    case 1: return fixed_texts[next_random(sizeof fixed_texts / sizeof *fixed_texts)];
    case 2: return long_number();
    default: break;
    }
    static const char pieces[] = "0123456789abcdefABCDEFxXgz+- \t\n";
    std::string text;
    for (unsigned n = next_random(14); n > 0; n--)
        text += pieces[next_random(sizeof pieces - 1)];
    return text;
}

// What the tools accept: strtol's reading, consumed to the end, clamped.
bool oracle(const char *text, int &value)
{
    char *end = nullptr;
    errno = 0;
    const long long parsed = strtoll(text, &end, 0);
    if (end == text || *end != '\0')
        return false;
    value = parsed > INT32_MAX ? INT32_MAX : parsed < INT32_MIN ? INT32_MIN : int(parsed);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const long trials = argc > 1 ? atol(argv[1]) : 100000;
    random_state = argc > 2 ? strtoull(argv[2], nullptr, 0) : 1;
    for (long trial = 0; trial < trials; trial++) {
        const std::string text = random_text();
        int want = 0;
        int got = 0;
        const bool want_ok = oracle(text.c_str(), want);
        const bool got_ok = parse_number(text.c_str(), got) == 0;
        if (want_ok != got_ok || (want_ok && want != got)) {
            fprintf(stderr, "number_differential: trial %ld, text \"%s\": strtol says %s %d, the parser %s %d\n",
                    trial, text.c_str(), want_ok ? "number" : "no number", want, got_ok ? "number" : "no number",
                    got);
            return 1;
        }
    }
    printf("number_differential: %ld texts, no difference\n", trials);
    return 0;
}
