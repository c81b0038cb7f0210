// flash_emulator's parts: the fault grammar (faults.cpp), the child's memory
// (memory.cpp), the device model (devices.cpp), and the command line, the
// child and the supervisor loop (flash_emulator.cpp).  What the devices do
// is doc/page-device.md.
#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

constexpr int64_t page_bytes = 512;
constexpr int exit_own_error = 125;

extern pid_t child_pid;  // in the supervisor, once the child is forked

// A failure of the emulator itself: a message, and the end of the child too.
[[noreturn]] void fail(const std::string &message);
std::string errno_text(int err);
std::string errno_name(int err);

// ---------------------------------------------------------------- faults

// The kinds of fault: the page devices' first, as the driver numbers them,
// then those of the --file file.
enum fault_kind {
    fault_read,
    fault_write,
    fault_seek,
    fault_open_ro,  // fault_open_ro + an access mode (O_RDONLY, O_WRONLY, O_RDWR)
    fault_open_wo,
    fault_open_rw,
    fault_file_read,
    fault_file_write,
    fault_fsync,
    fault_kinds
};
constexpr int device_fault_kinds = fault_open_rw + 1;

// By the call K that a fault acts on: the count to return, or fault_fail.
using fault_table = std::map<int64_t, int64_t>;
using fault_tables = std::array<fault_table, fault_kinds>;
constexpr int64_t fault_fail = -1;

bool parse_number(std::string_view text, int64_t &value);
// Adds the fault KIND:K=N or KIND:K=fail to tables, of the kinds below
// `kinds`.  Returns "" or what is wrong with it.
std::string add_fault(fault_tables &tables, std::string_view text, int kinds);
// A list of page device faults, separated by blanks or commas, as written to
// the driver's faults parameter.  Returns "" or what is wrong with it.
std::string parse_fault_list(std::string_view text, fault_tables &tables);

// ---------------------------------------------------------------- settings

// A /dev/mtdN: a page device over its image (--device), or the image file
// itself (--image), which the child then reads and writes as any file.
struct device {
    int number = 0;
    std::string image;
    bool read_only = false;
    bool plain = false;  // --image
    int fd = -1;
    int64_t pages = 0;
};

struct settings {
    std::string mtd_file;
    bool mtd_fail = false;
    std::vector<device> devices;
    fault_tables faults;
    // The file of the file faults, which count bytes, and how to know it: by
    // descriptor number (stdin, stdout), or by device and inode.
    std::string file;
    int file_fd = -1;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    std::string log_file;
    std::vector<char *> program;
};

bool file_faults(const settings &s);

// ---------------------------------------------------------------- log

extern int log_fd;
void log_line(std::string line);
std::string result_text(int64_t result, int err);
std::string flags_text(int flags);
std::string hex(const std::vector<unsigned char> &bytes);

// ---------------------------------------------------------------- the child's memory

std::vector<unsigned char> read_memory(pid_t tid, uint64_t addr, size_t size);
bool write_memory(pid_t tid, uint64_t addr, const std::vector<unsigned char> &bytes);
bool read_string(pid_t tid, uint64_t addr, std::string &out);
bool read_link(const std::string &path, std::string &out);
pid_t thread_group(pid_t tid);
std::string normal_path(const std::string &path);

// ---------------------------------------------------------------- the devices

// Where the driver's faults parameter is: writing a fault list there sets
// the page devices' faults.
constexpr std::string_view faults_path = "/sys/module/page_flash/parameters/faults";
constexpr size_t faults_file = SIZE_MAX;  // the device of the faults file's descriptions

// One open of a device (or of the faults file): the open file description
// that we installed in the child.  Like the kernel's, it is shared by the
// descriptors that dup or fork make of it, and so is its position.
struct description {
    size_t device;     // index into settings::devices, or faults_file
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

class supervisor {
public:
    supervisor(settings &s, int listener);
    reply handle(const struct seccomp_notif &req);

private:
    bool still_valid(uint64_t id);
    const int64_t *next_call(fault_kind kind);
    reply handle_open(const struct seccomp_notif &req, int dirfd, uint64_t path_addr, int flags);
    int same_file(pid_t tid, int fd, const description &d);
    description *find(pid_t tid, int fd);
    void close_descriptor(pid_t tid, int fd, description *d);
    void drop(description *d);
    reply install(const struct seccomp_notif &req, int fd, int flags);
    reply device_transfer(const struct seccomp_notif &req, int fd, description &d);
    reply device_seek(const struct seccomp_notif &req, int fd, description &d);
    reply device_sync(const struct seccomp_notif &req, int fd, const description &d);
    reply set_faults(const struct seccomp_notif &req, int fd, const description &d);
    void log_stderr(const struct seccomp_notif &req, bool vector);
    bool watched(pid_t tid, int fd) const;
    reply file_transfer(const struct seccomp_notif &req, int fd);
    reply file_sync(const struct seccomp_notif &req, int fd);

    settings &s_;
    int listener_;
    std::list<description> descriptions_;
    int64_t calls_[fault_kinds] = {};  // the calls of each kind so far
    bool kcmp_works_ = true;
    bool watch_file_;
};

}  // namespace emulator
