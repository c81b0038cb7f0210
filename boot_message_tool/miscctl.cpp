// miscctl - show or change the boot loader message.
//
// The boot loader message is a 1088-byte record of three text fields
// (command, status, recovery) kept at byte 16384 of the flash partition named
// "misc".  The partition's device number comes from "/proc/mtd", unless -f
// names the device (a partition image, a block device or a page device).  By
// default the three fields are printed; with -w the values given with -1, -2
// and -3 replace their fields and the partition's first 49152 bytes (the misc
// region) are written back with every other byte as it was.
//
//   miscctl [-f device] [-r]
//   miscctl [-f device] -w [-1 command] [-2 status] [-3 recovery]
//
// Exit status: 0, or 1 when the record could not be read or stored or the
// printout could not be written.

#include "options.h"
#include "page_device.h"
#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>

namespace {

constexpr int command_size = 32;
constexpr int status_size = 32;
constexpr int recovery_size = 1024;
constexpr int message_size = command_size + status_size + recovery_size;
constexpr int message_offset = 32 * page_size;     // first byte of page 32
constexpr int misc_region_size = 3 * chunk_size;   // pages 0 to 95
static_assert(message_size == 1088);
static_assert(message_offset == chunk_size && message_offset + message_size <= misc_region_size);
static_assert(misc_region_size == 49152);

struct bootloader_message {
    char command[command_size];
    char status[status_size];
    char recovery[recovery_size];
};
static_assert(sizeof(bootloader_message) == message_size, "the fields lie back to back");

// The kernel's partition table; the fuzzing build points it at its input.
#ifndef MTD_TABLE_PATH
#define MTD_TABLE_PATH "/proc/mtd"
#endif
constexpr int entry_name_size = 64;    // a name of at most 63 bytes is looked at
constexpr int device_path_size = 128;

// The misc region, read anew by each record operation.
unsigned char misc_region[misc_region_size];


// Reads size bytes, whole chunks of 32 pages, from the device position on.
// Returns size, or -1 at the first chunk that does not come back whole.
int zqflash_read(const page_device &device, unsigned char *buf, int size)
{
    for (int chunk = 0; chunk < size / chunk_size; chunk++)
        if (page_device_read(device, buf + chunk * chunk_size, chunk_pages) != chunk_pages)
            return -1;
    return size;
}

int zqflash_write(const page_device &device, const unsigned char *buf, int size)
{
    for (int chunk = 0; chunk < size / chunk_size; chunk++)
        if (page_device_write(device, buf + chunk * chunk_size, chunk_pages) != chunk_pages)
            return -1;
    return size;
}

// One line of the partition table, read a byte at a time, so that a line may
// be of any length:
//
//   mtd<number>: <size> <erase size> "<name>"
//
// The number is decimal and the sizes hexadecimal (a 0x with no digit after it
// is no number); each may have blanks and one sign before it, and the quote
// may have blanks before it.  The name runs to the next quote or to the end of
// the line, and only its first 63 bytes count.  A zero byte ends what is read
// of the line.
struct table_line {
    enum step : unsigned char {
        letter_m, letter_t, letter_d,
        number_blanks, number_sign, number_digits,
        size_blanks, size_sign, size_zero, size_x, size_digits,
        quote_blanks, name, name_done, unusable,
    };
    step at = letter_m;
    int sizes_read = 0;
    bool negative = false;
    bool out_of_range = false;  // beyond the int range, or below 0
    int number = 0;
    int name_length = 0;
    bool name_begins_with_wanted = true;
    bool cut = false;  // a zero byte ended what is read of the line
};

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (char(c | 0x20) >= 'a' && char(c | 0x20) <= 'f'); }

// Each step takes a byte and says whether it used it: a byte that ends a
// number is read again by the step after it.

bool scan_device_number(table_line &line, char c)
{
    switch (line.at) {
    case table_line::number_blanks:
        if (is_blank(c))
            return true;
        line.at = table_line::number_sign;
        line.negative = c == '-';
        return c == '+' || c == '-';
    case table_line::number_sign:
        line.at = is_digit(c) ? table_line::number_digits : table_line::unusable;
        return !is_digit(c);
    default:  // number_digits
        if (is_digit(c)) {
            const int digit = c - '0';
            if (line.number > (INT_MAX - digit) / 10)
                line.out_of_range = true;
            else
                line.number = line.number * 10 + digit;
            return true;
        }
        if (line.negative && line.number != 0)  // "-0" is 0
            line.out_of_range = true;
        line.at = c == ':' ? table_line::size_blanks : table_line::unusable;
        return true;
    }
}

bool scan_size(table_line &line, char c)
{
    switch (line.at) {
    case table_line::size_blanks:
        if (is_blank(c))
            return true;
        line.at = table_line::size_sign;
        return c == '+' || c == '-';
    case table_line::size_sign:
        line.at = c == '0' ? table_line::size_zero : is_hex_digit(c) ? table_line::size_digits : table_line::unusable;
        return true;
    case table_line::size_zero:
        line.at = c == 'x' || c == 'X' ? table_line::size_x : table_line::size_digits;
        return line.at == table_line::size_x;
    case table_line::size_x:
        line.at = is_hex_digit(c) ? table_line::size_digits : table_line::unusable;
        return true;
    default:  // size_digits
        if (is_hex_digit(c))
            return true;
        line.at = ++line.sizes_read == 2 ? table_line::quote_blanks : table_line::size_blanks;
        return false;
    }
}

bool scan_name(table_line &line, char c, const char *wanted, int wanted_length)
{
    if (line.at == table_line::quote_blanks) {
        if (!is_blank(c))
            line.at = c == '"' ? table_line::name : table_line::unusable;
        return true;
    }
    if (c == '"') {
        line.at = line.name_length > 0 ? table_line::name_done : table_line::unusable;
        return true;
    }
    if (line.name_length < wanted_length && c != wanted[line.name_length])
        line.name_begins_with_wanted = false;
    if (++line.name_length == entry_name_size - 1)
        line.at = table_line::name_done;
    return true;
}

void scan_table_byte(table_line &line, char c, const char *wanted, int wanted_length)
{
    if (c == '\0')
        line.cut = true;
    for (bool used = line.cut; !used;) {
        switch (line.at) {
        case table_line::letter_m:
        case table_line::letter_t:
        case table_line::letter_d:
            line.at = c == "mtd"[line.at] ? table_line::step(line.at + 1) : table_line::unusable;
            used = true;
            break;
        case table_line::number_blanks:
        case table_line::number_sign:
        case table_line::number_digits:
            used = scan_device_number(line, c);
            break;
        case table_line::size_blanks:
        case table_line::size_sign:
        case table_line::size_zero:
        case table_line::size_x:
        case table_line::size_digits:
            used = scan_size(line, c);
            break;
        case table_line::quote_blanks:
        case table_line::name:
            used = scan_name(line, c, wanted, wanted_length);
            break;
        case table_line::name_done:
        case table_line::unusable:
            used = true;
            break;
        }
    }
}

// Notes what a line that has been read to its end says: the number of the
// first entry named exactly the wanted name, and of the first whose name
// begins with it.
void judge_table_line(const table_line &line, int wanted_length, int &exact, int &first_prefix)
{
    const bool named = line.at == table_line::name_done || (line.at == table_line::name && line.name_length > 0);
    if (!named || line.out_of_range || !line.name_begins_with_wanted || line.name_length < wanted_length)
        return;
    int &found = line.name_length == wanted_length ? exact : first_prefix;
    if (found < 0)
        found = line.number;
}

// Looks the partition up in the kernel's partition table.  An entry named
// exactly name wins; otherwise the first entry whose name begins with name.
// Returns its device number, or -1.
int find_mtd_partition_by_name(const char *name)
{
    if (name == nullptr)
        return -1;
    const int table = open(MTD_TABLE_PATH, O_RDONLY);
    if (table < 0)
        return -1;

    const int wanted = int(strnlen(name, entry_name_size));
    int first_prefix = -1;
    int exact = -1;
    table_line line;
    char text[512];
    long got = 0;
    while (exact < 0 && (got = read(table, text, sizeof text)) > 0) {
        for (long i = 0; i < got && exact < 0; i++) {
            // The newline is read as part of its line (it may end a name
            // without its closing quote), then the line is judged.
            scan_table_byte(line, text[i], name, wanted);
            if (text[i] == '\n') {
                judge_table_line(line, wanted, exact, first_prefix);
                line = table_line{};
            }
        }
    }
    judge_table_line(line, wanted, exact, first_prefix);  // a last line without a newline
    close(table);
    return exact >= 0 ? exact : first_prefix;
}

// "/dev/mtd%d" filled in with number, 0 or more.
void form_device_path(char (&path)[device_path_size], int number)
{
    char digits[12];
    char *first = digits + sizeof digits;
    *--first = '\0';
    do
        *--first = char('0' + number % 10);
    while ((number /= 10) > 0);
    memcpy(path, "/dev/mtd", 8);
    memcpy(path + 8, first, size_t(digits + sizeof digits - first));
}

// Finds misc (unless given names its device) and reads its region into
// misc_region; device_path then names the device.  Reports its own failures.
int read_misc_region(const char *given, const char *&device_path, char (&formed)[device_path_size])
{
    device_path = given;
    if (given == nullptr) {
        const int number = find_mtd_partition_by_name("misc");
        if (number < 0) {
            write_message("failed to find misc.\n");
            return -1;
        }
        form_device_path(formed, number);
        device_path = formed;
    }

    page_device device;
    if (page_device_open(device, device_path, O_RDONLY) < 0) {
        write_message("failed to open ", device_path, ".\n");
        return -1;
    }
    memset(misc_region, 0, misc_region_size);
    const int got = zqflash_read(device, misc_region, misc_region_size);
    page_device_close(device);
    if (got != misc_region_size) {
        write_message("failed to read misc.\n");
        return -1;
    }
    return 0;
}

int get_bootloader_message(bootloader_message &out, const char *given)
{
    char formed[device_path_size];
    const char *device_path = nullptr;
    if (read_misc_region(given, device_path, formed) != 0)
        return -1;
    memcpy(&out, misc_region + message_offset, message_size);
    return 0;
}

int set_bootloader_message(const bootloader_message &in, const char *given)
{
    char formed[device_path_size];
    const char *device_path = nullptr;
    if (read_misc_region(given, device_path, formed) != 0)
        return -1;
    memcpy(misc_region + message_offset, &in, message_size);

    page_device device;
    const bool stored = page_device_open(device, device_path, O_RDWR) == 0 &&
                        zqflash_write(device, misc_region, misc_region_size) == misc_region_size &&
                        page_device_finish(device) == 0;
    page_device_close(device);
    if (!stored) {
        write_message("failed to write misc.\n");
        return -1;
    }
    return 0;
}

// Copies value into a field of width bytes: zeros after a shorter value, and
// no terminating zero for one that fills the field.
void set_field(char *field, int width, const char *value)
{
    const size_t length = strnlen(value, size_t(width));
    memcpy(field, value, length);
    memset(field + length, 0, size_t(width) - length);
}

// The record printed as texts that each begin at a field and run to the next
// zero byte, so a full field runs on into the next one; a text that reaches
// the record's end stops there.  The whole printout is one write.
int print_bootloader_message(const bootloader_message &message)
{
    const auto *record = reinterpret_cast<const char *>(&message);
    constexpr int status_offset = command_size;
    constexpr int recovery_offset = command_size + status_size;
    const struct {
        const char *label;
        int offset;
    } lines[] = {{"command=", 0}, {"\nstatus=", status_offset}, {"\nrecovery=", recovery_offset}};

    // The labels, each text at its longest, and the final newline.
    char out[8 + message_size + 8 + (message_size - status_offset) + 10 + (message_size - recovery_offset) + 1];
    char *end = out;
    for (const auto &line : lines) {
        const size_t label = strlen(line.label);
        memcpy(end, line.label, label);
        end += label;
        const size_t text = strnlen(record + line.offset, size_t(message_size - line.offset));
        memcpy(end, record + line.offset, text);
        end += text;
    }
    *end++ = '\n';
    const auto size = size_t(end - out);
    return write_fully(STDOUT_FILENO, out, size) == long(size) ? 0 : -1;
}

}  // namespace

int main(int argc, char *argv[])
{
    guard_standard_streams();

    std::array<const char *, 3> values{};  // command, status, recovery
    const char *device = nullptr;          // from -f; else looked up
    bool write_mode = false;

    option_parser parser;
    for (int c; (c = next_option(parser, argc, argv, "1:2:3:rwf:")) != -1;) {
        switch (c) {
        case '1': values[0] = parser.argument; break;
        case '2': values[1] = parser.argument; break;
        case '3': values[2] = parser.argument; break;
        case 'r': write_mode = false; break;
        case 'w': write_mode = true; break;
        case 'f': device = parser.argument; break;
        default: break;  // already reported by the parser
        }
    }

    bootloader_message message;
    memset(&message, 0, sizeof message);
    const bool have_message = get_bootloader_message(message, device) == 0;

    if (!write_mode) {
        // A printout lost on a full disk or a closed pipe is no success.
        if (print_bootloader_message(message) != 0) {
            write_message("failed to write output.\n");
            return 1;
        }
        return have_message ? 0 : 1;
    }
    // After a failed read nothing is stored: a field without a new value
    // would otherwise be written as zeros.
    if (!have_message)
        return 1;

    if (values[0]) set_field(message.command, command_size, values[0]);
    if (values[1]) set_field(message.status, status_size, values[1]);
    if (values[2]) set_field(message.recovery, recovery_size, values[2]);
    return set_bootloader_message(message, device) == 0 ? 0 : 1;
}
