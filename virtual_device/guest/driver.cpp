// The flash driver's files (driver.h).

#include "driver.h"

#include "streams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace driver
{
namespace
{

constexpr size_t path_size = 256;

bool path_of(std::array<char, path_size> &path, const char *dir,
	     const char *name)
{
	// The 2 leaves room for the slash and the terminating NUL, so directory and name may have 254
	// characters together; a longer path is refused, not cut.
	if (strlen(dir) + strlen(name) + 2 > path.size())
		return false;
	strcpy(stpcpy(stpcpy(path.data(), dir), "/"), name);
	return true;
}

} // namespace

bool put(const Driver &driver, const char *parameter, const char *text)
{
	std::array<char, path_size> path{};
	std::array<char, 128> line{};
	size_t length = strlen(text);
	// The newline takes a byte of the buffer, so the text may have at most 127 characters.
	if (!path_of(path, driver.parameters, parameter) ||
	    length + 1 > line.size())
		return false;
	memcpy(line.data(), text, length);
	line[length++] = '\n';
	int fd = open(path.data(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool done = write_fully(fd, line.data(), length) == long(length);
	// The close comes first in the test so that the descriptor is closed even after a short write.
	return close(fd) == 0 && done;
}

bool get(const Driver &driver, const char *parameter, char *line, size_t size)
{
	std::array<char, path_size> path{};
	if (!path_of(path, driver.parameters, parameter))
		return false;
	int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	// One byte is kept back for the NUL stored below, so size must be at least 1.
	long n = read_fully(fd, line, size - 1);
	close(fd);
	if (n < 0)
		return false;
	line[n] = '\0';
	char *end = strchr(line, '\n');
	if (end != nullptr)
		*end = '\0';
	return true;
}

// Takes plain decimal digits only: an empty line, a sign or a space fails, and value is then left
// as it was.
bool number(const Driver &driver, const char *parameter, uint32_t &value)
{
	std::array<char, 32> line{};
	if (!get(driver, parameter, line.data(), line.size()) ||
	    line[0] == '\0')
		return false;
	uint64_t n = 0;
	for (const char *c = line.data(); *c != '\0'; ++c) {
		// Stopping above 429496729 keeps the 64-bit sum from wrapping however many digits follow.
		// 4294967296 still gets through here, as its first nine digits give 429496729, and is
		// refused after the loop.
		if (*c < '0' || *c > '9' || n > UINT32_MAX / 10)
			return false;
		n = n * 10 + uint64_t(*c - '0');
	}
	if (n > UINT32_MAX)
		return false;
	value = uint32_t(n);
	return true;
}

// Reads into the caller's buffer, which is kept and reused from call to call and grows as needed;
// with once set, a single successful read ends it.
bool read_proc(const Driver &driver, const char *name, Bytes &bytes, bool once)
{
	std::array<char, path_size> path{};
	if (!path_of(path, driver.proc, name))
		return false;
	int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bytes.size = 0;
	bool done = true;
	for (;;) {
		// A full buffer must grow before the next read: a read of zero bytes would return 0 and
		// pass for the end of the file.
		if (bytes.size == bytes.capacity) {
			size_t more = bytes.capacity != 0 ? 2 * bytes.capacity :
							    size_t(1) << 16;
			void *at = mmap(nullptr, more, PROT_READ | PROT_WRITE,
					MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (at == MAP_FAILED) {
				// The old mapping stays in bytes, so release can still unmap it.
				done = false;
				break;
			}
			if (bytes.capacity != 0) {
				memcpy(at, bytes.data, bytes.size);
				munmap(bytes.data, bytes.capacity);
			}
			bytes.data = static_cast<uint8_t *>(at);
			bytes.capacity = more;
		}
		ssize_t n = read(fd, bytes.data + bytes.size,
				 bytes.capacity - bytes.size);
		if (n <= 0) {
			done = n == 0;
			break;
		}
		bytes.size += size_t(n);
		if (once)
			break;
	}
	close(fd);
	return done;
}

void release(Bytes &bytes)
{
	if (bytes.capacity != 0)
		munmap(bytes.data, bytes.capacity);
	bytes = Bytes{};
}

// Appends the file to path with the level and a space before each line: for level "2", "a\nb\n"
// becomes "2 a\n2 b\n".
bool copy_writers(const Driver &driver, const char *name, const char *level,
		  const char *path)
{
	std::array<char, path_size> from{};
	if (!path_of(from, driver.proc, name))
		return false;
	int in = open(from.data(), O_RDONLY | O_CLOEXEC);
	if (in < 0)
		return false;
	int out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (out < 0) {
		close(in);
		return false;
	}
	std::array<char, 8192> bytes{};
	std::array<char, 2 * 8192 + 64> lines{};
	size_t level_length = strlen(level);
	// Kept across reads, so a line split between two of them gets its prefix once.
	bool line_start = true, done = true;
	for (;;) {
		ssize_t n = read(in, bytes.data(), bytes.size());
		if (n <= 0) {
			done = n == 0;
			break;
		}
		size_t held = 0;
		for (ssize_t i = 0; i < n; ++i) {
			if (line_start) {
				memcpy(lines.data() + held, level,
				       level_length);
				held += level_length;
				lines[held++] = ' ';
			}
			lines[held++] = bytes[size_t(i)];
			line_start = bytes[size_t(i)] == '\n';
			// The next byte may need the level, a space and itself, so the buffer is flushed once
			// fewer than level_length + 2 bytes remain.
			if (held + level_length + 2 > lines.size()) {
				if (write_fully(out, lines.data(), held) < 0)
					done = false;
				held = 0;
			}
		}
		if (write_fully(out, lines.data(), held) < 0)
			done = false;
	}
	close(in);
	return close(out) == 0 && done;
}

} // namespace driver
