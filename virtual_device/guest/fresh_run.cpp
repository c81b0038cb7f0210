// fresh-run - the power cut runner's runs of SCRIPT, BOOT and CHECK, each as
// after a power-up, without a fork of the runner's shell for each.
//
//   fresh-run CGROUP LIMIT PARAMETERS [ARG...] <requests >answers 3>output
//             4>>outputs
//
// Reads one request a line, "ROOT UPPER OUT FILE CUT", runs sh FILE in the
// cgroup CGROUP, chrooted into ROOT, from /root, and answers
// "STATUS LEFT USED SHOWN" once the run and all it left running have ended
// (the fields: doc/power-cuts.md, "Every run as after a power-up").  An
// OUT of "@I" puts the run's output, once the run has ended, on outputs as
// "I LENGTH\n" and its bytes (nothing when it printed nothing): one file
// for all of a sweep's runs, where a file each would take a page of the
// device's memory each.
//
// Exit status: 0 at the end of the requests, 1 when a run could not be
// forked, looked at or answered, or its output kept, or a request is
// malformed, 2 for bad arguments.  A run that cannot start in its root
// gets status 125.

#include "streams.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

extern char **environ;

namespace
{

constexpr size_t line_size = 4096; // a request, its newline included
constexpr size_t most_variables = 256; // of the runs' environment
constexpr size_t most_arguments = 256; // of SCRIPT
constexpr int first_argument = 4; // SCRIPT's, in fresh-run's own
constexpr int runner_output = 3; // OUT "-"
constexpr int outputs = 4; // OUT "@I"
constexpr size_t copy_size = 16384; // an output's bytes moved at a time
constexpr int device_failed = 125; // a run's status when it cannot start
constexpr long most_limit_ms = 1L << 30; // poll's timeout fits an int
static_assert(most_limit_ms <= 0x7fffffff);

// The run's environment: the runner's without CUT, and CUT=... when set.
std::array<char *, most_variables + 2> variables;
std::array<char, line_size + 4> cut_variable;
// sh, FILE, and SCRIPT's arguments.
std::array<char *, most_arguments + 3> arguments;

// The files of the cgroup and of the driver that a run reads or writes, and
// those held open.
using Path = std::array<char, line_size>;
Path procs_path{}, kill_path{}, events_path{}, faults_path{}, cut_path{};
int procs_fd = -1;
int kill_fd = -1;
int null_fd = -1;
long limit_ms = 0;

// One line to standard error, "fresh-run: " and the texts, and exit with
// status (1: fresh-run's own failure).
[[noreturn]] void fail(const char *what, const char *detail = "",
		       int status = 1)
{
	iovec parts[] = {
		{ const_cast<char *>("fresh-run: "), 11 },
		{ const_cast<char *>(what), strlen(what) },
		{ const_cast<char *>(detail), strlen(detail) },
		{ const_cast<char *>("\n"), 1 },
	};
	(void)!writev(STDERR_FILENO, parts, 4);
	_exit(status);
}

bool write_text(const char *path, std::string_view text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool done = write_fully(fd, text.data(), text.size()) ==
		    long(text.size());
	close(fd);
	return done;
}

// Whether a process is left in the runs' cgroup: cgroup.procs has a byte.
bool processes_left()
{
	int fd = open(procs_path.data(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("cannot read ", procs_path.data());
	char byte;
	ssize_t n = read(fd, &byte, 1);
	close(fd);
	return n > 0;
}

// cgroup.events says "populated 0" once its last process has exited; it
// notifies a change as POLLPRI.
void wait_until_empty()
{
	int fd = open(events_path.data(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("cannot read ", events_path.data());
	for (;;) {
		std::array<char, 256> text{};
		ssize_t n = pread(fd, text.data(), text.size() - 1, 0);
		if (n < 0)
			fail("cannot read ", events_path.data());
		if (std::string_view(text.data(), size_t(n))
			    .find("populated 1") == std::string_view::npos)
			break;
		pollfd change = { fd, POLLPRI, 0 };
		(void)poll(&change, 1, 100);
	}
	close(fd);
}

// Whether the folder holds anything but "." and "..".
bool holds_anything(const char *path)
{
	DIR *dir = opendir(path);
	if (dir == nullptr)
		fail("cannot read the run's upper layer ", path);
	bool found = false;
	while (const dirent *entry = readdir(dir)) {
		std::string_view name = entry->d_name;
		if (name != "." && name != "..") {
			found = true;
			break;
		}
	}
	closedir(dir);
	return found;
}

long now_ms()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for the run's first process within the limit; false when the limit
// ended it.
bool waited(pid_t pid, int &status)
{
	bool within = true;
	if (limit_ms > 0) {
		int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
		if (pidfd < 0)
			fail("cannot watch a run's time limit");
		long end = now_ms() + limit_ms;
		for (;;) {
			long left = end - now_ms();
			pollfd ended = { pidfd, POLLIN, 0 };
			int n = left > 0 ? poll(&ended, 1, int(left)) : 0;
			if (n > 0)
				break;
			if (n == 0) {
				kill(pid, SIGKILL);
				within = false;
				break;
			}
			if (errno != EINTR)
				fail("cannot watch a run's time limit");
		}
		close(pidfd);
	}
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			fail("cannot wait for a run");
	return within;
}

struct Request {
	const char *root, *upper, *out, *file, *cut;
};

// Splits a request's line (its newline replaced by a NUL) at its spaces.
bool parse(char *line, Request &request)
{
	std::array<const char *, 5> fields{};
	for (auto &field : fields) {
		field = line;
		char *space = strchr(line, ' ');
		if (space != nullptr) {
			*space = '\0';
			line = space + 1;
		} else {
			line += strlen(line);
		}
		if (*field == '\0')
			return false;
	}
	if (*line != '\0')
		return false;
	request = { fields[0], fields[1], fields[2], fields[3], fields[4] };
	return true;
}

// The run's environment and arguments, made before the fork: the child
// shares this process's memory until it execs.
void prepare(const Request &request, char **script_arguments, int count)
{
	bool cut = std::string_view(request.cut) != "-";
	size_t n = 0;
	for (char **v = environ; *v != nullptr && n < most_variables; ++v)
		if (strncmp(*v, "CUT=", 4) != 0)
			variables[n++] = *v;
	if (cut) {
		memcpy(cut_variable.data(), "CUT=", 4);
		strcpy(cut_variable.data() + 4, request.cut);
		variables[n++] = cut_variable.data();
	}
	variables[n] = nullptr;
	size_t a = 0;
	arguments[a++] = const_cast<char *>("sh");
	arguments[a++] = const_cast<char *>(request.file);
	if (!cut)
		for (int i = 0; i < count; ++i)
			arguments[a++] = script_arguments[i];
	arguments[a] = nullptr;
}

// The child between vfork and exec: system calls only.  A run that cannot
// start says why in its output and ends as a device's failure, 125.
[[noreturn]] void start(const Request &request, int out)
{
	dup2(out, STDOUT_FILENO);
	if (out != runner_output)
		dup2(out, STDERR_FILENO);
	if (write(procs_fd, "0", 1) != 1)
		fail("cannot join the runs' cgroup", "", device_failed);
	if (chroot(request.root) != 0 || chdir("/root") != 0)
		fail("cannot enter /root in the run's root ", request.root,
		     device_failed);
	dup2(null_fd, STDIN_FILENO);
	syscall(SYS_close_range, 3U, ~0U, 0U);
	execve("/bin/sh", arguments.data(), variables.data());
	fail("cannot run sh ", request.file, device_failed);
}

// Whether the driver shows the state cut, or one of its level 2.
bool still_shown(const char *cut)
{
	std::array<char, line_size> shown{};
	int fd = open(cut_path.data(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("cannot read ", cut_path.data());
	long n = read_fully(fd, shown.data(), shown.size() - 1);
	close(fd);
	if (n < 0)
		fail("cannot read ", cut_path.data());
	std::string_view state(shown.data(), size_t(n));
	if (state.ends_with('\n'))
		state.remove_suffix(1);
	std::string_view wanted = cut;
	return state.starts_with(wanted) &&
	       (state.size() == wanted.size() || state[wanted.size()] == '/');
}

// The run's first process, started; -1 when it cannot be.  The caller's
// variables stay out of vfork's frame.
[[gnu::noinline]] pid_t spawn(const Request &request, int out)
{
	pid_t pid = vfork();
	if (pid == 0)
		start(request, out);
	return pid;
}

// Formats "STATUS LEFT USED SHOWN\n" and writes it.
void answer(int status, bool left, bool used, bool shown)
{
	std::array<char, 16> text{};
	size_t n = text.size();
	text[--n] = '\n';
	text[--n] = shown ? '1' : '0';
	text[--n] = ' ';
	text[--n] = used ? '1' : '0';
	text[--n] = ' ';
	text[--n] = left ? '1' : '0';
	text[--n] = ' ';
	do {
		text[--n] = char('0' + status % 10);
		status /= 10;
	} while (status > 0);
	if (write_fully(STDOUT_FILENO, text.data() + n, text.size() - n) < 0)
		fail("cannot answer the runner");
}

// The run's output, an unnamed file, on outputs as run's: "RUN LENGTH\n"
// and the bytes.  What a process that outlived the run writes to it later
// is not kept.
void keep_output(int held, const char *run)
{
	std::array<char, copy_size> bytes{};
	off_t length = lseek(held, 0, SEEK_END);
	if (length < 0)
		fail("cannot read a run's output");
	if (length == 0)
		return;
	size_t n = strlen(run);
	memcpy(bytes.data(), run, n);
	bytes[n++] = ' ';
	std::array<char, 24> digits{};
	size_t d = digits.size();
	for (off_t left = length; left > 0; left /= 10)
		digits[--d] = char('0' + left % 10);
	memcpy(bytes.data() + n, digits.data() + d, digits.size() - d);
	n += digits.size() - d;
	bytes[n++] = '\n';
	if (write_fully(outputs, bytes.data(), n) < 0)
		fail("cannot keep a run's output");
	for (off_t at = 0; at < length;) {
		size_t want = size_t(std::min(length - at, off_t(copy_size)));
		ssize_t got = pread(held, bytes.data(), want, at);
		if (got <= 0 ||
		    write_fully(outputs, bytes.data(), size_t(got)) < 0)
			fail("cannot keep a run's output");
		at += got;
	}
}

// OUT's descriptor: this runner's output, an unnamed file for "@I", or
// the file OUT appended to.
int output_of(const char *out)
{
	if (std::string_view(out) == "-")
		return runner_output;
	if (out[0] == '@') {
		size_t n = strspn(out + 1, "0123456789");
		if (n == 0 || n > 20 || out[n + 1] != '\0')
			fail("a malformed output: ", out);
		return open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
	}
	return open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void run(const Request &request, char **script_arguments, int count)
{
	bool judged = std::string_view(request.cut) != "-";
	if (judged && !write_text(faults_path.data(), "\n"))
		fail("cannot clear the faults in ", faults_path.data());
	int out = output_of(request.out);
	if (out < 0)
		fail("cannot open ", request.out);
	prepare(request, script_arguments, count);
	pid_t pid = spawn(request, out);
	if (pid < 0)
		fail("cannot start a run of ", request.file);
	int status = 0;
	bool within = waited(pid, status);
	if (!within)
		status = 124;
	else if (WIFSIGNALED(status))
		status = 128 + WTERMSIG(status);
	else
		status = WEXITSTATUS(status);

	bool left = processes_left();
	if (left) {
		if (write(kill_fd, "1", 1) != 1)
			fail("cannot end what a run left running");
		wait_until_empty();
	}
	if (request.out[0] == '@')
		keep_output(out, request.out + 1);
	if (out != runner_output)
		close(out);
	bool shown = !judged || still_shown(request.cut);
	answer(status, left, holds_anything(request.upper), shown);
}

// The limit's seconds, decimal.
bool read_limit(const char *text)
{
	long seconds = 0;
	for (const char *c = text; *c != '\0'; ++c) {
		if (*c < '0' || *c > '9')
			return false;
		seconds = seconds * 10 + (*c - '0');
		if (seconds * 1000 > most_limit_ms)
			return false;
	}
	limit_ms = seconds * 1000;
	return *text != '\0';
}

// dir/name into path, which it must fit.
void path_in(Path &path, const char *dir, const char *name)
{
	if (strlen(dir) + strlen(name) + 2 > path.size())
		fail("a path is too long: ", dir);
	strcpy(stpcpy(stpcpy(path.data(), dir), "/"), name);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < first_argument ||
	    argc - first_argument > int(most_arguments) ||
	    !read_limit(argv[2])) {
		write_message(
			"usage: fresh-run CGROUP LIMIT PARAMETERS [ARG...] (doc/power-cuts.md)\n");
		return 2;
	}
	path_in(procs_path, argv[1], "cgroup.procs");
	path_in(kill_path, argv[1], "cgroup.kill");
	path_in(events_path, argv[1], "cgroup.events");
	path_in(faults_path, argv[3], "faults");
	path_in(cut_path, argv[3], "cut");
	procs_fd = open(procs_path.data(), O_WRONLY | O_CLOEXEC);
	kill_fd = open(kill_path.data(), O_WRONLY | O_CLOEXEC);
	null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (procs_fd < 0 || kill_fd < 0 || null_fd < 0)
		fail("cannot open the runs' cgroup ", argv[1]);

	std::array<char, line_size> line{};
	size_t held = 0;
	for (;;) {
		char *end =
			static_cast<char *>(memchr(line.data(), '\n', held));
		if (end == nullptr) {
			if (held == line.size())
				fail("a request is too long");
			ssize_t n = read(STDIN_FILENO, line.data() + held,
					 line.size() - held);
			if (n < 0)
				fail("cannot read the runner's requests");
			if (n == 0 && held > 0)
				fail("a request without its newline");
			if (n == 0)
				return 0;
			held += size_t(n);
			continue;
		}
		*end = '\0';
		Request request{};
		if (!parse(line.data(), request))
			fail("a malformed request: ", line.data());
		run(request, argv + first_argument, argc - first_argument);
		size_t used = size_t(end + 1 - line.data());
		memmove(line.data(), end + 1, held - used);
		held -= used;
	}
}
