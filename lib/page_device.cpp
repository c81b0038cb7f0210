#include "page_device.h"

#include "streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

static_assert(sizeof(off_t) >= 8, "byte offsets of start pages need a 64-bit off_t");

page_device::~page_device() { page_device_close(*this); }

// The kind of file behind fd, as its st_mode, or 0 when fstat fails.
//
// musl's fstat goes through statx and converts 64-bit times, more than a
// kilobyte of code for the one field needed here, so on the ARM target the
// kernel's own fstat64 is called.  Its struct stat64 holds st_mode at byte 16.
static unsigned file_mode(int fd)
{
#if defined(__arm__)
    struct {
        unsigned long long dev;
        unsigned pad, ino;
        unsigned mode;
        unsigned char rest[84];
    } st;
    static_assert(sizeof st == 104, "the ARM kernel's struct stat64");
    return syscall(SYS_fstat64, fd, &st) == 0 ? st.mode : 0;
#else
    struct stat st;
    return fstat(fd, &st) == 0 ? unsigned(st.st_mode) : 0;
#endif
}

int page_device_open(page_device &device, const char *path, int flags, mode_t mode)
{
    page_device_close(device);
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for
    // a peer, so that it can be refused; it is cleared again for the transfer
    // (the kernel's fcntl directly: the C library's carries every command).
    int fd = open(path, flags | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    const unsigned kind = file_mode(fd);
    if (!(S_ISCHR(kind) || S_ISREG(kind) || S_ISBLK(kind)) || syscall(SYS_fcntl, fd, F_SETFL, 0) != 0) {
        close(fd);
        return -1;
    }
    device.fd = fd;
    device.counts_bytes = !S_ISCHR(kind);
    return 0;
}

long page_device_read(const page_device &device, void *buf, int pages)
{
    if (!device.counts_bytes)
        return read(device.fd, buf, size_t(pages));  // the driver counts in pages
    if (pages < 0)
        return -1;
    auto *bytes = static_cast<unsigned char *>(buf);
    const long done = read_fully(device.fd, bytes, size_t(pages) * page_size);
    if (done < 0)
        return -1;
    // A file that ends inside a page delivers that page, zero-filled.
    const long whole = (done + page_size - 1) / page_size;
    memset(bytes + done, 0, size_t(whole * page_size - done));
    return whole;
}

long page_device_write(const page_device &device, const void *buf, int pages)
{
    if (!device.counts_bytes)
        return write(device.fd, buf, size_t(pages));  // the driver counts in pages
    if (pages < 0)
        return -1;
    const long done = write_fully(device.fd, buf, size_t(pages) * page_size);
    // Only pages stored whole count as written.
    return done < 0 ? -1 : done / page_size;
}

long page_device_seek(const page_device &device, int page)
{
    if (!device.counts_bytes)
        return long(lseek(device.fd, page, SEEK_SET));  // the driver's offsets are pages
    off_t at = lseek(device.fd, off_t(page) * page_size, SEEK_SET);
    return at < 0 ? -1 : long(at / page_size);
}

void page_device_close(page_device &device)
{
    if (device.fd >= 0)
        close(device.fd);
    device.fd = -1;
}

int page_device_finish(page_device &device)
{
    // The target's driver has no flush, and its close tells nothing.
    if (!device.counts_bytes) {
        page_device_close(device);
        return 0;
    }
    const bool synced = fsync(device.fd) == 0;
    const bool closed = close(device.fd) == 0;
    device.fd = -1;
    return synced && closed ? 0 : -1;
}
