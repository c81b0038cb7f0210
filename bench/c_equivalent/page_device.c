/* The flash page device layer of the two tools, in plain C: the same calls. */
#include "page_device.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Opens a device and reads, writes and seeks it in pages of 512 bytes. page_device_open records
   whether the descriptor counts in bytes, and the later calls either pass page counts straight to
   the system or scale them to bytes first. Closing sets fd to -1, so closing again does nothing. */
void page_device_close(struct page_device *device)
{
    if (device->fd >= 0)
        close(device->fd);
    device->fd = -1;
}

int page_device_open(struct page_device *device, const char *path, int flags, mode_t mode)
{
    struct stat st;
    int fd;

    page_device_close(device);
    fd = open(path, flags, mode);
    if (fd < 0)
        return -1;
    /* Other file types, such as directories and pipes, are refused, and the new descriptor is
       closed here because the device never gets to hold it. */
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        close(fd);
        return -1;
    }
    device->fd = fd;
    device->counts_bytes = !S_ISCHR(st.st_mode);
    return 0;
}

static long move_bytes(int fd, unsigned char *bytes, size_t wanted, int writing)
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

long page_device_read(const struct page_device *device, void *buf, int pages)
{
    long done, whole;

    if (!device->counts_bytes)
        return read(device->fd, buf, (size_t)pages);
    if (pages < 0)
        return -1;
    done = move_bytes(device->fd, buf, (size_t)pages * PAGE_SIZE, 0);
    if (done < 0)
        return -1;
    /* A count of 0 at end of file stays 0 pages, and 1 byte becomes a full page with 511 zeros. */
    whole = (done + PAGE_SIZE - 1) / PAGE_SIZE;
    memset((unsigned char *)buf + done, 0, (size_t)(whole * PAGE_SIZE - done));
    return whole;
}

long page_device_write(const struct page_device *device, const void *buf, int pages)
{
    long done;

    if (!device->counts_bytes)
        return write(device->fd, buf, (size_t)pages);
    if (pages < 0)
        return -1;
    done = move_bytes(device->fd, (unsigned char *)buf, (size_t)pages * PAGE_SIZE, 1);
    return done < 0 ? -1 : done / PAGE_SIZE;
}

long page_device_seek(const struct page_device *device, int page)
{
    off_t at;

    if (!device->counts_bytes)
        return (long)lseek(device->fd, page, SEEK_SET);
    /* Widened before multiplying: page 5000000 lies at byte 2560000000, beyond a 32-bit int. */
    at = lseek(device->fd, (off_t)page * PAGE_SIZE, SEEK_SET);
    return at < 0 ? -1 : (long)(at / PAGE_SIZE);
}

