// zq_flash - dump raw flash pages to standard output, or restore them from
// standard input.
//
//   zq_flash -r pages -f device [-s page] > file
//   zq_flash -w -f device [-s page] < file
//
// A dump reads the page count rounded up to whole chunks of 32 pages from the
// start page on (fewer where the device ends first).  A restore writes the
// input to the device from the start page as one unbroken run of whole pages,
// zeros after the input in its last page, however the input's reads come in.
// Numbers are decimal, 0x hexadecimal or 0 octal, and nothing else.  The mode
// is decided after all options: a dump when the page count is not 0, so -r
// and -w override each other and a restore is the default.
//
// -h, or the word --help, writes the usage text and ends the run at once.
//
// Exit status: 0 after a finished transfer or -h, 255 on every failure.

#include "options.h"
#include "page_device.h"
#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr char usage_text[] =
    "Usage:\n"
    "zq_flash -r pages -f device [-s pages] > file \n"
    "zq_flash -w -f device [-s pages] < file\n";
static_assert(sizeof usage_text - 1 == 94);

// The transfer buffer, one chunk, for the whole run.
unsigned char chunk[chunk_size];

void usage() { (void)!write(STDERR_FILENO, usage_text, sizeof usage_text - 1); }

int dump(const page_device &device, int pages)
{
    // Every read asks for a whole chunk, so the count is rounded up to chunks.
    const int64_t chunks = (int64_t(pages) + chunk_pages - 1) / chunk_pages;
    for (int64_t i = 0; i < chunks; i++) {
        memset(chunk, 0, chunk_size);
        long got = page_device_read(device, chunk, chunk_pages);
        if (got < 0 || got > chunk_pages) {
            write_message("failed to read.\n");
            return -1;
        }
        const size_t bytes = size_t(got) * page_size;
        if (write_fully(STDOUT_FILENO, chunk, bytes) != long(bytes)) {
            write_message("failed to write output.\n");
            return -1;
        }
        // An image ends where its file ends; a page device may still deliver
        // after a short read, so its loop runs to the count.
        if (device.counts_bytes && got < chunk_pages)
            break;
    }
    return 0;
}

int restore(page_device &device)
{
    // Each chunk is filled from as many reads as it takes, so a pipe's short
    // reads do not break the run; only the input's last page gets zeros.
    for (;;) {
        memset(chunk, 0, chunk_size);
        const long got = read_fully(STDIN_FILENO, chunk, chunk_size);
        if (got < 0) {
            write_message("failed to read input.\n");
            return -1;
        }
        const int run = int((got + page_size - 1) / page_size);
        if (run > 0 && page_device_write(device, chunk, run) != run) {
            write_message("failed to write.\n");
            return -1;
        }
        if (got < chunk_size)
            break;
    }
    if (page_device_finish(device) != 0) {
        write_message("failed to write.\n");
        return -1;
    }
    return 0;
}

// Reads an option's number; a text that is not one ends the run.
bool take_number(const char *text, int &value)
{
    if (parse_number(text, value) == 0)
        return true;
    write_message("failed to parse number '", text, "'.\n");
    return false;
}

}  // namespace

int main(int argc, char *argv[])
{
    guard_standard_streams();

    const char *device_path = nullptr;
    int pages = 0;
    int start_page = 0;

    option_parser parser;
    parser.help_word = true;
    for (int c; (c = next_option(parser, argc, argv, "r:wf:o:s:h")) != -1;) {
        switch (c) {
        case 'r':
            if (!take_number(parser.argument, pages))
                return -1;
            break;
        case 's':
            if (!take_number(parser.argument, start_page))
                return -1;
            break;
        case 'w': pages = 0; break;
        case 'f': device_path = parser.argument; break;
        case 'h': usage(); return 0;
        default: break;  // -o is ignored; errors are reported by the parser
        }
    }
    if (device_path == nullptr) {
        usage();
        return -1;
    }
    if (pages < 0) {
        write_message("failed to dump a negative page count.\n");
        return -1;
    }
    const bool dumping = pages != 0;

    page_device device;
    if (page_device_open(device, device_path, dumping ? O_RDONLY : O_WRONLY | O_CREAT, 0666) < 0) {
        write_message("failed to open ", device_path, ".\n");
        return -1;
    }
    if (page_device_seek(device, start_page) < 0) {
        write_message("failed to lseek.\n");
        return -1;
    }
    return dumping ? dump(device, pages) : restore(device);
}
