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
//   miscctl -h
//
// -h (or the word --help) writes the usage text and ends the run at once,
// before anything is read or opened.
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

constexpr char usage_text[] =
    "Usage:\n"
    "miscctl [-f device] [-r]\n"
    "miscctl [-f device] -w [-1 command] [-2 status] [-3 recovery]\n"
    "See miscctl(8).\n";

void usage() { (void)!write(STDERR_FILENO, usage_text, sizeof usage_text - 1); }

constexpr int command_size = 32;
constexpr int status_size = 32;
constexpr int recovery_size = 1024;
constexpr int message_size = command_size + status_size + recovery_size;
constexpr int message_offset = 32 * page_size;    // first byte of page 32
constexpr int misc_region_size = 3 * chunk_size;  // pages 0 to 95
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
constexpr int entry_name_size = 64;  // a name of at most 63 bytes is looked at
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

// The partition table, read through a buffer so that a line may be of any
// length.  A line that is an entry reads
//
//   mtd<number>: <size> <erase size> "<name>"
//
// The number is decimal and the sizes hexadecimal; each may have blanks and
// one sign before it, and the quote may have blanks before it.  A zero byte
// ends what is read of a line: it matches nothing the parsing looks for, and
// the rest of the line is skipped to its newline.
struct table_reader {
    int fd = -1;
    bool ended = false;  // the end of the table, or a failed read
    int at = 0;
    int end = 0;
    char text[512];
};

constexpr int end_of_table = -1;

// The byte at the reader's position, or end_of_table.
int peek(table_reader &table)
{
    if (table.at == table.end && !table.ended) {
        const long got = read(table.fd, table.text, sizeof table.text);
        table.ended = got <= 0;
        table.at = 0;
        table.end = table.ended ? 0 : int(got);
    }
    return table.at < table.end ? static_cast<unsigned char>(table.text[table.at]) : end_of_table;
}

// Moves past the byte c if it is the next one.
bool take(table_reader &table, int c)
{
    if (peek(table) != c)
        return false;
    table.at++;
    return true;
}

// A newline ends the line, so it is no blank here.
bool is_blank(int c) { return c == ' ' || c == '\t' || (c >= '\v' && c <= '\r'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(int c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

void skip_blanks(table_reader &table)
{
    while (is_blank(peek(table)))
        table.at++;
}

// Blanks and one sign, as before each number.  Returns whether the sign was
// a minus.
bool take_blanks_and_sign(table_reader &table)
{
    skip_blanks(table);
    if (take(table, '-'))
        return true;
    take(table, '+');
    return false;
}

// The device number, decimal; -1 for none, or for one beyond the int range
// or below 0 ("-0" is 0), which makes the line unusable.
int take_device_number(table_reader &table)
{
    const bool negative = take_blanks_and_sign(table);
    if (!is_digit(peek(table)))
        return -1;
    int number = 0;
    bool in_range = true;
    for (int c; is_digit(c = peek(table)); table.at++) {
        const int digit = c - '0';
        if (number > (INT_MAX - digit) / 10)
            in_range = false;
        else
            number = number * 10 + digit;
    }
    return in_range && (!negative || number == 0) ? number : -1;
}

// A size, hexadecimal, whose value is not needed.  A 0x with no digit after
// it is no number.
bool take_size(table_reader &table)
{
    take_blanks_and_sign(table);
    if (take(table, '0')) {
        if ((take(table, 'x') || take(table, 'X')) && !is_hex_digit(peek(table)))
            return false;
    } else if (!is_hex_digit(peek(table))) {
        return false;
    }
    while (is_hex_digit(peek(table)))
        table.at++;
    return true;
}

// Moves past the rest of the line and its newline.
void skip_line(table_reader &table)
{
    for (int c; (c = peek(table)) != end_of_table;) {
        table.at++;
        if (c == '\n')
            return;
    }
}

// Reads one line of the table up to its end, not past its newline.  Returns
// the device number of an entry whose name begins with wanted (exact tells
// whether it is wanted itself), or -1.
int take_entry(table_reader &table, const char *wanted, int wanted_length, bool &exact)
{
    if (!take(table, 'm') || !take(table, 't') || !take(table, 'd'))
        return -1;
    const int number = take_device_number(table);
    if (number < 0 || !take(table, ':') || !take_size(table) || !take_size(table))
        return -1;
    skip_blanks(table);
    if (!take(table, '"'))
        return -1;

    // The name runs to the next quote or to the end of the line, and only its
    // first 63 bytes count.  A newline, which the closing quote may be
    // missing before, counts as the name's last byte.
    int length = 0;
    bool begins_with_wanted = true;
    for (int c; length < entry_name_size - 1 && (c = peek(table)) != '"' && c != '\0' && c != end_of_table;) {
        if (length < wanted_length && c != wanted[length])
            begins_with_wanted = false;
        length++;
        if (c == '\n')
            break;
        table.at++;
    }
    if (length == 0 || !begins_with_wanted || length < wanted_length)
        return -1;
    exact = length == wanted_length;
    return number;
}

// Looks the partition up in the kernel's partition table.  An entry named
// exactly name wins, and the table is read no further than its line;
// otherwise the first entry whose name begins with name.  Returns its device
// number, or -1.
int find_mtd_partition_by_name(const char *name)
{
    if (name == nullptr)
        return -1;
    const int fd = open(MTD_TABLE_PATH, O_RDONLY);
    if (fd < 0)
        return -1;
    table_reader table;
    table.fd = fd;

    const int wanted = int(strnlen(name, entry_name_size));
    int first_prefix = -1;
    int exact = -1;
    while (exact < 0 && peek(table) != end_of_table) {
        bool exact_name = false;
        const int number = take_entry(table, name, wanted, exact_name);
        int &found = exact_name ? exact : first_prefix;
        if (number >= 0 && found < 0)
            found = number;
        skip_line(table);
    }
    close(fd);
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
    parser.help_word = true;
    for (int c; (c = next_option(parser, argc, argv, "1:2:3:rwf:h")) != -1;) {
        switch (c) {
        case '1': values[0] = parser.argument; break;
        case '2': values[1] = parser.argument; break;
        case '3': values[2] = parser.argument; break;
        case 'r': write_mode = false; break;
        case 'w': write_mode = true; break;
        case 'f': device = parser.argument; break;
        case 'h': usage(); return 0;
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

    if (values[0])
        set_field(message.command, command_size, values[0]);
    if (values[1])
        set_field(message.status, status_size, values[1]);
    if (values[2])
        set_field(message.recovery, recovery_size, values[2]);
    return set_bootloader_message(message, device) == 0 ? 0 : 1;
}
