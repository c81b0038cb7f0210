// Flash page device layer.
//
// The target's flash partition driver ("/dev/mtd%d") counts reads, writes,
// their results and seek offsets in 512-byte pages, not in bytes.  Both tools
// talk to the flash through this layer so that the same executable also works
// on partition images: the kind of file is looked at once, when it is opened.
//
//  - A character device is taken to be a flash page device.  Page counts go to
//    the system calls unchanged, as the driver expects.  Its unit is never
//    guessed: a page count read from a byte-counted device, or the reverse,
//    would corrupt data.
//  - A regular file or a block device (a partition image, a loop device)
//    counts in bytes.  The layer moves pages * 512 bytes, completes short
//    transfers and reports whole pages moved; only the end of the file
//    zero-fills a page, and a write is made durable before it counts.
//  - Anything else (a FIFO, a socket, a directory) is refused at open, without
//    waiting for a peer.
#pragma once

#include <sys/types.h>

#include <cstddef>

inline constexpr int page_size = 512;
inline constexpr int chunk_pages = 32;
inline constexpr int chunk_size = chunk_pages * page_size;
static_assert(chunk_size == 16384);

// An open device, owned by the scope that declares it: it is closed when that
// scope ends, unless page_device_close or page_device_finish closed it first.
struct page_device {
    int fd = -1;
    bool counts_bytes = false;

    page_device() = default;
    page_device(const page_device &) = delete;
    page_device &operator=(const page_device &) = delete;
    ~page_device();
};

// Opens path with open(2)'s flags and mode.  Returns 0, or -1 when the path
// cannot be opened or is not a character device, regular file or block device.
int page_device_open(page_device &device, const char *path, int flags, mode_t mode = 0);

// Move up to pages pages between buf (at least pages * 512 bytes) and the
// device position.  The result is the number of pages moved, or -1.
long page_device_read(const page_device &device, void *buf, int pages);
long page_device_write(const page_device &device, const void *buf, int pages);

// Sets the device position to page from the start.  Returns 0 or more, or -1.
long page_device_seek(const page_device &device, int page);

// Closes the device; the result of close is of no interest after a read.
void page_device_close(page_device &device);

// Closes a device that was written.  An image file or block device is flushed
// to its storage first, and a failure there or in close is a failed write:
// the data may never have arrived.  Returns 0, or -1.
int page_device_finish(page_device &device);
