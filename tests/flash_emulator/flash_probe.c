/* flash_probe: makes the descriptor calls named on its command line and
 * prints each result on standard output, one line per call.
 *
 *   open:PATH:MODE    MODE is ro, wo or rw, with +creat, +excl, +trunc,
 *                     +append or +cloexec added; "open PATH -> FD"
 *   read:N            read(fd, buf, N) into N pages of 0xee;
 *                     "read N -> R HEX" (HEX: the whole buffer)
 *   tread:N           the same read from a second thread
 *   write:N:B         write(fd, buf, N) of N pages, page i filled with
 *                     byte B+i (B in hex); "write N -> R"
 *   bread:N           read(fd, buf, N) bytes; "bread N -> R HEX" (HEX: the
 *                     bytes read)
 *   bwrite:N:B        write(fd, buf, N) of N bytes B, B+1, ... (B in hex);
 *                     "bwrite N -> R"
 *   fsync, fdatasync  "fsync -> R", "fdatasync -> R"
 *   seek:OFF[:WHENCE] lseek(fd, OFF, WHENCE); "seek OFF -> R"
 *   fd:N              use descriptor N from here on
 *   dup               use dup(fd) from here on; "dup -> FD"
 *   close             "close -> R"
 *   stat              fstat(fd): "stat chr", "stat reg" or "stat other"
 *   cat               read(fd, buf, 4096) bytes until 0; "cat HEX"
 *   err:TEXT          TEXT and a newline to standard error in one write
 *   errv:A:B          A and B to standard error in one writev
 *   exit:N            exit with status N
 *   signal:N          raise signal N
 *
 * The calls act on the descriptor of the last open.  A failed call prints
 * "-1 ERRNAME" as its result. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { page = 512 };

static int fd = -1;

static void print_result(long r, int err)
{
    if (r < 0) {
        const char *name = strerrorname_np(err);
        printf("-1 %s", name ? name : "?");
    } else {
        printf("%ld", r);
    }
}

static void print_hex(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        printf("%02x", p[i]);
}

static void end_line(void)
{
    putchar('\n');
    fflush(stdout);
}

static long number(const char *text)
{
    char *end;
    long v = strtol(text, &end, 0);
    if (*text == 0 || *end != 0) {
        fprintf(stderr, "flash_probe: bad number %s\n", text);
        exit(2);
    }
    return v;
}

struct page_read {
    long count;
    unsigned char *buf;
    long result;
    int err;
};

static void *do_read(void *arg)
{
    struct page_read *r = arg;
    memset(r->buf, 0xee, (size_t)r->count * page);
    r->result = (long)read(fd, r->buf, (size_t)r->count);
    r->err = errno;
    return NULL;
}

static void page_read(const char *count_text, int in_thread)
{
    struct page_read r;
    r.count = number(count_text);
    r.buf = malloc((size_t)r.count * page + 1);
    if (!r.buf)
        exit(2);
    if (in_thread) {
        pthread_t t;
        if (pthread_create(&t, NULL, do_read, &r) != 0 || pthread_join(t, NULL) != 0)
            exit(2);
    } else {
        do_read(&r);
    }
    printf("read %ld -> ", r.count);
    print_result(r.result, r.err);
    putchar(' ');
    print_hex(r.buf, (size_t)r.count * page);
    end_line();
    free(r.buf);
}

static void probe_open(char *arg)
{
    char *mode = strrchr(arg, ':');
    if (!mode) {
        fprintf(stderr, "flash_probe: open needs PATH:MODE\n");
        exit(2);
    }
    *mode++ = 0;
    int flags = 0;
    if (strncmp(mode, "ro", 2) == 0)
        flags = O_RDONLY;
    else if (strncmp(mode, "wo", 2) == 0)
        flags = O_WRONLY;
    else if (strncmp(mode, "rw", 2) == 0)
        flags = O_RDWR;
    else
        exit(2);
    if (strstr(mode, "+creat"))
        flags |= O_CREAT;
    if (strstr(mode, "+excl"))
        flags |= O_EXCL;
    if (strstr(mode, "+trunc"))
        flags |= O_TRUNC;
    if (strstr(mode, "+append"))
        flags |= O_APPEND;
    if (strstr(mode, "+cloexec"))
        flags |= O_CLOEXEC;
    fd = open(arg, flags, 0666);
    int err = errno;
    printf("open %s -> ", arg);
    print_result(fd, err);
    end_line();
}

/* "COUNT:FIRST": writes COUNT units of unit bytes, unit u filled with the
 * byte FIRST + u (hexadecimal), and prints the result. */
static void probe_write(const char *name, char *arg, long unit)
{
    char *fill = strchr(arg, ':');
    if (!fill)
        exit(2);
    *fill++ = 0;
    long count = number(arg);
    long first = strtol(fill, NULL, 16);
    unsigned char *buf = malloc((size_t)(count * unit) + 1);
    if (!buf)
        exit(2);
    for (long u = 0; u < count; ++u)
        memset(buf + u * unit, (int)((first + u) & 0xff), (size_t)unit);
    long r = (long)write(fd, buf, (size_t)count);
    int err = errno;
    printf("%s %ld -> ", name, count);
    print_result(r, err);
    end_line();
    free(buf);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        char *op = argv[i];
        if (strncmp(op, "open:", 5) == 0) {
            probe_open(op + 5);
        } else if (strncmp(op, "read:", 5) == 0) {
            page_read(op + 5, 0);
        } else if (strncmp(op, "tread:", 6) == 0) {
            page_read(op + 6, 1);
        } else if (strncmp(op, "write:", 6) == 0) {
            probe_write("write", op + 6, page);
        } else if (strncmp(op, "bread:", 6) == 0) {
            long count = number(op + 6);
            unsigned char *buf = malloc((size_t)count + 1);
            if (!buf)
                exit(2);
            long r = (long)read(fd, buf, (size_t)count);
            int err = errno;
            printf("bread %ld -> ", count);
            print_result(r, err);
            putchar(' ');
            if (r > 0)
                print_hex(buf, (size_t)r);
            end_line();
            free(buf);
        } else if (strncmp(op, "bwrite:", 7) == 0) {
            probe_write("bwrite", op + 7, 1);
        } else if (strcmp(op, "fsync") == 0 || strcmp(op, "fdatasync") == 0) {
            long r = op[1] == 's' ? fsync(fd) : fdatasync(fd);
            int err = errno;
            printf("%s -> ", op);
            print_result(r, err);
            end_line();
        } else if (strncmp(op, "seek:", 5) == 0) {
            char *whence_text = strchr(op + 5, ':');
            int whence = SEEK_SET;
            if (whence_text) {
                *whence_text++ = 0;
                whence = (int)number(whence_text);
            }
            long offset = number(op + 5);
            long r = (long)lseek(fd, offset, whence);
            int err = errno;
            printf("seek %ld -> ", offset);
            print_result(r, err);
            end_line();
        } else if (strncmp(op, "fd:", 3) == 0) {
            fd = (int)number(op + 3);
        } else if (strcmp(op, "dup") == 0) {
            fd = dup(fd);
            int err = errno;
            printf("dup -> ");
            print_result(fd, err);
            end_line();
        } else if (strcmp(op, "close") == 0) {
            long r = close(fd);
            int err = errno;
            printf("close -> ");
            print_result(r, err);
            end_line();
        } else if (strcmp(op, "stat") == 0) {
            struct stat st;
            if (fstat(fd, &st) != 0)
                printf("stat -1");
            else
                printf("stat %s", S_ISCHR(st.st_mode) ? "chr" : S_ISREG(st.st_mode) ? "reg" : "other");
            end_line();
        } else if (strcmp(op, "cat") == 0) {
            unsigned char buf[4096];
            long n;
            printf("cat ");
            while ((n = (long)read(fd, buf, sizeof buf)) > 0)
                print_hex(buf, (size_t)n);
            if (n < 0)
                printf(" -1");
            end_line();
        } else if (strncmp(op, "err:", 4) == 0) {
            size_t len = strlen(op + 4);
            char *line = malloc(len + 1);
            if (!line)
                exit(2);
            memcpy(line, op + 4, len);
            line[len] = '\n';
            if (write(2, line, len + 1) < 0)
                exit(2);
            free(line);
        } else if (strncmp(op, "errv:", 5) == 0) {
            char *second = strchr(op + 5, ':');
            if (!second)
                exit(2);
            *second++ = 0;
            struct iovec v[2] = {{op + 5, strlen(op + 5)}, {second, strlen(second)}};
            if (writev(2, v, 2) < 0)
                exit(2);
        } else if (strncmp(op, "exit:", 5) == 0) {
            exit((int)number(op + 5));
        } else if (strncmp(op, "signal:", 7) == 0) {
            signal((int)number(op + 7), SIG_DFL);
            raise((int)number(op + 7));
        } else {
            fprintf(stderr, "flash_probe: unknown call %s\n", op);
            return 2;
        }
    }
    return 0;
}
