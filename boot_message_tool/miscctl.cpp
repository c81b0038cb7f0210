// miscctl - show or change the boot loader message.
//
// The boot loader message is a 1088-byte record of three text fields
// (command, status, recovery) kept at byte 16384 of the flash partition named
// "misc".  The partition's device number comes from "/proc/mtd".  By default
// the three fields are printed; with -w the values given with -1, -2 and -3
// replace their fields and the partition's first 49152 bytes (the misc
// region) are written back with every other byte as it was.
//
//   miscctl [-r] | -w [-1 command] [-2 status] [-3 recovery]
//
// Exit status: 0, or 1 when the record could not be read or stored or the
// printout could not be written.

#include "flash_page_device.h"
#include "gnu_getopt.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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
constexpr int entry_name_size = 64;
constexpr int device_path_size = 128;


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

// Looks the partition up in the kernel's partition table.  An entry named
// exactly name wins; otherwise the first entry whose name begins with name.
// Returns its device number, or -1.
int find_mtd_partition_by_name(const char *name)
{
    if (name == nullptr)
        return -1;
    FILE *table = fopen(MTD_TABLE_PATH, "r");
    if (table == nullptr)
        return -1;

    const size_t wanted = strlen(name);
    int first_prefix = -1;
    int exact = -1;
    char *line = nullptr;
    size_t line_capacity = 0;
    while (exact < 0 && getline(&line, &line_capacity, table) > 0) {
        // The numbers are only matched by sscanf: a value out of range is
        // undefined behaviour for a conversion that is stored (in practice it
        // wraps around, onto another partition's number).  strtol converts
        // the device number and reports such a value; the sizes are unused.
        int number_at = 0;
        char entry[entry_name_size];
        if (sscanf(line, "mtd%n%*d: %*x %*x \"%63[^\"]", &number_at, entry) != 1)
            continue;
        errno = 0;
        const long value = strtol(line + number_at, nullptr, 10);
        if (errno != 0 || value < 0 || value > INT_MAX)
            continue;
        const int number = int(value);
        if (strncmp(entry, name, wanted) != 0)
            continue;
        if (entry[wanted] == '\0')
            exact = number;
        else if (first_prefix < 0)
            first_prefix = number;
    }
    free(line);
    fclose(table);
    return exact >= 0 ? exact : first_prefix;
}

// Finds misc and reads its region into a fresh buffer; device_path receives
// the device's path.  Reports its own failures, except a failed allocation.
page_buffer read_misc_region(char (&device_path)[device_path_size])
{
    int number = find_mtd_partition_by_name("misc");
    if (number < 0) {
        fprintf(stderr, "failed to find misc.\n");
        return nullptr;
    }
    snprintf(device_path, sizeof device_path, "/dev/mtd%d", number);

    page_device device;
    if (page_device_open(device, device_path, O_RDONLY) < 0) {
        fprintf(stderr, "failed to open %s.\n", device_path);
        return nullptr;
    }
    page_buffer region = allocate_page_buffer(misc_region_size);
    if (!region)
        return nullptr;
    memset(region.get(), 0, misc_region_size);
    int got = zqflash_read(device, region.get(), misc_region_size);
    page_device_close(device);
    if (got != misc_region_size) {
        fprintf(stderr, "failed to read misc.\n");
        return nullptr;
    }
    return region;
}

int get_bootloader_message(bootloader_message &out)
{
    char device_path[device_path_size];
    page_buffer region = read_misc_region(device_path);
    if (!region)
        return -1;
    memcpy(&out, region.get() + message_offset, message_size);
    return 0;
}

int set_bootloader_message(const bootloader_message &in)
{
    char device_path[device_path_size];
    page_buffer region = read_misc_region(device_path);
    if (!region)
        return -1;
    memcpy(region.get() + message_offset, &in, message_size);

    page_device device;
    int written = -1;
    if (page_device_open(device, device_path, O_RDWR) == 0)
        written = zqflash_write(device, region.get(), misc_region_size);
    page_device_close(device);
    if (written != misc_region_size) {
        fprintf(stderr, "failed to write misc.\n");
        return -1;
    }
    return 0;
}

// Copies value into a field of width bytes: zeros after a shorter value, and
// no terminating zero for one that fills the field.
void set_field(char *field, int width, const char *value)
{
    strncpy(field, value, size_t(width));
}

// The record printed as texts that each begin at a field and run to the next
// zero byte, so a full field runs on into the next one; a text that reaches
// the record's end stops there.
void print_bootloader_message(const bootloader_message &message)
{
    const char *record = reinterpret_cast<const char *>(&message);
    auto length = [record](int offset) { return int(strnlen(record + offset, size_t(message_size - offset))); };
    constexpr int status_offset = command_size;
    constexpr int recovery_offset = command_size + status_size;
    printf("command=%.*s\nstatus=%.*s\nrecovery=%.*s\n",
           length(0), record,
           length(status_offset), record + status_offset,
           length(recovery_offset), record + recovery_offset);
}

}  // namespace

int main(int argc, char *argv[])
{
    std::array<const char *, 3> values{};  // command, status, recovery
    bool write_mode = false;

    option_parser parser;
    for (int c; (c = next_option(parser, argc, argv, "1:2:3:rw")) != -1;) {
        switch (c) {
        case '1': values[0] = parser.argument; break;
        case '2': values[1] = parser.argument; break;
        case '3': values[2] = parser.argument; break;
        case 'r': write_mode = false; break;
        case 'w': write_mode = true; break;
        default: break;  // already reported by the parser
        }
    }

    bootloader_message message;
    memset(&message, 0, sizeof message);
    const bool have_message = get_bootloader_message(message) == 0;

    if (!write_mode) {
        print_bootloader_message(message);
        // A printout lost on a full disk or a closed pipe is no success.
        if (fflush(stdout) != 0 || ferror(stdout)) {
            fprintf(stderr, "failed to write output.\n");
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
    return set_bootloader_message(message) == 0 ? 0 : 1;
}
