/* miscctl in plain C, for the size comparison: the same calls and messages. */
#include "option_parser.h"
#include "page_device.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Reads the first 49152 bytes of the misc partition, takes a 1088-byte record from byte 16384 and
   prints it or puts back a changed one. The partition's number is looked up in the kernel's table
   and gives the device path, and the region moves in three chunks of 32 pages. For a change, main
   reads the record and sets the given fields, then set_bootloader_message reads the region again,
   replaces just the record and writes everything back. */
#define COMMAND_SIZE 32
#define STATUS_SIZE 32
#define RECOVERY_SIZE 1024
#define MESSAGE_SIZE (COMMAND_SIZE + STATUS_SIZE + RECOVERY_SIZE)
#define MESSAGE_OFFSET CHUNK_SIZE
#define MISC_REGION_SIZE (3 * CHUNK_SIZE)
#define DEVICE_PATH_SIZE 128

/* Copied to and from the region as raw bytes, so the order and sizes of the fields are the stored
   layout. */
struct bootloader_message {
    char command[COMMAND_SIZE];
    char status[STATUS_SIZE];
    char recovery[RECOVERY_SIZE];
};

/* size has to be a multiple of 16384, because the division drops a remainder. A chunk that comes
   back short fails the whole read. */
static int zqflash_read(const struct page_device *device, unsigned char *buf, int size)
{
    int chunk;
    for (chunk = 0; chunk < size / CHUNK_SIZE; chunk++)
        if (page_device_read(device, buf + chunk * CHUNK_SIZE, CHUNK_PAGES) != CHUNK_PAGES)
            return -1;
    return size;
}

static int zqflash_write(const struct page_device *device, const unsigned char *buf, int size)
{
    int chunk;
    for (chunk = 0; chunk < size / CHUNK_SIZE; chunk++)
        if (page_device_write(device, buf + chunk * CHUNK_SIZE, CHUNK_PAGES) != CHUNK_PAGES)
            return -1;
    return size;
}

/* An exact name ends the search; failing that, the first entry that begins with name is used. With
   misc2 listed before misc, misc still wins. */
static int find_mtd_partition_by_name(const char *name)
{
    FILE *table;
    size_t wanted, line_capacity = 0;
    int first_prefix = -1, exact = -1;
    char *line = NULL;

    if (name == NULL)
        return -1;
    table = fopen("/proc/mtd", "r");
    if (table == NULL)
        return -1;
    wanted = strlen(name);
    while (exact < 0 && getline(&line, &line_capacity, table) > 0) {
        int number_at = 0;
        char entry[64];
        long value;
        /* %n stores the offset of the number, 3, and is not counted, nor are the skipped fields,
           so a match returns 1. The number is parsed again by strtol, which reports overflow. */
        if (sscanf(line, "mtd%n%*d: %*x %*x \"%63[^\"]", &number_at, entry) != 1)
            continue;
        errno = 0;
        value = strtol(line + number_at, NULL, 10);
        if (errno != 0 || value < 0 || value > INT_MAX)
            continue;
        if (strncmp(entry, name, wanted) != 0)
            continue;
        if (entry[wanted] == '\0')
            exact = (int)value;
        else if (first_prefix < 0)
            first_prefix = (int)value;
    }
    free(line);
    fclose(table);
    return exact >= 0 ? exact : first_prefix;
}

/* The caller frees the returned region and can reopen device_path, which is filled in here. */
static unsigned char *read_misc_region(char device_path[DEVICE_PATH_SIZE])
{
    struct page_device device = {-1, 0};
    unsigned char *region;
    int number, got;

    number = find_mtd_partition_by_name("misc");
    if (number < 0) {
        fprintf(stderr, "failed to find misc.\n");
        return NULL;
    }
    snprintf(device_path, DEVICE_PATH_SIZE, "/dev/mtd%d", number);
    if (page_device_open(&device, device_path, O_RDONLY, 0) < 0) {
        fprintf(stderr, "failed to open %s.\n", device_path);
        return NULL;
    }
    region = malloc(MISC_REGION_SIZE);
    if (region == NULL) {
        page_device_close(&device);
        return NULL;
    }
    memset(region, 0, MISC_REGION_SIZE);
    got = zqflash_read(&device, region, MISC_REGION_SIZE);
    page_device_close(&device);
    if (got != MISC_REGION_SIZE) {
        fprintf(stderr, "failed to read misc.\n");
        free(region);
        return NULL;
    }
    return region;
}

static int get_bootloader_message(struct bootloader_message *out)
{
    char device_path[DEVICE_PATH_SIZE];
    unsigned char *region = read_misc_region(device_path);
    if (region == NULL)
        return -1;
    memcpy(out, region + MESSAGE_OFFSET, MESSAGE_SIZE);
    free(region);
    return 0;
}

static int set_bootloader_message(const struct bootloader_message *in)
{
    char device_path[DEVICE_PATH_SIZE];
    struct page_device device = {-1, 0};
    /* Stays -1 when the open fails, so that case ends in the same message as a short write. */
    int written = -1;
    unsigned char *region = read_misc_region(device_path);

    if (region == NULL)
        return -1;
    memcpy(region + MESSAGE_OFFSET, in, MESSAGE_SIZE);
    if (page_device_open(&device, device_path, O_RDWR, 0) == 0)
        written = zqflash_write(&device, region, MISC_REGION_SIZE);
    page_device_close(&device);
    free(region);
    if (written != MISC_REGION_SIZE) {
        fprintf(stderr, "failed to write misc.\n");
        return -1;
    }
    return 0;
}

/* The limit is the end of the record, not of the field: a command of 32 nonzero bytes prints on
   into status, and a text from offset 64 stops after at most 1024 bytes. */
static int length(const char *record, int offset)
{
    return (int)strnlen(record + offset, (size_t)(MESSAGE_SIZE - offset));
}

static void print_bootloader_message(const struct bootloader_message *message)
{
    const char *record = (const char *)message;
    printf("command=%.*s\nstatus=%.*s\nrecovery=%.*s\n",
           length(record, 0), record,
           length(record, COMMAND_SIZE), record + COMMAND_SIZE,
           length(record, COMMAND_SIZE + STATUS_SIZE), record + COMMAND_SIZE + STATUS_SIZE);
}

int main(int argc, char *argv[])
{
    const char *values[3] = {NULL, NULL, NULL};
    struct option_parser parser = {1, 0, NULL, 0, 0};
    struct bootloader_message message;
    int write_mode = 0, have_message, c;

    while ((c = next_option(&parser, argc, argv, "1:2:3:rw")) != -1) {
        switch (c) {
        case '1': values[0] = parser.argument; break;
        case '2': values[1] = parser.argument; break;
        case '3': values[2] = parser.argument; break;
        case 'r': write_mode = 0; break;
        case 'w': write_mode = 1; break;
        default: break;
        }
    }

    /* Zeroed so that a failed read still prints three empty fields before exit status 1. */
    memset(&message, 0, sizeof message);
    have_message = get_bootloader_message(&message) == 0;
    if (!write_mode) {
        print_bootloader_message(&message);
        return have_message ? 0 : 1;
    }
    /* Without the old record, fields not given on the command line would be stored as zeros. */
    if (!have_message)
        return 1;
    /* strncpy pads a short value with zeros, which clears the old text; a value of 40 bytes keeps
       its first 32 with no terminator. */
    if (values[0]) strncpy(message.command, values[0], COMMAND_SIZE);
    if (values[1]) strncpy(message.status, values[1], STATUS_SIZE);
    if (values[2]) strncpy(message.recovery, values[2], RECOVERY_SIZE);
    return set_bootloader_message(&message) == 0 ? 0 : 1;
}
