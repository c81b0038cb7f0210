/* The flash page device layer and the option parser of the two tools, in
 * plain C, for the size comparison: the same calls, checks and messages. */
#ifndef C_EQUIVALENT_COMMON_H
#define C_EQUIVALENT_COMMON_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

/* Moves data to and from a device in 512-byte pages and walks command line options one at a time.
   page_device_open settles from the file type whether the descriptor counts in pages or in bytes,
   and the read, write and seek calls that follow branch on that and report pages either way.
   next_option keeps its place in the option_parser between calls, so a caller passes the same one
   until it returns -1. */
#define PAGE_SIZE 512
#define CHUNK_PAGES 32
#define CHUNK_SIZE (CHUNK_PAGES * PAGE_SIZE)

struct page_device {
    int fd;
    /* Zero for a character device, whose read, write and seek calls are given page numbers
       directly; 1 for a regular file or block device, where pages are multiplied by 512. */
    int counts_bytes;
};

static inline void page_device_close(struct page_device *device)
{
    if (device->fd >= 0)
        close(device->fd);
    device->fd = -1;
}

/* The device must come in with fd at -1 or an open descriptor, since whatever is open is closed
   first. On failure fd stays -1, so a later close does nothing. */
static inline int page_device_open(struct page_device *device, const char *path, int flags, mode_t mode)
{
    struct stat st;
    int fd;

    page_device_close(device);
    fd = open(path, flags, mode);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        close(fd);
        return -1;
    }
    device->fd = fd;
    device->counts_bytes = !S_ISCHR(st.st_mode);
    return 0;
}

/* Repeats short transfers until wanted bytes are moved. An error counts as -1 only when nothing
   has moved; after some progress it ends the loop as end of file does, and the count so far is
   returned. */
static inline long move_bytes(int fd, unsigned char *bytes, size_t wanted, int writing)
{
    size_t done = 0;
    while (done < wanted) {
        ssize_t n = writing ? write(fd, bytes + done, wanted - done) : read(fd, bytes + done, wanted - done);
        if (n < 0 && done == 0)
            return -1;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return (long)done;
}

static inline long page_device_read(const struct page_device *device, void *buf, int pages)
{
    long done, whole;

    if (!device->counts_bytes)
        return read(device->fd, buf, (size_t)pages);
    if (pages < 0)
        return -1;
    done = move_bytes(device->fd, buf, (size_t)pages * PAGE_SIZE, 0);
    if (done < 0)
        return -1;
    /* A partly read last page counts as whole: 700 bytes give (700 + 511) / 512 = 2 pages, and the
       324 bytes up to 1024 are zeroed so that no old buffer content shows. */
    whole = (done + PAGE_SIZE - 1) / PAGE_SIZE;
    memset((unsigned char *)buf + done, 0, (size_t)(whole * PAGE_SIZE - done));
    return whole;
}

static inline long page_device_write(const struct page_device *device, const void *buf, int pages)
{
    long done;

    if (!device->counts_bytes)
        return write(device->fd, buf, (size_t)pages);
    if (pages < 0)
        return -1;
    done = move_bytes(device->fd, (unsigned char *)buf, (size_t)pages * PAGE_SIZE, 1);
    /* Writing rounds down, so 700 bytes stored count as one page and the caller sees a short
       count. */
    return done < 0 ? -1 : done / PAGE_SIZE;
}

static inline long page_device_seek(const struct page_device *device, int page)
{
    off_t at;

    if (!device->counts_bytes)
        return lseek(device->fd, page, SEEK_SET);
    at = lseek(device->fd, (off_t)page * PAGE_SIZE, SEEK_SET);
    return at < 0 ? -1 : (long)(at / PAGE_SIZE);
}

struct option_parser {
    int index;
    /* Position of the next letter inside argv[index]; 0 means that a new word has to be found. */
    int letter;
    const char *argument;
    int posix;
    int started;
};

static inline void report(const char *program, const char *what, char letter)
{
    char quoted[4];
    struct iovec parts[3];

    quoted[0] = '\'';
    quoted[1] = letter;
    quoted[2] = '\'';
    quoted[3] = '\n';
    parts[0].iov_base = (char *)program;
    parts[0].iov_len = strlen(program);
    parts[1].iov_base = (char *)what;
    parts[1].iov_len = strlen(what);
    parts[2].iov_base = quoted;
    parts[2].iov_len = sizeof quoted;
    if (writev(STDERR_FILENO, parts, 3) < 0)
        return;
}

static inline int next_option(struct option_parser *parser, int argc, char *const argv[], const char *options)
{
    const char *word, *spec, *program, *rest;
    char letter;
    int word_ends;

    if (!parser->started) {
        parser->started = 1;
        parser->posix = getenv("POSIXLY_CORRECT") != NULL;
    }
    parser->argument = NULL;
    if (parser->letter == 0) {
        for (;;) {
            if (parser->index >= argc)
                return -1;
            word = argv[parser->index];
            if (strcmp(word, "--") == 0) {
                parser->index = argc;
                return -1;
            }
            if (word[0] == '-' && word[1] != '\0')
                break;
            if (parser->posix)
                return -1;
            parser->index++;
        }
        parser->letter = 1;
    }

    word = argv[parser->index];
    letter = word[parser->letter++];
    word_ends = word[parser->letter] == '\0';
    /* A colon is only the argument marker in options, so it must not match as a letter. */
    spec = letter == ':' ? NULL : strchr(options, letter);
    program = argc > 0 ? argv[0] : "";

    if (spec == NULL || spec[1] != ':') {
        if (word_ends) {
            parser->index++;
            parser->letter = 0;
        }
        if (spec == NULL) {
            report(program, ": invalid option -- ", letter);
            return '?';
        }
        return letter;
    }

    rest = word + parser->letter;
    parser->letter = 0;
    parser->index++;
    if (!word_ends) {
        parser->argument = rest;
    } else if (parser->index < argc) {
        parser->argument = argv[parser->index++];
    } else {
        report(program, ": option requires an argument -- ", letter);
        return '?';
    }
    return letter;
}

#endif
