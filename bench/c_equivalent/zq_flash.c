/* zq_flash in plain C, for the size comparison: the same calls and messages. */
#include "option_parser.h"
#include "page_device.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Copies pages from a device to standard output, or standard input to a device, through one
   16384-byte buffer. main parses the options, opens the device and seeks to the start page, and
   dump or restore then goes on from that position. A nonzero page count selects dump and zero
   selects restore. */
static const char usage_text[] =
    "Usage:\n"
    "zq_flash -r pages -f device [-s pages] > file \n"
    "zq_flash -w -f device [-s pages] < file\n";

static void usage(void)
{
    if (write(STDERR_FILENO, usage_text, sizeof usage_text - 1) < 0)
        return;
}

/* Base 0 accepts 0x40 as 64 and 010 as 8. Values beyond 32 bits are clamped, and text with no
   number gives 0. */
static int parse_number(const char *text)
{
    long value = strtol(text, NULL, 0);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int)value;
}

static int write_all(int fd, const unsigned char *buf, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, buf, size);
        /* A return of 0 counts as failure, which keeps the loop from spinning without progress. */
        if (n <= 0)
            return -1;
        buf += n;
        size -= (size_t)n;
    }
    return 0;
}

static int dump(const struct page_device *device, unsigned char *buf, int pages)
{
    /* Rounds up to whole chunks: 40 pages give (40 + 31) / 32 = 2 chunks, so up to 64 pages go
       out. The 64-bit sum cannot overflow near the int limit. */
    const int64_t chunks = ((int64_t)pages + CHUNK_PAGES - 1) / CHUNK_PAGES;
    int64_t chunk;
    for (chunk = 0; chunk < chunks; chunk++) {
        long got;
        memset(buf, 0, CHUNK_SIZE);
        got = page_device_read(device, buf, CHUNK_PAGES);
        /* got sets how much of buf is written out, so it must not exceed the buffer's 32 pages. */
        if (got < 0 || got > CHUNK_PAGES) {
            fprintf(stderr, "failed to read.\n");
            return -1;
        }
        if (write_all(STDOUT_FILENO, buf, (size_t)got * PAGE_SIZE) != 0) {
            fprintf(stderr, "failed to write output.\n");
            return -1;
        }
    }
    return 0;
}

static int restore(const struct page_device *device, unsigned char *buf)
{
    for (;;) {
        ssize_t got;
        int run;
        /* Zeroes what a short read leaves: 700 bytes make run 2, and the last 324 bytes of the
           second page go out as zeros. */
        memset(buf, 0, CHUNK_SIZE);
        got = read(STDIN_FILENO, buf, CHUNK_SIZE);
        if (got == 0)
            return 0;
        if (got < 0) {
            fprintf(stderr, "failed to read input.\n");
            return -1;
        }
        run = (int)((got + PAGE_SIZE - 1) / PAGE_SIZE);
        if (page_device_write(device, buf, run) != run) {
            fprintf(stderr, "failed to write.\n");
            return -1;
        }
    }
}

int main(int argc, char *argv[])
{
    const char *device_path = NULL;
    int pages = 0, start_page = 0, c, result;
    struct option_parser parser = {1, 0, NULL, 0, 0};
    struct page_device device = {-1, 0};
    unsigned char *buf;

    while ((c = next_option(&parser, argc, argv, "r:wf:o:s:h")) != -1) {
        switch (c) {
        case 'r': pages = parse_number(parser.argument); break;
        case 'w': pages = 0; break;
        case 'f': device_path = parser.argument; break;
        case 's': start_page = parse_number(parser.argument); break;
        case 'h': usage(); return 0;
        default: break;
        }
    }
    if (device_path == NULL) {
        usage();
        return -1;
    }
    if (pages < 0) {
        fprintf(stderr, "failed to dump a negative page count.\n");
        return -1;
    }
    buf = malloc(CHUNK_SIZE);
    if (buf == NULL) {
        fprintf(stderr, "failed to malloc.\n");
        return -1;
    }
    /* O_CREAT lets restore make a new image file, with mode 0666 cut by the umask. */
    if (page_device_open(&device, device_path, pages != 0 ? O_RDONLY : O_WRONLY | O_CREAT, 0666) < 0) {
        fprintf(stderr, "failed to open %s.\n", device_path);
        free(buf);
        return -1;
    }
    if (page_device_seek(&device, start_page) < 0) {
        fprintf(stderr, "failed to lseek.\n");
        page_device_close(&device);
        free(buf);
        return -1;
    }
    result = pages != 0 ? dump(&device, buf, pages) : restore(&device, buf);
    page_device_close(&device);
    free(buf);
    return result;
}
