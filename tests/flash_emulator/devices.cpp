// The device model: the page devices /dev/mtdN (or image files in their
// place), the partition table /proc/mtd and the faults file, answered for the
// child's calls; the faults of the --file file.

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "emulator.h"

namespace emulator {

namespace {

reply go_on() { return {}; }
reply answered(int64_t value) { return {reply::answer, value, 0}; }
reply failed(int err) { return {reply::answer, 0, err}; }
reply already_done() { return {reply::done, 0, 0}; }

int descriptor_arg(uint64_t arg) { return int(uint32_t(arg)); }

}  // namespace

supervisor::supervisor(settings &s, int listener) : s_(s), listener_(listener), watch_file_(file_faults(s)) {}

bool supervisor::still_valid(uint64_t id) { return ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0; }

// Counts a call of its kind; the result is the fault set for it, if any.
const int64_t *supervisor::next_call(fault_kind kind)
{
    const fault_table &faults = s_.faults[size_t(kind)];
    auto fault = faults.find(++calls_[kind]);
    return fault == faults.end() ? nullptr : &fault->second;
}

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
    case SYS_open: return handle_open(req, AT_FDCWD, a[0], int(a[1]));
    case SYS_openat: return handle_open(req, descriptor_arg(a[0]), a[1], int(a[2]));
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
        if (d->device == faults_file && nr == SYS_write)
            return set_faults(req, fd, *d);
        if (d->device == faults_file && nr != SYS_close)
            return answered(0);  // nothing to read, nowhere to seek
        if (nr == SYS_read || nr == SYS_write)
            return device_transfer(req, fd, *d);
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
            const char *name = nr == SYS_writev     ? "writev"
                               : nr == SYS_readv    ? "readv"
                               : nr == SYS_pread64  ? "pread64"
                               : nr == SYS_pwrite64 ? "pwrite64"
                               : nr == SYS_preadv   ? "preadv"
                               : nr == SYS_pwritev  ? "pwritev"
                               : nr == SYS_preadv2  ? "preadv2"
                                                    : "pwritev2";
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
    default: return go_on();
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
    const bool is_faults = full == faults_path;
    if (!is_table && !is_faults && full.compare(0, 8, "/dev/mtd") != 0)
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
    size_t device = faults_file;
    if (!is_faults) {
        std::string_view digits = std::string_view(full).substr(8);
        int64_t number = -1;
        if (!parse_number(digits, number) || (digits.size() > 1 && digits[0] == '0'))
            number = -1;
        auto dev = std::find_if(s_.devices.begin(), s_.devices.end(),
                                [&](const emulator::device &d) { return d.number == number; });
        if (dev == s_.devices.end())
            return refuse(ENOENT);
        device = size_t(dev - s_.devices.begin());
    }
    // What the kernel refuses before it asks the driver is not counted.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        return refuse(EEXIST);
    if (flags & O_DIRECTORY)
        return refuse(ENOTDIR);
    if (access == O_ACCMODE)
        return refuse(EINVAL);
    const bool plain = !is_faults && s_.devices[device].plain;
    if (!is_faults && !plain && next_call(fault_kind(fault_open_ro + access)))
        return refuse(EACCES);
    // As the kernel's own MTD character devices do.
    if (!is_faults && s_.devices[device].read_only && access != O_RDONLY)
        return refuse(EACCES);

    // An image file is opened as the child asked (O_TRUNC and O_APPEND
    // included), and its descriptor is the child's own from then on.
    const int own_fd = plain ? open(s_.devices[device].image.c_str(),
                                    (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY)) | O_CLOEXEC)
                             : open("/dev/null", access | O_CLOEXEC);
    if (own_fd < 0 && plain)
        return refuse(errno);
    if (own_fd < 0)
        fail("cannot open /dev/null: " + errno_text(errno));
    reply r = install(req, own_fd, flags);
    if (r.kind != reply::done) {
        close(own_fd);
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
    if (plain)
        close(own_fd);
    else
        descriptions_.push_back({device, access, 0, own_fd, tgid, child_fd});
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

// A read or write of a device: up to count pages between the caller's buffer
// and the image, from the description's position on, as far as the image
// goes; a fault set for the call says what it returns, and it moves at most
// that many pages.  A call that the description's access mode forbids is
// refused before it is counted, as the kernel refuses it before the driver
// sees it.
reply supervisor::device_transfer(const struct seccomp_notif &req, int fd, description &o)
{
    const bool writing = req.data.nr == SYS_write;
    const device &d = s_.devices[o.device];
    const pid_t tid = pid_t(req.pid);
    const uint64_t addr = req.data.args[1];
    const uint64_t count = req.data.args[2];
    const std::string head =
        std::string(writing ? "write " : "read ") + std::to_string(fd) + " " + std::to_string(count) + " -> ";
    int err = 0;
    int64_t result = 0;
    const int64_t *fault = nullptr;
    if (o.access == (writing ? O_RDONLY : O_WRONLY)) {
        err = EBADF;
    } else if ((fault = next_call(writing ? fault_write : fault_read)) && *fault == fault_fail) {
        err = EIO;
    } else {
        const uint64_t left = uint64_t(std::max<int64_t>(0, d.pages - o.position));
        uint64_t move = std::min(count, left);
        result = int64_t(move);
        if (fault) {
            move = std::min(move, uint64_t(*fault));
            result = *fault;
        }
        const size_t bytes = size_t(move) * page_bytes;
        const int64_t at = o.position * page_bytes;
        std::vector<unsigned char> data;
        if (writing)
            data = read_memory(tid, addr, bytes);
        else
            data.resize(bytes, 0);
        size_t done = 0;
        while (data.size() == bytes && done < bytes) {
            ssize_t n = writing ? pwrite(d.fd, data.data() + done, bytes - done, at + int64_t(done))
                                : pread(d.fd, data.data() + done, bytes - done, at + int64_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (n == 0 && writing))
                fail(std::string("cannot ") + (writing ? "write " : "read ") + d.image + ": " +
                     errno_text(n < 0 ? errno : EIO));
            if (n == 0)
                break;  // the image shrank: the rest reads as zeros
            done += size_t(n);
        }
        if (data.size() != bytes || (!writing && !write_memory(tid, addr, data)))
            err = EFAULT;
        else
            o.position += int64_t(move);
    }
    log_line(head + result_text(result, err));
    return err ? failed(err) : answered(result);
}

reply supervisor::device_seek(const struct seccomp_notif &req, int fd, description &o)
{
    const int64_t offset = int64_t(req.data.args[1]);
    const int whence = int(req.data.args[2]);
    const std::string head =
        "lseek " + std::to_string(fd) + " " + std::to_string(offset) + " " + std::to_string(whence) + " -> ";
    int err = 0;
    int64_t target = 0;
    if (next_call(fault_seek)) {
        err = EINVAL;
    } else {
        const int64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? o.position
                             : whence == SEEK_END ? s_.devices[o.device].pages
                                                  : -1;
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
    log_line(std::string(data_only ? "fdatasync " : "fsync ") + std::to_string(fd) + " -> " +
             result_text(result, err));
    return err ? failed(err) : answered(0);
}

// A write of a fault list to the faults file: the page devices' faults are
// replaced and their calls counted from 1 again, as the driver does; a list
// that it would refuse changes nothing and fails with EINVAL.
reply supervisor::set_faults(const struct seccomp_notif &req, int fd, const description &d)
{
    constexpr uint64_t most = 4095;  // what the kernel takes in one write to a parameter
    const uint64_t count = req.data.args[2];
    const std::string head = "faults " + std::to_string(fd) + " -> ";
    std::vector<unsigned char> bytes =
        read_memory(pid_t(req.pid), req.data.args[1], size_t(std::min(count, most)));
    if (d.access == O_RDONLY || bytes.size() != std::min(count, most) || count > most) {
        const int err = d.access == O_RDONLY ? EBADF : count > most ? EINVAL : EFAULT;
        log_line(head + result_text(0, err));
        return failed(err);
    }
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    fault_tables faults;
    const std::string why = parse_fault_list(text, faults);
    if (!why.empty()) {
        const std::string message = "flash_emulator: faults: " + why + "\n";
        ssize_t ignored = write(2, message.data(), message.size());
        (void)ignored;
        log_line(head + result_text(0, EINVAL));
        return failed(EINVAL);
    }
    for (int kind = 0; kind < device_fault_kinds; ++kind) {
        s_.faults[size_t(kind)] = faults[size_t(kind)];
        calls_[kind] = 0;
    }
    log_line(head + std::to_string(count));
    return answered(int64_t(count));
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
    const int64_t *fault = next_call(writing ? fault_file_write : fault_file_read);
    if (!fault)
        return go_on();
    const pid_t tid = pid_t(req.pid);
    const uint64_t addr = req.data.args[1];
    const uint64_t count = req.data.args[2];
    const std::string head = std::string(writing ? "file-write " : "file-read ") + std::to_string(fd) + " " +
                             std::to_string(count) + " -> ";
    if (!still_valid(req.id))
        return already_done();
    if (*fault == fault_fail) {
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
    const size_t move = size_t(std::min({uint64_t(*fault), count, most}));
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
    if (!next_call(fault_fsync))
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
        std::vector<unsigned char> raw =
            read_memory(pid_t(req.pid), req.data.args[1], size_t(count) * sizeof(struct iovec));
        for (size_t i = 0; i + sizeof(struct iovec) <= raw.size() && bytes.size() < most;
             i += sizeof(struct iovec)) {
            struct iovec v;
            memcpy(&v, raw.data() + i, sizeof v);
            std::vector<unsigned char> part =
                read_memory(pid_t(req.pid), uint64_t(reinterpret_cast<uintptr_t>(v.iov_base)),
                            std::min(v.iov_len, most - bytes.size()));
            bytes.insert(bytes.end(), part.begin(), part.end());
            if (part.size() != v.iov_len)
                break;
        }
    }
    if (still_valid(req.id))
        log_line("stderr " + hex(bytes));
}

}  // namespace emulator
