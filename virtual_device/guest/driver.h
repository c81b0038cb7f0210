// The flash driver's files that the sweep reads and writes: its parameters
// (doc/page-device.md, "Power cut states") and its writers files.  Each
// call opens the file, moves its text and closes it, as a shell's read and
// echo would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace driver
{

// The parameters' folder and the writers files' folder.
struct Driver {
	const char *parameters;
	const char *proc;
};

// Writes text and a newline to a parameter; false when it refuses them.
bool put(const Driver &driver, const char *parameter, const char *text);

// A parameter's line, without its newline, into line (size bytes); false
// when it cannot be read.
bool get(const Driver &driver, const char *parameter, char *line, size_t size);

// A parameter read as a decimal number; false when it says none.
bool number(const Driver &driver, const char *parameter, uint32_t &value);

// A file of the driver's proc folder, whole, in mapped memory that grows
// to hold it.
struct Bytes {
	uint8_t *data;
	size_t size, capacity;
};

// Reads the file name of the proc folder into bytes; false when it cannot.
// With once, one read at its start, which the driver answers whole under
// one lock when bytes has room (the view).
bool read_proc(const Driver &driver, const char *name, Bytes &bytes,
	       bool once = false);

// The memory of bytes given back.
void release(Bytes &bytes);

// Appends the lines of the writers file name to the file at path, each
// after level and a space; false when either cannot be moved.
bool copy_writers(const Driver &driver, const char *name, const char *level,
		  const char *path);

} // namespace driver
