// flash_emulator: runs a program against emulated flash page devices, or
// against image files in their place.
//
//   flash_emulator [--mtd FILE] [--mtd-fail] [--device N[:ro]=IMAGE]...
//                  [--image N[:ro]=IMAGE]... [--file PATH|stdin|stdout]
//                  [--fault FAULT]... [--log FILE] -- PROGRAM [ARGS...]
//
// What the devices do, the faults and how this emulator differs from the
// virtual device's driver (virtual_device/module/) are in
// doc/page-device.md.  N:ro makes a read-only partition.  --image serves
// /dev/mtdN as the image file itself, so that the suites run the tools on
// image files as they do on page devices, with no private root.
//
// The child installs a seccomp filter that hands the descriptor calls of
// interest to this process (the supervisor) through a user-notification
// listener.  Opens of "/proc/mtd", "/dev/mtdN" and the driver's faults
// parameter are answered by installing a descriptor in the child
// (SECCOMP_IOCTL_NOTIF_ADDFD): a read-only open of the partition table file,
// an open of an --image file with the child's flags (the kernel's from then
// on), or an open of /dev/null so that fstat sees a character device.
// Reads, writes and seeks on the page devices' descriptors are answered
// here, in 512-byte pages, against the images, writes of the faults
// parameter set the faults, and fsync and fdatasync fail with EINVAL as the
// driver's do; every other call goes on in the kernel unchanged
// (SECCOMP_USER_NOTIF_FLAG_CONTINUE).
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

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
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
#include <cstring>

#include "emulator.h"

namespace emulator {

pid_t child_pid = -1;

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

// A fault of the command line: the page devices' and the --file file's, and
// mtd=fail.
void parse_fault(settings &s, std::string_view text)
{
    if (text == "mtd=fail") {
        s.mtd_fail = true;
        return;
    }
    const std::string why = add_fault(s.faults, text, fault_kinds);
    if (!why.empty())
        fail(why);
}

const char usage[] =
    "usage: flash_emulator [--mtd FILE] [--mtd-fail] [--device N[:ro]=IMAGE]... [--image N[:ro]=IMAGE]... "
    "[--file PATH|stdin|stdout] [--fault FAULT]... [--log FILE] -- PROGRAM [ARGS...]";

bool file_faults(const settings &s)
{
    for (int kind = device_fault_kinds; kind < fault_kinds; ++kind)
        if (!s.faults[size_t(kind)].empty())
            return true;
    return false;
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
        } else if (arg == "--device" || arg == "--image") {
            std::string text = value_of(argv[i]);
            size_t equals = text.find('=');
            std::string_view name = std::string_view(text).substr(0, std::min(equals, text.size()));
            device d;
            d.plain = arg == "--image";
            if (name.size() > 3 && name.substr(name.size() - 3) == ":ro") {
                d.read_only = true;
                name.remove_suffix(3);
            }
            int64_t number = 0;
            if (equals == std::string::npos || equals + 1 == text.size() || !parse_number(name, number) ||
                number > INT_MAX)
                fail("bad device '" + text + "' (want N=IMAGE or N:ro=IMAGE)");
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
        struct stat st;
        if (d.plain) {  // opened anew for each open of the child's
            if (stat(d.image.c_str(), &st) != 0)
                fail("cannot stat " + d.image + ": " + errno_text(errno));
            if (!S_ISREG(st.st_mode))
                fail(d.image + " is not a regular file");
            continue;
        }
        d.fd = open(d.image.c_str(), O_RDWR | O_CLOEXEC);
        if (d.fd < 0)
            fail("cannot open " + d.image + ": " + errno_text(errno));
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

std::string result_text(int64_t result, int err) { return err ? "-1 " + errno_name(err) : std::to_string(result); }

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

// ---------------------------------------------------------------- the child

const int watched_calls[] = {
    SYS_open,    SYS_openat,  SYS_openat2,  SYS_read,    SYS_write,     SYS_writev,
    SYS_readv,   SYS_lseek,   SYS_close,    SYS_pread64, SYS_pwrite64,  SYS_preadv,
    SYS_pwritev, SYS_preadv2, SYS_pwritev2, SYS_fsync,   SYS_fdatasync,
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

}  // namespace emulator

int main(int argc, char **argv)
{
    using namespace emulator;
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
    std::vector<uint64_t> resp_buf(
        std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)) / 8 + 1);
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
