// Reading and writing the child's memory, and what /proc says of its threads.

#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator.h"

namespace emulator {

// Reads up to size bytes at addr of process tid, stopping at the first
// unreadable page.  Returns the bytes read.
std::vector<unsigned char> read_memory(pid_t tid, uint64_t addr, size_t size)
{
    std::vector<unsigned char> out(size);
    size_t done = 0;
    while (done < size) {
        struct iovec local = {out.data() + done, size - done};
        struct iovec remote = {reinterpret_cast<void *>(addr + done), size - done};
        ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (n <= 0) {
            // A range that crosses into an unmapped page fails as a whole:
            // retry up to the page boundary before giving up.
            uint64_t boundary = ((addr + done) | 4095) + 1;
            size_t part = size_t(boundary - (addr + done));
            if (part >= size - done)
                break;
            local.iov_len = remote.iov_len = part;
            n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
            if (n <= 0)
                break;
        }
        done += size_t(n);
    }
    out.resize(done);
    return out;
}

bool write_memory(pid_t tid, uint64_t addr, const std::vector<unsigned char> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        struct iovec local = {const_cast<unsigned char *>(bytes.data()) + done, bytes.size() - done};
        struct iovec remote = {reinterpret_cast<void *>(addr + done), bytes.size() - done};
        ssize_t n = process_vm_writev(tid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// A NUL-terminated string of at most PATH_MAX bytes, read one page-bounded
// piece at a time so that a string ending just before an unmapped page reads.
bool read_string(pid_t tid, uint64_t addr, std::string &out)
{
    out.clear();
    char piece[4096];
    while (out.size() < PATH_MAX) {
        size_t len = size_t(4096 - (addr % 4096));
        struct iovec local = {piece, len};
        struct iovec remote = {reinterpret_cast<void *>(addr), len};
        ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return false;
        const char *end = static_cast<const char *>(memchr(piece, 0, size_t(n)));
        if (end) {
            out.append(piece, size_t(end - piece));
            return true;
        }
        out.append(piece, size_t(n));
        addr += uint64_t(n);
    }
    return false;
}

bool read_link(const std::string &path, std::string &out)
{
    char buf[PATH_MAX + 1];
    ssize_t n = readlink(path.c_str(), buf, PATH_MAX);
    if (n <= 0)
        return false;
    out.assign(buf, size_t(n));
    return true;
}

// The thread group (process) of thread tid, or -1.
pid_t thread_group(pid_t tid)
{
    std::string path = "/proc/" + std::to_string(tid) + "/status";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return -1;
    char line[256];
    pid_t tgid = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Tgid:", 5) == 0) {
            tgid = pid_t(strtol(line + 5, nullptr, 10));
            break;
        }
    }
    fclose(f);
    return tgid;
}

// Lexical clean-up of an absolute path: repeated slashes, "." and "..".
std::string normal_path(const std::string &path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string &part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}
}  // namespace emulator
