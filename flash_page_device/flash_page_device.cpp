#include "flash_page_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

static_assert(sizeof(off_t) >= 8, "byte offsets of start pages need a 64-bit off_t");

page_device::~page_device() { page_device_close(*this); }

int page_device_open(page_device &device, const char *path, int flags, mode_t mode)
{
    page_device_close(device);
    int fd = open(path, flags, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        close(fd);
        return -1;
    }
    device.fd = fd;
    device.counts_bytes = !S_ISCHR(st.st_mode);
    return 0;
}

// Moves wanted bytes with read or write, completing short transfers.  Returns
// the bytes moved, which are fewer only at the end of the file or on an error
// after some were moved, or -1 when the first call fails.
template <typename Buffer, typename Transfer>
long move_bytes(int fd, Buffer *bytes, size_t wanted, Transfer transfer)
{
    size_t done = 0;
    while (done < wanted) {
        ssize_t n = transfer(fd, bytes + done, wanted - done);
        if (n < 0 && done == 0)
            return -1;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return long(done);
}

long page_device_read(const page_device &device, void *buf, int pages)
{
    if (!device.counts_bytes)
        return read(device.fd, buf, size_t(pages));  // the driver counts in pages
    if (pages < 0)
        return -1;
    auto *bytes = static_cast<unsigned char *>(buf);
    const long done = move_bytes(device.fd, bytes, size_t(pages) * page_size, read);
    if (done < 0)
        return -1;
    // A read that ends inside a page delivers that page, zero-filled.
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

long write_fully(int fd, const void *buf, size_t size)
{
    return move_bytes(fd, static_cast<const unsigned char *>(buf), size, write);
}

void page_device_close(page_device &device)
{
    if (device.fd >= 0)
        close(device.fd);
    device.fd = -1;
}
