// One run as after a power-up (run.h): started with vfork and an exec of
// sh, timed with a pidfd, ended with the cgroup's kill, and looked at
// through the cgroup's and the driver's files.

#include "run.h"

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
#include <cstring>
#include <string_view>

extern char **environ;

namespace run
{
namespace
{

constexpr size_t copy_size = 16384; // an output's bytes moved at a time
constexpr long most_limit_ms = 1L << 30; // poll's timeout fits an int
static_assert(most_limit_ms <= 0x7fffffff);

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
bool processes_left(const Runner &runner)
{
	int fd = open(runner.procs_path.data(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail(runner, "cannot read ", runner.procs_path.data());
	char byte;
	ssize_t n = read(fd, &byte, 1);
	close(fd);
	return n > 0;
}

// cgroup.events says "populated 0" once its last process has exited; it
// notifies a change as POLLPRI.
void wait_until_empty(const Runner &runner)
{
	int fd = open(runner.events_path.data(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail(runner, "cannot read ", runner.events_path.data());
	for (;;) {
		std::array<char, 256> text{};
		ssize_t n = pread(fd, text.data(), text.size() - 1, 0);
		if (n < 0)
			fail(runner, "cannot read ", runner.events_path.data());
		if (std::string_view(text.data(), size_t(n))
			    .find("populated 1") == std::string_view::npos)
			break;
		pollfd change = { fd, POLLPRI, 0 };
		(void)poll(&change, 1, 100);
	}
	close(fd);
}

// Whether the folder holds anything but "." and "..".
bool holds_anything(const Runner &runner, const char *path)
{
	DIR *dir = opendir(path);
	if (dir == nullptr)
		fail(runner, "cannot read the run's upper layer ", path);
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
bool waited(const Runner &runner, pid_t pid, int &status)
{
	bool within = true;
	if (runner.limit_ms > 0) {
		int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
		if (pidfd < 0)
			fail(runner, "cannot watch a run's time limit");
		long end = now_ms() + runner.limit_ms;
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
				fail(runner, "cannot watch a run's time limit");
		}
		close(pidfd);
	}
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			fail(runner, "cannot wait for a run");
	return within;
}

// The run's environment and arguments, made before the fork: the child
// shares this process's memory until it execs.
void prepare(Runner &runner, const Request &request)
{
	bool cut = std::string_view(request.cut) != "-";
	size_t n = 0;
	for (char **v = environ; *v != nullptr && n < most_variables; ++v)
		if (strncmp(*v, "CUT=", 4) != 0)
			runner.variables[n++] = *v;
	if (cut) {
		size_t length = std::min(strlen(request.cut), path_size - 1);
		memcpy(runner.cut_variable.data(), "CUT=", 4);
		memcpy(runner.cut_variable.data() + 4, request.cut, length);
		runner.cut_variable[4 + length] = '\0';
		runner.variables[n++] = runner.cut_variable.data();
	}
	runner.variables[n] = nullptr;
	size_t a = 0;
	runner.arguments[a++] = const_cast<char *>("sh");
	runner.arguments[a++] = const_cast<char *>(request.file);
	if (!cut)
		for (int i = 0; i < runner.script_count; ++i)
			runner.arguments[a++] = runner.script_arguments[i];
	runner.arguments[a] = nullptr;
}

// The child between vfork and exec: system calls only.  A run that cannot
// start says why in its output and ends as a device's failure, 125.
[[noreturn]] void start(const Runner &runner, const Request &request, int out)
{
	dup2(out, STDOUT_FILENO);
	if (out != runner_output)
		dup2(out, STDERR_FILENO);
	if (write(runner.procs_fd, "0", 1) != 1)
		fail(runner, "cannot join the runs' cgroup", "", device_failed);
	if (chroot(request.root) != 0 || chdir("/root") != 0)
		fail(runner, "cannot enter /root in the run's root ",
		     request.root, device_failed);
	dup2(runner.null_fd, STDIN_FILENO);
	syscall(SYS_close_range, 3U, ~0U, 0U);
	execve("/bin/sh", runner.arguments.data(), runner.variables.data());
	fail(runner, "cannot run sh ", request.file, device_failed);
}

// Whether the driver shows the state cut, or one of its level 2.
bool still_shown(const Runner &runner, const char *cut)
{
	std::array<char, path_size> shown{};
	int fd = open(runner.cut_path.data(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail(runner, "cannot read ", runner.cut_path.data());
	long n = read_fully(fd, shown.data(), shown.size() - 1);
	close(fd);
	if (n < 0)
		fail(runner, "cannot read ", runner.cut_path.data());
	std::string_view state(shown.data(), size_t(n));
	if (state.ends_with('\n'))
		state.remove_suffix(1);
	std::string_view wanted = cut;
	return state.starts_with(wanted) &&
	       (state.size() == wanted.size() || state[wanted.size()] == '/');
}

// The run's first process, started; -1 when it cannot be.  The caller's
// variables stay out of vfork's frame.
[[gnu::noinline]] pid_t spawn(const Runner &runner, const Request &request,
			      int out)
{
	pid_t pid = vfork();
	if (pid == 0)
		start(runner, request, out);
	return pid;
}

// The run's output, an unnamed file, on outputs as run's: "RUN LENGTH\n"
// and the bytes.  What a process that outlived the run writes to it later
// is not kept.
void keep_output(const Runner &runner, int held, const char *number)
{
	std::array<char, copy_size> bytes{};
	off_t length = lseek(held, 0, SEEK_END);
	if (length < 0)
		fail(runner, "cannot read a run's output");
	if (length == 0)
		return;
	size_t n = strlen(number);
	memcpy(bytes.data(), number, n);
	bytes[n++] = ' ';
	std::array<char, 24> digits{};
	size_t d = digits.size();
	for (off_t left = length; left > 0; left /= 10)
		digits[--d] = char('0' + left % 10);
	memcpy(bytes.data() + n, digits.data() + d, digits.size() - d);
	n += digits.size() - d;
	bytes[n++] = '\n';
	if (write_fully(outputs, bytes.data(), n) < 0)
		fail(runner, "cannot keep a run's output");
	for (off_t at = 0; at < length;) {
		size_t want = size_t(std::min(length - at, off_t(copy_size)));
		ssize_t got = pread(held, bytes.data(), want, at);
		if (got <= 0 ||
		    write_fully(outputs, bytes.data(), size_t(got)) < 0)
			fail(runner, "cannot keep a run's output");
		at += got;
	}
}

// OUT's descriptor: the runner's output, an unnamed file for "@I", or the
// file OUT appended to.
int output_of(const Runner &runner, const char *out)
{
	if (std::string_view(out) == "-")
		return runner_output;
	if (out[0] == '@') {
		size_t n = strspn(out + 1, "0123456789");
		if (n == 0 || n > 20 || out[n + 1] != '\0')
			fail(runner, "a malformed output: ", out);
		return open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
	}
	return open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The limit's seconds, decimal.
bool read_limit(Runner &runner, const char *text)
{
	long seconds = 0;
	for (const char *c = text; *c != '\0'; ++c) {
		if (*c < '0' || *c > '9')
			return false;
		seconds = seconds * 10 + (*c - '0');
		if (seconds * 1000 > most_limit_ms)
			return false;
	}
	runner.limit_ms = seconds * 1000;
	return *text != '\0';
}

// dir/name into path; false when it does not fit.
bool path_in(Path &path, const char *dir, const char *name)
{
	if (strlen(dir) + strlen(name) + 2 > path.size())
		return false;
	strcpy(stpcpy(stpcpy(path.data(), dir), "/"), name);
	return true;
}

} // namespace

void fail(const Runner &runner, const char *what, const char *detail,
	  int status)
{
	iovec parts[] = {
		{ const_cast<char *>(runner.name), strlen(runner.name) },
		{ const_cast<char *>(": "), 2 },
		{ const_cast<char *>(what), strlen(what) },
		{ const_cast<char *>(detail), strlen(detail) },
		{ const_cast<char *>("\n"), 1 },
	};
	(void)!writev(STDERR_FILENO, parts, 5);
	_exit(status < 0 ? runner.failure_status : status);
}

bool open_runner(Runner &runner, const char *cgroup, const char *limit,
		 const char *parameters)
{
	if (!read_limit(runner, limit)) {
		write_message(
			runner.name,
			": the time limit is no number of seconds: ", limit);
		return false;
	}
	if (!path_in(runner.procs_path, cgroup, "cgroup.procs") ||
	    !path_in(runner.kill_path, cgroup, "cgroup.kill") ||
	    !path_in(runner.events_path, cgroup, "cgroup.events") ||
	    !path_in(runner.faults_path, parameters, "faults") ||
	    !path_in(runner.cut_path, parameters, "cut")) {
		write_message(runner.name, ": a path is too long: ", cgroup);
		return false;
	}
	runner.procs_fd = open(runner.procs_path.data(), O_WRONLY | O_CLOEXEC);
	runner.kill_fd = open(runner.kill_path.data(), O_WRONLY | O_CLOEXEC);
	runner.null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (runner.procs_fd < 0 || runner.kill_fd < 0 || runner.null_fd < 0) {
		write_message(runner.name, ": cannot open the runs' cgroup ",
			      cgroup);
		return false;
	}
	return true;
}

void keep_earlier(const Runner &runner, const char *path, const char *number)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	keep_output(runner, fd, number);
	close(fd);
}

Answer run_one(Runner &runner, const Request &request)
{
	bool judged = std::string_view(request.cut) != "-";
	if (judged && !write_text(runner.faults_path.data(), "\n"))
		fail(runner, "cannot clear the faults in ",
		     runner.faults_path.data());
	int out = output_of(runner, request.out);
	if (out < 0)
		fail(runner, "cannot open ", request.out);
	prepare(runner, request);
	pid_t pid = spawn(runner, request, out);
	if (pid < 0)
		fail(runner, "cannot start a run of ", request.file);
	Answer answer{};
	int status = 0;
	if (!waited(runner, pid, status))
		answer.status = 124;
	else if (WIFSIGNALED(status))
		answer.status = 128 + WTERMSIG(status);
	else
		answer.status = WEXITSTATUS(status);

	answer.left = processes_left(runner);
	if (answer.left) {
		if (write(runner.kill_fd, "1", 1) != 1)
			fail(runner, "cannot end what a run left running");
		wait_until_empty(runner);
	}
	if (request.out[0] == '@')
		keep_output(runner, out, request.out + 1);
	if (out != runner_output)
		close(out);
	answer.shown = !judged || still_shown(runner, request.shown != nullptr ?
							      request.shown :
							      request.cut);
	answer.used = holds_anything(runner, request.upper);
	return answer;
}

} // namespace run
