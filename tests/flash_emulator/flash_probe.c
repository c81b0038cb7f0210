/* flash_probe: makes the descriptor calls named on its command line and
 * prints each result on standard output, one line per call.
 *
 *   flash_probe CALL...
 *   flash_probe --cases FILE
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
 *   faults:TEXT       sets the page devices' faults: TEXT and a newline in
 *                     one write to the driver's faults parameter, commas
 *                     between faults, nothing to clear them; "faults TEXT
 *                     -> R" (R: 0, or the failed open's or write's error)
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
 * "-1 ERRNAME" as its result.
 *
 * With --cases, FILE is a table of cases, each its calls and the lines they
 * should print:
 *
 *   # a comment
 *   case NAME
 *   > CALL CALL...     the calls, on one or more lines
 *   LINE               each line the calls should print, in order
 *
 * In a case an open or dup that succeeds prints "fd" for the descriptor, and
 * a page read prints each page of the buffer as the byte that fills it ("??"
 * for a page of mixed bytes): "read N -> R BB BB...".  The cases run in
 * order in this one process, on whatever the cases before them left on the
 * devices; after each case its descriptors are closed and, when it set
 * faults, the faults are cleared.  Each case prints "ok NAME", or "FAIL
 * NAME" and the lines wanted and printed; the exit status is 0 when every
 * case passed, 1 otherwise. */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { page = 512, most_case_fds = 16 };

static const char faults_path[] = "/sys/module/page_flash/parameters/faults";

static int fd = -1;
static int in_case; /* running a case of a --cases table */
/* What is printed: a line, written to standard output at its end in plain
 * write calls (whatever the C library's stdio would use), or a case's lines
 * until its end. */
static char *printed;
static size_t printed_len, printed_room;
static int case_fds[most_case_fds];
static int case_fd_count;
static int case_set_faults;

/* The names of the errors that the devices and the calls above return;
 * the C library of the target has no strerrorname_np. */
static const char *errno_name(int err)
{
    static const struct {
        int err;
        const char *name;
    } names[] = {
        {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EINTR, "EINTR"},         {EIO, "EIO"},         {ENXIO, "ENXIO"},
        {EBADF, "EBADF"},   {EAGAIN, "EAGAIN"}, {ENOMEM, "ENOMEM"},       {EACCES, "EACCES"},   {EFAULT, "EFAULT"},
        {EBUSY, "EBUSY"},   {EEXIST, "EEXIST"}, {ENODEV, "ENODEV"},       {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"},
        {EINVAL, "EINVAL"}, {ENOTTY, "ENOTTY"}, {ENOSPC, "ENOSPC"},       {ESPIPE, "ESPIPE"},   {EROFS, "EROFS"},
        {EPIPE, "EPIPE"},   {ENOSYS, "ENOSYS"}, {EOVERFLOW, "EOVERFLOW"},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (names[i].err == err)
            return names[i].name;
    return "?";
}

static void put_text(const char *bytes, size_t len)
{
    if (printed_len + len > printed_room) {
        printed_room = (printed_len + len) * 2;
        printed = realloc(printed, printed_room);
        if (!printed)
            exit(2);
    }
    memcpy(printed + printed_len, bytes, len);
    printed_len += len;
}

static void emit(const char *format, ...)
{
    char piece[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n < 0 || (size_t)n >= sizeof piece)
        exit(2);
    put_text(piece, (size_t)n);
}

/* Ends a line; out of a case it goes to standard output, the rest of a
 * short write written again, as stdio does. */
static void end_line(void)
{
    put_text("\n", 1);
    if (in_case)
        return;
    size_t done = 0;
    while (done < printed_len) {
        ssize_t n = write(1, printed + done, printed_len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    printed_len = 0;
}

static void print_result(long r, int err)
{
    if (r < 0)
        emit("-1 %s", errno_name(err));
    else
        emit("%ld", r);
}

/* A descriptor that a call made: its number, or "fd" in a case. */
static void print_descriptor(int result, int err)
{
    if (result >= 0 && in_case) {
        emit("fd");
        if (case_fd_count < most_case_fds)
            case_fds[case_fd_count++] = result;
    } else {
        print_result(result, err);
    }
}

static void print_hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        char two[2] = {digits[p[i] >> 4], digits[p[i] & 15]};
        put_text(two, 2);
    }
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
    emit("read %ld -> ", r.count);
    print_result(r.result, r.err);
    if (!in_case) {
        emit(" ");
        print_hex(r.buf, (size_t)r.count * page);
    }
    for (long p = 0; in_case && p < r.count; ++p) {
        const unsigned char *at = r.buf + p * page;
        if (memcmp(at, at + 1, page - 1) == 0)
            emit(" %02x", at[0]);
        else
            emit(" ??");
    }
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
    emit("open %s -> ", arg);
    print_descriptor(fd, err);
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
    emit("%s %ld -> ", name, count);
    print_result(r, err);
    end_line();
    free(buf);
}

/* Writes text and a newline to the faults parameter in one write: 0, or -1
 * with errno. */
static int set_faults(const char *text)
{
    size_t len = strlen(text);
    char *line = malloc(len + 2);
    if (!line)
        exit(2);
    memcpy(line, text, len);
    line[len] = '\n';
    int f = open(faults_path, O_WRONLY);
    int result = -1;
    if (f >= 0) {
        result = write(f, line, len + 1) == (ssize_t)(len + 1) ? 0 : -1;
        int err = errno;
        close(f);
        errno = err;
    }
    free(line);
    return result;
}

/* One call; 2 for a call it does not know. */
static int probe(char *op)
{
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
        emit("bread %ld -> ", count);
        print_result(r, err);
        emit(" ");
        if (r > 0)
            print_hex(buf, (size_t)r);
        end_line();
        free(buf);
    } else if (strncmp(op, "bwrite:", 7) == 0) {
        probe_write("bwrite", op + 7, 1);
    } else if (strcmp(op, "fsync") == 0 || strcmp(op, "fdatasync") == 0) {
        long r = op[1] == 's' ? fsync(fd) : fdatasync(fd);
        int err = errno;
        emit("%s -> ", op);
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
        emit("seek %ld -> ", offset);
        print_result(r, err);
        end_line();
    } else if (strncmp(op, "faults:", 7) == 0) {
        const char *text = op + 7;
        long r = set_faults(text);
        int err = errno;
        case_set_faults = 1;
        emit(*text ? "faults " : "faults");
        put_text(text, strlen(text));
        emit(" -> ");
        print_result(r, err);
        end_line();
    } else if (strncmp(op, "fd:", 3) == 0) {
        fd = (int)number(op + 3);
    } else if (strcmp(op, "dup") == 0) {
        fd = dup(fd);
        int err = errno;
        emit("dup -> ");
        print_descriptor(fd, err);
        end_line();
    } else if (strcmp(op, "close") == 0) {
        long r = close(fd);
        int err = errno;
        emit("close -> ");
        print_result(r, err);
        end_line();
    } else if (strcmp(op, "stat") == 0) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            emit("stat -1");
        else
            emit("stat %s", S_ISCHR(st.st_mode) ? "chr" : S_ISREG(st.st_mode) ? "reg" : "other");
        end_line();
    } else if (strcmp(op, "cat") == 0) {
        unsigned char buf[4096];
        long n;
        emit("cat ");
        while ((n = (long)read(fd, buf, sizeof buf)) > 0)
            print_hex(buf, (size_t)n);
        if (n < 0)
            emit(" -1");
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
    return 0;
}

/* ------------------------------------------------------------ the cases */

/* The next line of text from *at, NUL-terminated in place; NULL at the end. */
static char *next_line(char **at)
{
    char *line = *at;
    if (!*line)
        return NULL;
    char *end = strchr(line, '\n');
    if (end) {
        *end = 0;
        *at = end + 1;
    } else {
        *at = line + strlen(line);
    }
    return line;
}

/* Runs the calls of one case and compares what they printed with the lines
 * wanted.  Prints the case's report; returns whether it passed. */
static int run_case(const char *name, char **calls, int call_count, char **want, int want_count)
{
    in_case = 1;
    printed_len = 0;
    fd = -1;
    case_fd_count = 0;
    case_set_faults = 0;
    int known = 1;
    for (int i = 0; i < call_count && known; ++i)
        known = probe(calls[i]) == 0;
    for (int i = 0; i < case_fd_count; ++i)
        close(case_fds[i]);
    if (case_set_faults)
        set_faults("");
    put_text("", 1);
    char *got = malloc(printed_len);
    if (!got)
        exit(2);
    memcpy(got, printed, printed_len);
    printed_len = 0;
    in_case = 0;

    /* Line by line; the printed text ends each line with a newline. */
    int passed = known;
    const char *g = got;
    for (int i = 0; passed && i < want_count; ++i) {
        size_t len = strlen(want[i]);
        passed = strncmp(g, want[i], len) == 0 && g[len] == '\n';
        g += len + 1;
    }
    passed = passed && *g == 0;
    put_text(passed ? "ok " : "FAIL ", passed ? 3 : 5);
    put_text(name, strlen(name));
    end_line();
    for (int i = 0; !passed && i < want_count; ++i) {
        put_text("  want: ", 8);
        put_text(want[i], strlen(want[i]));
        end_line();
    }
    char *at = got;
    for (char *line = next_line(&at); !passed && line; line = next_line(&at)) {
        put_text("   got: ", 8);
        put_text(line, strlen(line));
        end_line();
    }
    free(got);
    return passed;
}

static int run_cases(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "flash_probe: cannot open %s\n", path);
        return 2;
    }
    size_t size = 0, room = 4096;
    char *table = malloc(room);
    size_t n;
    while (table && (n = fread(table + size, 1, room - size - 1, f)) > 0) {
        size += n;
        if (size + 1 == room)
            table = realloc(table, room *= 2);
    }
    fclose(f);
    if (!table)
        exit(2);
    table[size] = 0;

    /* The calls and the wanted lines point into the table. */
    enum { most = 64 };
    char *calls[most], *want[most];
    int call_count = 0, want_count = 0, failed = 0, cases = 0;
    const char *name = NULL;
    char *at = table;
    for (;;) {
        char *line = next_line(&at);
        if (!line || strncmp(line, "case ", 5) == 0) {
            if (name) {
                failed += !run_case(name, calls, call_count, want, want_count);
                cases++;
            }
            if (!line)
                break;
            name = line + 5;
            call_count = want_count = 0;
        } else if (line[0] == '#' || line[0] == 0) {
            continue;
        } else if (!name) {
            fprintf(stderr, "flash_probe: %s: a line before the first case: %s\n", path, line);
            return 2;
        } else if (line[0] == '>' && want_count) {
            fprintf(stderr, "flash_probe: %s: case %s: calls after its results\n", path, name);
            return 2;
        } else if (line[0] == '>') {
            for (char *call = strtok(line + 1, " "); call; call = strtok(NULL, " ")) {
                if (call_count == most) {
                    fprintf(stderr, "flash_probe: %s: case %s: more than %d calls\n", path, name, most);
                    return 2;
                }
                calls[call_count++] = call;
            }
        } else if (want_count == most) {
            fprintf(stderr, "flash_probe: %s: case %s: more than %d results\n", path, name, most);
            return 2;
        } else {
            want[want_count++] = line;
        }
    }
    if (cases == 0) {
        fprintf(stderr, "flash_probe: %s: no cases\n", path);
        return 2;
    }
    free(table);
    return failed ? 1 : 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--cases") == 0)
        return run_cases(argv[2]);
    for (int i = 1; i < argc; ++i)
        if (probe(argv[i]) != 0)
            return 2;
    return 0;
}
