// The tools' standard streams: whole transfers on a descriptor, the standard
// descriptors held open so that a device never takes one of their numbers,
// and messages that reach standard error in one write each.
#pragma once

#include <cstddef>

// Move all size bytes between fd and buf, completing short transfers.  The
// result is the bytes moved (fewer only at the end of the file for a read),
// or -1 on any failure.
long read_fully(int fd, void *buf, size_t size);
long write_fully(int fd, const void *buf, size_t size);

// Makes sure descriptors 0, 1 and 2 are open before anything else is opened,
// so that a device can never take one of their numbers.  A missing one is
// stood in for by a descriptor that fails every read and write, so a closed
// stream still behaves as closed.
void guard_standard_streams();

// Writes a message, the texts one after another, to standard error in one
// write.
void write_message(const char *first, const char *second = "", const char *third = "");
