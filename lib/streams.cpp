#include "streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

// Moves wanted bytes with read or write, completing short transfers.
template <typename Buffer, typename Transfer>
static long move_bytes(int fd, Buffer *bytes, size_t wanted, Transfer transfer)
{
    size_t done = 0;
    while (done < wanted) {
        ssize_t n = transfer(fd, bytes + done, wanted - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return long(done);
}

long read_fully(int fd, void *buf, size_t size)
{
    return move_bytes(fd, static_cast<unsigned char *>(buf), size, read);
}

long write_fully(int fd, const void *buf, size_t size)
{
    return move_bytes(fd, static_cast<const unsigned char *>(buf), size, write);
}

void guard_standard_streams()
{
    pollfd streams[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (poll(streams, 3, 0) < 0)
        return;
    // open takes the lowest free number, so taking them in order fills each
    // gap.  "/" is there in every root; read-only, it fails every read (it is
    // a directory) and every write.
    for (const pollfd &stream : streams)
        if ((stream.revents & POLLNVAL) && open("/", O_RDONLY) < 0)
            return;
}

void write_message(const char *first, const char *second, const char *third)
{
    iovec parts[] = {
        {const_cast<char *>(first), strlen(first)},
        {const_cast<char *>(second), strlen(second)},
        {const_cast<char *>(third), strlen(third)},
    };
    (void)!writev(STDERR_FILENO, parts, 3);
}
