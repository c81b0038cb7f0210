// zq_flash - dump raw flash pages to standard output, or restore them from
// standard input.
//
//   zq_flash -r pages -f device [-s page] > file
//   zq_flash -w -f device [-s page] < file
//
// A dump reads the page count rounded up to whole chunks of 32 pages from the
// start page on (fewer where the device ends first).  A restore writes each
// read of standard input to the device as a run of whole pages, zeros after
// the input in a run's last page.  Numbers are decimal, 0x hexadecimal or
// 0 octal.  The mode is decided after all options: a dump when the page count
// is not 0, so -r and -w override each other and a restore is the default.
//
// Exit status: 0 after a finished transfer or -h, 255 on every failure.

#include "flash_page_device.h"
#include "gnu_getopt.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char usage_text[] =
    "Usage:\n"
    "zq_flash -r pages -f device [-s pages] > file \n"
    "zq_flash -w -f device [-s pages] < file\n";
static_assert(sizeof usage_text - 1 == 94);

void usage()
{
    (void)!write(STDERR_FILENO, usage_text, sizeof usage_text - 1);
}

// strtol in base 0, clamped to 32 bits as the 32-bit target's long is.
int parse_number(const char *text)
{
    long value = strtol(text, nullptr, 0);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int(value);
}

int dump(const page_device &device, unsigned char *buf, int pages)
{
    // Every read asks for a whole chunk, so the count is rounded up to chunks.
    const int64_t chunks = (int64_t(pages) + chunk_pages - 1) / chunk_pages;
    for (int64_t chunk = 0; chunk < chunks; chunk++) {
        memset(buf, 0, chunk_size);
        long got = page_device_read(device, buf, chunk_pages);
        if (got < 0 || got > chunk_pages) {
            fprintf(stderr, "failed to read.\n");
            return -1;
        }
        const size_t bytes = size_t(got) * page_size;
        if (write_fully(STDOUT_FILENO, buf, bytes) != long(bytes)) {
            fprintf(stderr, "failed to write output.\n");
            return -1;
        }
    }
    return 0;
}

int restore(const page_device &device, unsigned char *buf)
{
    // Each read of the input becomes its own run of whole pages; the zeros
    // after the input in a run's last page come from the fill before the read.
    for (;;) {
        memset(buf, 0, chunk_size);
        ssize_t got = read(STDIN_FILENO, buf, chunk_size);
        if (got == 0)
            return 0;
        if (got < 0) {
            fprintf(stderr, "failed to read input.\n");
            return -1;
        }
        const int run = int((got + page_size - 1) / page_size);
        if (page_device_write(device, buf, run) != run) {
            fprintf(stderr, "failed to write.\n");
            return -1;
        }
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    const char *device_path = nullptr;
    int pages = 0;
    int start_page = 0;

    option_parser parser;
    for (int c; (c = next_option(parser, argc, argv, "r:wf:o:s:h")) != -1;) {
        switch (c) {
        case 'r': pages = parse_number(parser.argument); break;
        case 'w': pages = 0; break;
        case 'f': device_path = parser.argument; break;
        case 's': start_page = parse_number(parser.argument); break;
        case 'h': usage(); return 0;
        default: break;  // -o is ignored; errors are reported by the parser
        }
    }
    if (device_path == nullptr) {
        usage();
        return -1;
    }
    if (pages < 0) {
        fprintf(stderr, "failed to dump a negative page count.\n");
        return -1;
    }
    const bool dumping = pages != 0;

    page_buffer buf = allocate_page_buffer(chunk_size);
    if (!buf) {
        fprintf(stderr, "failed to malloc.\n");
        return -1;
    }
    page_device device;
    if (page_device_open(device, device_path, dumping ? O_RDONLY : O_WRONLY | O_CREAT, 0666) < 0) {
        fprintf(stderr, "failed to open %s.\n", device_path);
        return -1;
    }
    if (page_device_seek(device, start_page) < 0) {
        fprintf(stderr, "failed to lseek.\n");
        return -1;
    }
    return dumping ? dump(device, buf.get(), pages) : restore(device, buf.get());
}
