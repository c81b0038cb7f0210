// flash_emulator: runs a program against emulated flash page devices.
//
//   flash_emulator [--mtd FILE] [--mtd-fail] [--device N=IMAGE]...
//                  [--file PATH|stdin|stdout] [--fault FAULT]... [--log FILE]
//                  -- PROGRAM [ARGS...]
//
// Faults count the calls of their kind from 1:
//   read:K=N, write:K=N    the Kth read or write of a device returns N pages
//   read:K=fail, write:K=fail
//                          ... or fails with EIO
//   open-ro:K=fail, open-wo:K=fail, open-rw:K=fail
//                          the Kth open of a device for that access fails
//                          with EACCES
//   seek:K=fail            the Kth seek of a device fails with EINVAL
//   mtd=fail               /proc/mtd is missing, as with --mtd-fail
//   file-read:K=N, file-write:K=N
//                          the Kth read or write of the --file file moves at
//                          most N bytes
//   file-read:K=fail, file-write:K=fail, fsync:K=fail
//                          that file's Kth read, write, or fsync or fdatasync
//                          (counted together) fails with EIO
//
// The child installs a seccomp filter that hands the descriptor calls of
// interest to this process (the supervisor) through a user-notification
// listener.  Opens of "/proc/mtd" and "/dev/mtdN" are answered by installing a
// descriptor in the child (SECCOMP_IOCTL_NOTIF_ADDFD): a read-only open of the
// partition table file, or an open of /dev/null so that fstat sees a character
// device.  Reads, writes and seeks on the device descriptors are answered here,
// in 512-byte pages, against the image files, and fsync and fdatasync fail
// with EINVAL as the driver's do; every other call goes on in the kernel
// unchanged (SECCOMP_USER_NOTIF_FLAG_CONTINUE).
//
// A call's descriptor is taken for a device when kcmp finds that it names the
// very description we installed, whatever its number and in whichever thread
// or process; without kcmp, by the number that the open returned in that
// thread group.
//
// The file faults act on the one file that --file names: any descriptor that
// /proc/TID/fd/N shows to be that file (same device and inode as the path had
// at start-up), or descriptor 0 or 1 for "stdin" and "stdout".  Only when such
// faults are given are the calls looked at.  A short read or write is made
// here on the child's own open file description (pidfd_getfd), so that its
// position moves exactly as the kernel would move it; the calls without a
// fault go on in the kernel.
//
// The supervisor only sees host x86-64 system calls, which is also what
// qemu-arm makes on behalf of an ARM guest: it passes guest counts and offsets
// through unchanged, and a guest _llseek arrives as a host lseek.

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int64_t page_bytes = 512;
constexpr int exit_own_error = 125;

pid_t child_pid = -1;  // in the supervisor, once the child is forked

// A failure of the emulator itself.  The child cannot go on without its
// supervisor, so it goes too.
[[noreturn]] void fail(const std::string &message)
{
    std::string line = "flash_emulator: " + message + "\n";
    ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
    if (child_pid > 0) {
        kill(child_pid, SIGKILL);
        waitpid(child_pid, nullptr, 0);
    }
    _exit(exit_own_error);
}

std::string errno_text(int err) { return std::strerror(err); }

std::string errno_name(int err)
{
    const char *name = strerrorname_np(err);
    return name ? name : std::to_string(err);
}

// ---------------------------------------------------------------- settings

struct device {
    int number = 0;
    std::string image;
    int fd = -1;
    int64_t pages = 0;
};

// A fault value: -1 for "fail", otherwise the page count to return.
using fault_table = std::map<int64_t, int64_t>;

struct settings {
    std::string mtd_file;
    bool mtd_fail = false;
    std::vector<device> devices;
    fault_table read_faults, write_faults;
    std::set<int64_t> open_faults[3];  // by access mode: O_RDONLY, O_WRONLY, O_RDWR
    std::set<int64_t> seek_faults;
    // The file of the file faults, which count bytes, and how to know it: by
    // descriptor number (stdin, stdout), or by device and inode.
    std::string file;
    fault_table file_read_faults, file_write_faults;
    std::set<int64_t> fsync_faults;
    int file_fd = -1;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    std::string log_file;
    std::vector<char *> program;
};

bool parse_number(std::string_view text, int64_t &value)
{
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

void parse_fault(settings &s, std::string_view text)
{
    const std::string bad = "bad fault '" + std::string(text) + "'";
    if (text == "mtd=fail") {
        s.mtd_fail = true;
        return;
    }
    size_t colon = text.find(':');
    size_t equals = text.find('=');
    if (colon == std::string_view::npos || equals == std::string_view::npos || equals < colon)
        fail(bad);
    std::string_view kind = text.substr(0, colon);
    std::string_view call = text.substr(colon + 1, equals - colon - 1);
    std::string_view value = text.substr(equals + 1);
    int64_t k = 0;
    if (!parse_number(call, k) || k < 1)
        fail(bad);
    int64_t pages = -1;
    if (value != "fail" && !parse_number(value, pages))
        fail(bad);
    auto once = [&](bool inserted) {
        if (!inserted)
            fail("fault '" + std::string(text) + "' repeats a call that already has a fault");
    };
    if (kind == "read")
        once(s.read_faults.emplace(k, pages).second);
    else if (kind == "write")
        once(s.write_faults.emplace(k, pages).second);
    else if (kind == "file-read")
        once(s.file_read_faults.emplace(k, pages).second);
    else if (kind == "file-write")
        once(s.file_write_faults.emplace(k, pages).second);
    else if (pages != -1)
        fail(bad);
    else if (kind == "open-ro")
        once(s.open_faults[O_RDONLY].insert(k).second);
    else if (kind == "open-wo")
        once(s.open_faults[O_WRONLY].insert(k).second);
    else if (kind == "open-rw")
        once(s.open_faults[O_RDWR].insert(k).second);
    else if (kind == "seek")
        once(s.seek_faults.insert(k).second);
    else if (kind == "fsync")
        once(s.fsync_faults.insert(k).second);
    else
        fail(bad);
}

const char usage[] =
    "usage: flash_emulator [--mtd FILE] [--mtd-fail] [--device N=IMAGE]... "
    "[--file PATH|stdin|stdout] [--fault FAULT]... [--log FILE] -- PROGRAM [ARGS...]";

bool file_faults(const settings &s)
{
    return !s.file_read_faults.empty() || !s.file_write_faults.empty() || !s.fsync_faults.empty();
}

settings parse_arguments(int argc, char **argv)
{
    settings s;
    int i = 1;
    auto value_of = [&](const char *option) -> std::string {
        if (i + 1 >= argc)
            fail(std::string("option ") + option + " needs a value\n" + usage);
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--mtd") {
            s.mtd_file = value_of("--mtd");
        } else if (arg == "--mtd-fail") {
            s.mtd_fail = true;
        } else if (arg == "--device") {
            std::string text = value_of("--device");
            size_t equals = text.find('=');
            int64_t number = 0;
            if (equals == std::string::npos || equals + 1 == text.size() ||
                !parse_number(std::string_view(text).substr(0, equals), number) || number > INT_MAX)
                fail("bad device '" + text + "' (want N=IMAGE)");
            device d;
            d.number = int(number);
            d.image = text.substr(equals + 1);
            for (const device &other : s.devices)
                if (other.number == d.number)
                    fail("device " + std::to_string(d.number) + " given twice");
            s.devices.push_back(d);
        } else if (arg == "--file") {
            s.file = value_of("--file");
            if (s.file.empty())
                fail("option --file needs a file");
        } else if (arg == "--fault") {
            parse_fault(s, value_of("--fault"));
        } else if (arg == "--log") {
            s.log_file = value_of("--log");
        } else {
            fail("unknown argument '" + std::string(arg) + "'\n" + usage);
        }
    }
    if (file_faults(s) && s.file.empty())
        fail("file faults need --file");
    if (i >= argc)
        fail(std::string("no program to run\n") + usage);
    for (; i < argc; ++i)
        s.program.push_back(argv[i]);
    s.program.push_back(nullptr);
    return s;
}

void open_images(settings &s)
{
    if (!s.mtd_file.empty()) {
        int fd = open(s.mtd_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("cannot open " + s.mtd_file + ": " + errno_text(errno));
        close(fd);
    }
    for (device &d : s.devices) {
        d.fd = open(d.image.c_str(), O_RDWR | O_CLOEXEC);
        if (d.fd < 0)
            fail("cannot open " + d.image + ": " + errno_text(errno));
        struct stat st;
        if (fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode))
            fail(d.image + " is not a regular file");
        if (st.st_size % page_bytes != 0)
            fail(d.image + " is not a whole number of 512-byte pages");
        d.pages = st.st_size / page_bytes;
    }
    if (s.file == "stdin" || s.file == "stdout") {
        s.file_fd = s.file == "stdin" ? 0 : 1;
    } else if (!s.file.empty()) {
        struct stat st;
        if (stat(s.file.c_str(), &st) != 0)
            fail("cannot stat " + s.file + ": " + errno_text(errno));
        s.file_dev = st.st_dev;
        s.file_ino = st.st_ino;
    }
}

// ---------------------------------------------------------------- log

int log_fd = -1;

void log_line(std::string line)
{
    if (log_fd < 0)
        return;
    line += '\n';
    const char *at = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(log_fd, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write the log: " + errno_text(n < 0 ? errno : EIO));
        at += n;
        left -= size_t(n);
    }
}

std::string result_text(int64_t result, int err)
{
    return err ? "-1 " + errno_name(err) : std::to_string(result);
}

std::string flags_text(int flags)
{
    std::string text;
    switch (flags & O_ACCMODE) {
    case O_RDONLY: text = "O_RDONLY"; break;
    case O_WRONLY: text = "O_WRONLY"; break;
    case O_RDWR: text = "O_RDWR"; break;
    default: text = "O_ACCMODE"; break;
    }
    if (flags & O_CREAT)
        text += "|O_CREAT";
    if (flags & O_TRUNC)
        text += "|O_TRUNC";
    if (flags & O_APPEND)
        text += "|O_APPEND";
    if (flags & O_EXCL)
        text += "|O_EXCL";
    return text;
}

std::string hex(const std::vector<unsigned char> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// ---------------------------------------------------------------- the child's memory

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

// ---------------------------------------------------------------- emulation

// One open of a device: the open file description that we installed in the
// child.  Like the kernel's, it is shared by the descriptors that dup or fork
// make of it, and so is its position.
struct description {
    size_t device;     // index into settings::devices
    int access;        // O_RDONLY, O_WRONLY or O_RDWR
    int64_t position;  // in pages
    int null_fd;       // our own reference to the description
    // (thread group, descriptor) of the open that made it: without kcmp the
    // only way to know it again.
    pid_t tgid;
    int fd;
};

struct reply {
    enum { go_on, answer, done } kind = go_on;
    int64_t value = 0;
    int error = 0;  // positive errno
};

reply go_on() { return {}; }
reply answered(int64_t value) { return {reply::answer, value, 0}; }
reply failed(int err) { return {reply::answer, 0, err}; }
reply already_done() { return {reply::done, 0, 0}; }

class supervisor {
public:
    supervisor(settings &s, int listener) : s_(s), listener_(listener), watch_file_(file_faults(s)) {}
    reply handle(const struct seccomp_notif &req);

private:
    bool still_valid(uint64_t id) { return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0; }
    reply handle_open(const struct seccomp_notif &req, int dirfd, uint64_t path_addr, int flags);
    int same_file(pid_t tid, int fd, const description &d);
    description *find(pid_t tid, int fd);
    void close_descriptor(pid_t tid, int fd, description *d);
    void drop(description *d);
    reply install(const struct seccomp_notif &req, int fd, int flags);
    reply device_read(const struct seccomp_notif &req, int fd, description &d);
    reply device_write(const struct seccomp_notif &req, int fd, description &d);
    reply device_seek(const struct seccomp_notif &req, int fd, description &d);
    reply device_sync(const struct seccomp_notif &req, int fd, const description &d);
    void log_stderr(const struct seccomp_notif &req, bool vector);
    bool watched(pid_t tid, int fd) const;
    reply file_transfer(const struct seccomp_notif &req, int fd);
    reply file_sync(const struct seccomp_notif &req, int fd);

    settings &s_;
    int listener_;
    std::list<description> descriptions_;
    int64_t reads_ = 0, writes_ = 0, seeks_ = 0;
    int64_t opens_by_access_[3] = {0, 0, 0};
    bool kcmp_works_ = true;
    bool watch_file_;
    int64_t file_reads_ = 0, file_writes_ = 0, file_syncs_ = 0;
};

int descriptor_arg(uint64_t arg) { return int(uint32_t(arg)); }

// Whether descriptor fd of thread tid is the description d: 1 yes, 0 no,
// -1 when kcmp cannot tell (then it is not asked again).
int supervisor::same_file(pid_t tid, int fd, const description &d)
{
    long order = syscall(SYS_kcmp, tid, getpid(), KCMP_FILE, fd, d.null_fd);
    if (order == 0)
        return 1;
    if (order > 0 || errno == EBADF)
        return 0;
    kcmp_works_ = false;
    return -1;
}

// The device description that descriptor fd of thread tid names, if any.
description *supervisor::find(pid_t tid, int fd)
{
    if (descriptions_.empty())
        return nullptr;
    if (kcmp_works_) {
        // Comparing the descriptions themselves also finds a device's
        // descriptor under another number (dup, fork) and does not mistake
        // a number that now names something else (close-on-exec, dup2 over
        // it, close_range) for the device.
        for (description &d : descriptions_) {
            int same = same_file(tid, fd, d);
            if (same == 1)
                return &d;
            if (same < 0)
                break;
        }
        if (kcmp_works_)
            return nullptr;
    }
    // Descriptors are per process, shared by its threads (as qemu's are).
    pid_t tgid = thread_group(tid);
    for (description &d : descriptions_)
        if (d.tgid == tgid && d.fd == fd)
            return &d;
    return nullptr;
}

// Descriptor fd of thread tid no longer names d.  The description ends with
// the process's last descriptor of it (other processes that share it through
// a fork are not looked at).
void supervisor::close_descriptor(pid_t tid, int fd, description *d)
{
    if (kcmp_works_) {
        std::string dir = "/proc/" + std::to_string(tid) + "/fd";
        if (DIR *fds = opendir(dir.c_str())) {
            bool kept = false;
            while (struct dirent *e = readdir(fds)) {
                int other = atoi(e->d_name);
                if (e->d_name[0] != '.' && other != fd && same_file(tid, other, *d) == 1) {
                    kept = true;
                    d->tgid = thread_group(tid);
                    d->fd = other;
                    break;
                }
            }
            closedir(fds);
            if (kept)
                return;
        }
    }
    drop(d);
}

void supervisor::drop(description *d)
{
    close(d->null_fd);
    descriptions_.remove_if([d](const description &x) { return &x == d; });
}

reply supervisor::handle(const struct seccomp_notif &req)
{
    const auto &a = req.data.args;
    const int nr = req.data.nr;
    switch (nr) {
    case SYS_open:
        return handle_open(req, AT_FDCWD, a[0], int(a[1]));
    case SYS_openat:
        return handle_open(req, descriptor_arg(a[0]), a[1], int(a[2]));
    case SYS_openat2: {
        struct open_how how;
        if (a[3] < sizeof how)
            return go_on();
        std::vector<unsigned char> bytes = read_memory(pid_t(req.pid), a[2], sizeof how);
        if (bytes.size() != sizeof how)
            return go_on();
        memcpy(&how, bytes.data(), sizeof how);
        return handle_open(req, descriptor_arg(a[0]), a[1], int(how.flags));
    }
    case SYS_read:
    case SYS_write:
    case SYS_lseek:
    case SYS_close: {
        int fd = descriptor_arg(a[0]);
        description *d = find(pid_t(req.pid), fd);
        if (!d) {
            if (nr == SYS_write && fd == 2)
                log_stderr(req, false);
            if (watch_file_ && (nr == SYS_read || nr == SYS_write) && watched(pid_t(req.pid), fd))
                return file_transfer(req, fd);
            return go_on();
        }
        if (!still_valid(req.id))
            return already_done();
        if (nr == SYS_read)
            return device_read(req, fd, *d);
        if (nr == SYS_write)
            return device_write(req, fd, *d);
        if (nr == SYS_lseek)
            return device_seek(req, fd, *d);
        log_line("close " + std::to_string(fd));
        close_descriptor(pid_t(req.pid), fd, d);
        return go_on();
    }
    case SYS_writev:
    case SYS_readv:
    case SYS_pread64:
    case SYS_pwrite64:
    case SYS_preadv:
    case SYS_pwritev:
    case SYS_preadv2:
    case SYS_pwritev2: {
        // A page device answers only plain read, write and lseek here.
        int fd = descriptor_arg(a[0]);
        if (find(pid_t(req.pid), fd)) {
            const char *name = nr == SYS_writev ? "writev" : nr == SYS_readv ? "readv"
                             : nr == SYS_pread64 ? "pread64" : nr == SYS_pwrite64 ? "pwrite64"
                             : nr == SYS_preadv ? "preadv" : nr == SYS_pwritev ? "pwritev"
                             : nr == SYS_preadv2 ? "preadv2" : "pwritev2";
            log_line(std::string("unsupported ") + name + " " + std::to_string(fd) + " -> -1 EINVAL");
            return failed(EINVAL);
        }
        if (nr == SYS_writev && fd == 2)
            log_stderr(req, true);
        return go_on();
    }
    case SYS_fsync:
    case SYS_fdatasync: {
        int fd = descriptor_arg(a[0]);
        if (const description *d = find(pid_t(req.pid), fd)) {
            if (!still_valid(req.id))
                return already_done();
            return device_sync(req, fd, *d);
        }
        if (watch_file_ && watched(pid_t(req.pid), fd))
            return file_sync(req, fd);
        return go_on();
    }
    default:
        return go_on();
    }
}

reply supervisor::handle_open(const struct seccomp_notif &req, int dirfd, uint64_t path_addr, int flags)
{
    std::string path;
    if (!read_string(pid_t(req.pid), path_addr, path) || path.empty())
        return go_on();  // the kernel reports the bad address or length itself
    std::string full = path;
    if (path[0] != '/') {
        std::string base;
        std::string link = "/proc/" + std::to_string(pid_t(req.pid)) +
                           (dirfd == AT_FDCWD ? std::string("/cwd") : "/fd/" + std::to_string(dirfd));
        if (!read_link(link, base) || base.empty() || base[0] != '/')
            return go_on();
        full = base + "/" + path;
    }
    full = normal_path(full);
    const bool is_table = full == "/proc/mtd";
    if (!is_table && full.compare(0, 8, "/dev/mtd") != 0)
        return go_on();
    pid_t tgid = thread_group(pid_t(req.pid));
    if (!still_valid(req.id))
        return already_done();
    if (tgid < 0)
        fail("cannot read the thread group of thread " + std::to_string(pid_t(req.pid)));

    const int access = flags & O_ACCMODE;
    const std::string head = "open " + path + " " + flags_text(flags) + " -> ";
    auto refuse = [&](int err) {
        log_line(head + result_text(0, err));
        return failed(err);
    };

    if (is_table) {
        if (s_.mtd_file.empty() || s_.mtd_fail)
            return refuse(ENOENT);
        if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
            return refuse(EEXIST);
        if (access != O_RDONLY)
            return refuse(EACCES);
        if (flags & O_DIRECTORY)
            return refuse(ENOTDIR);
        int fd = open(s_.mtd_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fail("cannot open " + s_.mtd_file + ": " + errno_text(errno));
        reply r = install(req, fd, flags);
        close(fd);
        if (r.kind == reply::done)
            log_line(head + std::to_string(r.value));
        else if (r.kind == reply::answer)
            log_line(head + result_text(0, r.error));
        return r;
    }

    // "/dev/mtdN" with N in its plain decimal form names a configured device.
    std::string_view digits = std::string_view(full).substr(8);
    int64_t number = -1;
    if (!parse_number(digits, number) || (digits.size() > 1 && digits[0] == '0'))
        number = -1;
    auto dev = std::find_if(s_.devices.begin(), s_.devices.end(),
                            [&](const device &d) { return d.number == number; });
    if (dev == s_.devices.end())
        return refuse(ENOENT);
    if (access == O_ACCMODE)
        return refuse(EINVAL);
    if (s_.open_faults[access].count(++opens_by_access_[access]))
        return refuse(EACCES);
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        return refuse(EEXIST);
    if (flags & O_DIRECTORY)
        return refuse(ENOTDIR);

    int null_fd = open("/dev/null", access | O_CLOEXEC);
    if (null_fd < 0)
        fail("cannot open /dev/null: " + errno_text(errno));
    reply r = install(req, null_fd, flags);
    if (r.kind != reply::done) {
        close(null_fd);
        if (r.kind == reply::answer)
            log_line(head + result_text(0, r.error));
        return r;
    }
    const int child_fd = int(r.value);
    // A description that had this number lost it without a close that we saw
    // (close-on-exec, dup2 over it): it lives on only if the process holds
    // it under another number.
    std::vector<description *> renumbered;
    for (description &x : descriptions_)
        if (x.tgid == tgid && x.fd == child_fd)
            renumbered.push_back(&x);
    for (description *x : renumbered)
        close_descriptor(pid_t(req.pid), child_fd, x);
    descriptions_.push_back({size_t(dev - s_.devices.begin()), access, 0, null_fd, tgid, child_fd});
    log_line(head + std::to_string(child_fd));
    return r;
}

// Installs our descriptor fd in the child as the result of its open.
// Returns done with the child's descriptor number in value, or the error to
// answer with.
reply supervisor::install(const struct seccomp_notif &req, int fd, int flags)
{
    struct seccomp_notif_addfd addfd = {};
    addfd.id = req.id;
    addfd.flags = SECCOMP_ADDFD_FLAG_SEND;
    addfd.srcfd = uint32_t(fd);
    addfd.newfd_flags = uint32_t(flags & O_CLOEXEC);
    int child_fd = ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
    if (child_fd >= 0)
        return {reply::done, child_fd, 0};
    if (errno == ENOENT)  // the caller is gone
        return {reply::go_on, -1, 0};
    return failed(errno);
}

reply supervisor::device_read(const struct seccomp_notif &req, int fd, description &o)
{
    const device &d = s_.devices[o.device];
    const uint64_t count = req.data.args[2];
    const std::string head = "read " + std::to_string(fd) + " " + std::to_string(count) + " -> ";
    const int64_t call = ++reads_;
    auto fault = s_.read_faults.find(call);
    int err = 0;
    int64_t result = 0;
    if (o.access == O_WRONLY) {
        err = EBADF;
    } else if (fault != s_.read_faults.end() && fault->second < 0) {
        err = EIO;
    } else {
        const uint64_t left = uint64_t(std::max<int64_t>(0, d.pages - o.position));
        uint64_t move = std::min(count, left);
        result = int64_t(move);
        if (fault != s_.read_faults.end()) {
            move = std::min({uint64_t(fault->second), count, left});
            result = fault->second;
        }
        std::vector<unsigned char> data(size_t(move) * page_bytes, 0);
        size_t got = 0;
        while (got < data.size()) {
            ssize_t n = pread(d.fd, data.data() + got, data.size() - got, o.position * page_bytes + int64_t(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("cannot read " + d.image + ": " + errno_text(errno));
            if (n == 0)
                break;  // the image shrank: the rest reads as zeros
            got += size_t(n);
        }
        if (!write_memory(pid_t(req.pid), req.data.args[1], data))
            err = EFAULT;
        else
            o.position += int64_t(move);
    }
    log_line(head + result_text(result, err));
    return err ? failed(err) : answered(result);
}

reply supervisor::device_write(const struct seccomp_notif &req, int fd, description &o)
{
    const device &d = s_.devices[o.device];
    const uint64_t count = req.data.args[2];
    const std::string head = "write " + std::to_string(fd) + " " + std::to_string(count) + " -> ";
    const int64_t call = ++writes_;
    auto fault = s_.write_faults.find(call);
    int err = 0;
    int64_t result = 0;
    if (o.access == O_RDONLY) {
        err = EBADF;
    } else if (fault != s_.write_faults.end() && fault->second < 0) {
        err = EIO;
    } else {
        const uint64_t left = uint64_t(std::max<int64_t>(0, d.pages - o.position));
        uint64_t store = std::min(count, left);
        result = int64_t(store);
        if (fault != s_.write_faults.end()) {
            store = std::min({uint64_t(fault->second), count, left});
            result = fault->second;
        }
        const size_t bytes = size_t(store) * page_bytes;
        std::vector<unsigned char> data = read_memory(pid_t(req.pid), req.data.args[1], bytes);
        if (data.size() != bytes) {
            err = EFAULT;
        } else {
            size_t put = 0;
            while (put < bytes) {
                ssize_t n = pwrite(d.fd, data.data() + put, bytes - put, o.position * page_bytes + int64_t(put));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    fail("cannot write " + d.image + ": " + errno_text(n < 0 ? errno : EIO));
                put += size_t(n);
            }
            o.position += int64_t(store);
        }
    }
    log_line(head + result_text(result, err));
    return err ? failed(err) : answered(result);
}

reply supervisor::device_seek(const struct seccomp_notif &req, int fd, description &o)
{
    const int64_t offset = int64_t(req.data.args[1]);
    const int whence = int(req.data.args[2]);
    const std::string head = "lseek " + std::to_string(fd) + " " + std::to_string(offset) + " " +
                             std::to_string(whence) + " -> ";
    const int64_t call = ++seeks_;
    int err = 0;
    int64_t target = 0;
    if (s_.seek_faults.count(call)) {
        err = EINVAL;
    } else {
        const int64_t base = whence == SEEK_SET ? 0
                           : whence == SEEK_CUR ? o.position
                           : whence == SEEK_END ? s_.devices[o.device].pages : -1;
        if (base < 0 || __builtin_add_overflow(base, offset, &target) || target < 0)
            err = EINVAL;
        else
            o.position = target;
    }
    log_line(head + result_text(target, err));
    return err ? failed(err) : answered(target);
}

// A page device is flushed as the kernel would flush its description (ours is
// the same one): the driver has no fsync, so the call fails with EINVAL.
reply supervisor::device_sync(const struct seccomp_notif &req, int fd, const description &d)
{
    const bool data_only = req.data.nr == SYS_fdatasync;
    const int result = data_only ? fdatasync(d.null_fd) : fsync(d.null_fd);
    const int err = result < 0 ? errno : 0;
    log_line(std::string(data_only ? "fdatasync " : "fsync ") + std::to_string(fd) + " -> " + result_text(result, err));
    return err ? failed(err) : answered(0);
}

// Whether descriptor fd of thread tid is the file of the file faults.
bool supervisor::watched(pid_t tid, int fd) const
{
    if (fd < 0)
        return false;
    if (s_.file_fd >= 0)
        return fd == s_.file_fd;
    struct stat st;
    const std::string path = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    return stat(path.c_str(), &st) == 0 && st.st_dev == s_.file_dev && st.st_ino == s_.file_ino;
}

// A read or write of the watched file: with a fault, made here on the
// child's own description, at most the fault's byte count.
reply supervisor::file_transfer(const struct seccomp_notif &req, int fd)
{
    const bool writing = req.data.nr == SYS_write;
    const fault_table &faults = writing ? s_.file_write_faults : s_.file_read_faults;
    auto fault = faults.find(writing ? ++file_writes_ : ++file_reads_);
    if (fault == faults.end())
        return go_on();
    const pid_t tid = pid_t(req.pid);
    const uint64_t addr = req.data.args[1];
    const uint64_t count = req.data.args[2];
    const std::string head = std::string(writing ? "file-write " : "file-read ") + std::to_string(fd) + " " +
                             std::to_string(count) + " -> ";
    if (!still_valid(req.id))
        return already_done();
    if (fault->second < 0) {
        log_line(head + result_text(0, EIO));
        return failed(EIO);
    }

    // The child's description itself, not a new open of the file.
    const pid_t tgid = thread_group(tid);
    const int pidfd = tgid < 0 ? -1 : int(syscall(SYS_pidfd_open, tgid, 0));
    const int own = pidfd < 0 ? -1 : int(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    const int got_err = errno;
    if (pidfd >= 0)
        close(pidfd);
    if (own < 0) {
        if (!still_valid(req.id))
            return already_done();
        if (got_err == EBADF) {  // another thread closed it meanwhile
            log_line(head + result_text(0, EBADF));
            return failed(EBADF);
        }
        fail("cannot take descriptor " + std::to_string(fd) + " of process " + std::to_string(tgid) + ": " +
             errno_text(got_err));
    }

    // One call, as the kernel would make it; a huge count moves less.
    constexpr uint64_t most = uint64_t(1) << 24;
    const size_t move = size_t(std::min({uint64_t(fault->second), count, most}));
    ssize_t n = 0;
    int err = 0;
    if (writing) {
        const std::vector<unsigned char> data = read_memory(tid, addr, move);
        if (data.size() != move) {
            err = EFAULT;
        } else {
            do
                n = write(own, data.data(), move);
            while (n < 0 && errno == EINTR);
            err = n < 0 ? errno : 0;
            if (err == EPIPE)  // the kernel's signal for a write to a closed pipe
                syscall(SYS_tgkill, tgid, tid, SIGPIPE);
        }
    } else {
        std::vector<unsigned char> data(move);
        do
            n = read(own, data.data(), move);
        while (n < 0 && errno == EINTR);
        err = n < 0 ? errno : 0;
        if (n > 0) {
            data.resize(size_t(n));
            if (!write_memory(tid, addr, data))
                err = EFAULT;
        }
    }
    close(own);
    log_line(head + result_text(n, err));
    return err ? failed(err) : answered(n);
}

reply supervisor::file_sync(const struct seccomp_notif &req, int fd)
{
    if (!s_.fsync_faults.count(++file_syncs_))
        return go_on();
    if (!still_valid(req.id))
        return already_done();
    log_line(std::string(req.data.nr == SYS_fdatasync ? "fdatasync " : "fsync ") + std::to_string(fd) + " -> " +
             result_text(0, EIO));
    return failed(EIO);
}

void supervisor::log_stderr(const struct seccomp_notif &req, bool vector)
{
    constexpr size_t most = size_t(1) << 24;
    std::vector<unsigned char> bytes;
    if (!vector) {
        bytes = read_memory(pid_t(req.pid), req.data.args[1], size_t(std::min<uint64_t>(req.data.args[2], most)));
    } else {
        const uint64_t count = std::min<uint64_t>(req.data.args[2], IOV_MAX);
        std::vector<unsigned char> raw = read_memory(pid_t(req.pid), req.data.args[1], size_t(count) * sizeof(struct iovec));
        for (size_t i = 0; i + sizeof(struct iovec) <= raw.size() && bytes.size() < most; i += sizeof(struct iovec)) {
            struct iovec v;
            memcpy(&v, raw.data() + i, sizeof v);
            std::vector<unsigned char> part = read_memory(pid_t(req.pid), uint64_t(reinterpret_cast<uintptr_t>(v.iov_base)),
                                                          std::min(v.iov_len, most - bytes.size()));
            bytes.insert(bytes.end(), part.begin(), part.end());
            if (part.size() != v.iov_len)
                break;
        }
    }
    if (still_valid(req.id))
        log_line("stderr " + hex(bytes));
}

// ---------------------------------------------------------------- the child

const int watched_calls[] = {
    SYS_open,  SYS_openat, SYS_openat2, SYS_read,    SYS_write,   SYS_writev,  SYS_readv,
    SYS_lseek, SYS_close,  SYS_pread64, SYS_pwrite64, SYS_preadv, SYS_pwritev, SYS_preadv2,
    SYS_pwritev2, SYS_fsync,  SYS_fdatasync,
};

int install_filter()
{
    std::vector<struct sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    // 32-bit calls would pass unseen: refuse them.
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    const size_t watched = sizeof watched_calls / sizeof watched_calls[0];
    for (size_t i = 0; i < watched; ++i)
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(watched_calls[i]), uint8_t(watched - i), 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    struct sock_fprog program = {uint16_t(code.size()), code.data()};

    // Once a call has reached us, only a fatal signal may interrupt it, so a
    // signal cannot make an answered read or write happen twice.
    int fd = int(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                         SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &program));
    if (fd < 0 && errno == EINVAL)
        fd = int(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    return fd;
}

// What the child tells the supervisor through the socket: the listener (with
// the descriptor attached), or why it could not start the program.
struct child_message {
    int stage;  // 0: here is the listener; 1: no filter; 2: no program
    int error;
};

void send_message(int sock, child_message m, int fd)
{
    struct iovec data = {&m, sizeof m};
    struct msghdr msg = {};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t ignored = sendmsg(sock, &msg, MSG_NOSIGNAL);
    (void)ignored;
}

[[noreturn]] void run_child(int sock, char **program)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        send_message(sock, {1, errno}, -1);
        _exit(exit_own_error);
    }
    int listener = install_filter();
    if (listener < 0) {
        send_message(sock, {1, errno}, -1);
        _exit(exit_own_error);
    }
    // From here on the calls that the filter watches wait for the supervisor;
    // sendmsg and execve are not among them, and the listener and the socket
    // close on exec.
    send_message(sock, {0, 0}, listener);
    execvp(program[0], program);
    send_message(sock, {2, errno}, -1);
    _exit(exit_own_error);
}

bool receive_message(int sock, child_message &m, int &fd)
{
    fd = -1;
    struct iovec data = {&m, sizeof m};
    struct msghdr msg = {};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof m))
        return false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return true;
}

// ---------------------------------------------------------------- main

void forward_signal(int sig)
{
    if (child_pid > 0)
        kill(child_pid, sig);
}

int exit_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return exit_own_error;
}

}  // namespace

int main(int argc, char **argv)
{
    settings s = parse_arguments(argc, argv);
    open_images(s);
    if (!s.log_file.empty()) {
        log_fd = open(s.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0)
            fail("cannot open " + s.log_file + ": " + errno_text(errno));
    }

    struct seccomp_notif_sizes sizes = {};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        fail("seccomp user notification is not available: " + errno_text(errno));

    int socks[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, socks) != 0)
        fail("socketpair: " + errno_text(errno));
    child_pid = fork();
    if (child_pid < 0)
        fail("fork: " + errno_text(errno));
    if (child_pid == 0) {
        close(socks[0]);
        run_child(socks[1], s.program.data());
    }
    close(socks[1]);
    const int sock = socks[0];

    struct sigaction forward = {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &forward, nullptr);
    // A write of the child's that we make to a closed pipe signals the child,
    // not us.
    signal(SIGPIPE, SIG_IGN);

    child_message m = {};
    int listener = -1;
    if (!receive_message(sock, m, listener) || m.stage != 0 || listener < 0) {
        waitpid(child_pid, nullptr, 0);
        child_pid = -1;
        if (m.stage == 1)
            fail("cannot install the seccomp filter: " + errno_text(m.error));
        fail("the child did not start");
    }

    int pidfd = int(syscall(SYS_pidfd_open, child_pid, 0));
    if (pidfd < 0)
        fail("pidfd_open: " + errno_text(errno));

    supervisor sup(s, listener);
    // The kernel's notification structures may be larger than our headers'.
    std::vector<uint64_t> req_buf(std::max<size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)) / 8 + 1);
    std::vector<uint64_t> resp_buf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)) / 8 + 1);
    auto *req = reinterpret_cast<struct seccomp_notif *>(req_buf.data());
    auto *resp = reinterpret_cast<struct seccomp_notif_resp *>(resp_buf.data());

    bool exec_pending = true;
    bool listening = true;
    for (;;) {
        struct pollfd fds[3] = {{pidfd, POLLIN, 0}, {listener, POLLIN, 0}, {sock, POLLIN, 0}};
        nfds_t count = exec_pending ? 3 : 2;
        if (!listening)
            fds[1].fd = -1;
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll: " + errno_text(errno));
        }
        if (exec_pending && (fds[2].revents & (POLLIN | POLLHUP))) {
            // End of file: the exec closed the child's end.  A message: it failed.
            exec_pending = false;
            int unused_fd;
            if (receive_message(sock, m, unused_fd) && m.stage == 2) {
                waitpid(child_pid, nullptr, 0);
                child_pid = -1;
                fail("cannot run " + std::string(s.program[0]) + ": " + errno_text(m.error));
            }
            close(sock);
        }
        if (fds[1].revents & POLLIN) {
            memset(req, 0, sizes.seccomp_notif);
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
                if (errno == EINTR || errno == ENOENT)
                    continue;
                fail("receiving a notification: " + errno_text(errno));
            }
            reply r = sup.handle(*req);
            if (r.kind == reply::done)
                continue;
            memset(resp, 0, sizes.seccomp_notif_resp);
            resp->id = req->id;
            if (r.kind == reply::go_on) {
                resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            } else {
                resp->val = r.value;
                resp->error = -r.error;
            }
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno != ENOENT)
                fail("answering a notification: " + errno_text(errno));
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            listening = false;  // no task uses the filter any more
        }
        if (fds[0].revents & POLLIN)
            break;
    }
    int status = 0;
    while (waitpid(child_pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exit_status(status);
}
