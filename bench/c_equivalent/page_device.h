/* The flash page device layer of the two tools, in plain C. */
#ifndef PAGE_DEVICE_H
#define PAGE_DEVICE_H

#include <sys/types.h>

#define PAGE_SIZE 512
#define CHUNK_PAGES 32
#define CHUNK_SIZE (CHUNK_PAGES * PAGE_SIZE)

struct page_device {
    int fd;
    int counts_bytes;
};

int page_device_open(struct page_device *device, const char *path, int flags, mode_t mode);
long page_device_read(const struct page_device *device, void *buf, int pages);
long page_device_write(const struct page_device *device, const void *buf, int pages);
long page_device_seek(const struct page_device *device, int page);
void page_device_close(struct page_device *device);

#endif
