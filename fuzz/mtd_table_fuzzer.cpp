// Fuzzes miscctl's partition table reader with arbitrary table contents.
//
// Each input becomes the whole partition table, held in a memory file that
// the lookup opens in place of the kernel's table.  The lookup of "misc" is
// checked against a re-parse of the input written here: the result must be
// the number of the first well-formed entry named exactly "misc", or else of
// the first one whose name begins with "misc", or -1 when there is none.

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static char fuzz_table_path[64];

#define MTD_TABLE_PATH fuzz_table_path
#define main miscctl_main
#include "miscctl.cpp"
#undef main

// The reference reading, apart from the reader's own helpers.
namespace reference {

int table_fd = -1;

struct cursor {
    const char *p;

    void skip_space()
    {
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
            p++;
    }
};

bool is_hex_digit(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as scanf's %d reads it.  *in_range tells whether its
// value lies in 0 to INT_MAX, and *number is that value or else -1.
bool scan_decimal(cursor &c, long long *number, bool *in_range)
{
    c.skip_space();
    bool negative = false;
    if (*c.p == '+' || *c.p == '-')
        negative = *c.p++ == '-';
    if (!is_digit(*c.p))
        return false;
    long long value = 0;
    for (; is_digit(*c.p); c.p++)
        if (value <= INT_MAX)  // past it the value no longer matters
            value = value * 10 + (*c.p - '0');
    *in_range = value <= INT_MAX && (!negative || value == 0);  // "-0" is 0
    *number = *in_range ? value : -1;
    return true;
}

// A hexadecimal number: blanks and one sign allowed before it, and a "0x"
// prefix only with a digit after it ("0x" alone is no number at all, as the
// target's C library reads it).  The value is not needed.
bool scan_hex(cursor &c)
{
    c.skip_space();
    if (*c.p == '+' || *c.p == '-')
        c.p++;
    if (*c.p == '0') {
        c.p++;
        if (*c.p == 'x' || *c.p == 'X') {
            c.p++;
            if (!is_hex_digit(*c.p))
                return false;
        }
        while (is_hex_digit(*c.p))
            c.p++;
        return true;
    }
    if (!is_hex_digit(*c.p))
        return false;
    while (is_hex_digit(*c.p))
        c.p++;
    return true;
}

// One line, up to its first zero byte.  Returns 2 for an entry named
// exactly "misc", 1 for a name that begins with "misc", 0 otherwise.
int classify(const char *line, long long *number)
{
    if (strncmp(line, "mtd", 3) != 0)
        return 0;
    cursor c{line + 3};
    bool in_range = false;
    if (!scan_decimal(c, number, &in_range) || *c.p++ != ':')
        return 0;
    if (!scan_hex(c) || !scan_hex(c))
        return 0;
    c.skip_space();
    if (*c.p++ != '"')
        return 0;
    const char *name = c.p;
    size_t length = 0;
    while (length < 63 && name[length] != '\0' && name[length] != '"')
        length++;
    if (length == 0 || !in_range)
        return 0;
    if (length < 4 || memcmp(name, "misc", 4) != 0)
        return 0;
    return length == 4 ? 2 : 1;
}

long long expected_result(const uint8_t *data, size_t size)
{
    long long first_prefix = -1;
    const uint8_t *end = data + size;
    for (const uint8_t *line = data; line < end;) {
        const uint8_t *newline = static_cast<const uint8_t *>(memchr(line, '\n', size_t(end - line)));
        const uint8_t *next = newline ? newline + 1 : end;
        // The line as a C string: the scan ends at its first zero byte.
        size_t length = size_t(next - line);
        char *text = static_cast<char *>(malloc(length + 1));
        memcpy(text, line, length);
        text[length] = '\0';
        long long number = -1;
        int kind = classify(text, &number);
        free(text);
        if (kind == 2)
            return number;
        if (kind == 1 && first_prefix < 0)
            first_prefix = number;
        line = next;
    }
    return first_prefix;
}

}  // namespace reference

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    reference::table_fd = memfd_create("mtd", 0);
    if (reference::table_fd < 0)
        abort();
    snprintf(fuzz_table_path, sizeof fuzz_table_path, "/proc/self/fd/%d", reference::table_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(reference::table_fd, 0) != 0 || pwrite(reference::table_fd, data, size, 0) != ssize_t(size))
        abort();
    const int found = find_mtd_partition_by_name("misc");
    const long long wanted = reference::expected_result(data, size);
    if (found != wanted) {
        fprintf(stderr, "lookup gave %d, the table names %lld\n", found, wanted);
        abort();
    }
    if (find_mtd_partition_by_name(nullptr) != -1)
        abort();
    return 0;
}
