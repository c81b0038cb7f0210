// One run of SCRIPT, BOOT or CHECK as after a power-up: in the runs' cgroup,
// chrooted into a root of its own, from /root, its standard input empty,
// within the time limit; whatever it left running is ended before the
// answer (doc/power-cuts.md, "Every run as after a power-up"): fresh-run,
// the library of the sweep's runs.
#pragma once

#include <array>
#include <cstddef>

namespace run
{

constexpr size_t path_size = 4096; // a path, or a request's line
constexpr size_t most_variables = 256; // of the runs' environment
constexpr size_t most_arguments = 256; // of SCRIPT
constexpr int runner_output = 3; // OUT "-": the runner's own output
constexpr int outputs = 4; // OUT "@I": the judged runs' outputs, appended
constexpr int device_failed = 125; // a run's status when it cannot start

using Path = std::array<char, path_size>;

// What a run is: its root and the upper layer of that root's overlay,
// where its output goes ("-", "@I" or a file appended to), the file sh
// runs, the state it judges ("-" for SCRIPT's run), and the state that
// the driver shows for it (nullptr: that one).
struct Request {
	const char *root, *upper, *out, *file, *cut;
	const char *shown = nullptr;
};

// What a run gave: its status (124 past the limit, 128+N after signal N),
// whether it left processes in the cgroup, whether its upper layer holds
// anything, and whether the driver still shows the state it judged.
struct Answer {
	int status;
	bool left, used, shown;
};

// The runs' cgroup and the driver's files, held for all the runs.
struct Runner {
	Path procs_path, kill_path, events_path, faults_path, cut_path;
	int procs_fd; // the cgroup's cgroup.procs, which a run joins
	int kill_fd; // its cgroup.kill
	int null_fd; // /dev/null, each run's standard input
	long limit_ms; // each run's time limit, 0 for none
	char **script_arguments; // SCRIPT's ARGs
	int script_count; // and their number
	int failure_status; // the exit status when a run cannot be served
	const char *name; // the messages' first word: "fresh-run"
	// The run's environment and arguments, made before each vfork.
	std::array<char *, most_variables + 2> variables;
	std::array<char, path_size + 4> cut_variable;
	std::array<char *, most_arguments + 3> arguments;
};

// One line to standard error, the runner's name and the texts, and exit
// with status.
[[noreturn]] void fail(const Runner &runner, const char *what,
		       const char *detail = "", int status = -1);

// The runner over the cgroup's folder, a limit of seconds (decimal text)
// and the driver's parameters' folder; false when the limit is not a number
// or the cgroup's files cannot be opened (after a line to standard error).
bool open_runner(Runner &runner, const char *cgroup, const char *limit,
		 const char *parameters);

// Runs one request to its end, with what it left running; a failure of the
// runner's own ends the process with the runner's failure status.
Answer run_one(Runner &runner, const Request &request);

// The bytes of the file at path, an earlier run's output, kept on outputs
// as the Ith run's, before that run's own.
void keep_earlier(const Runner &runner, const char *path, const char *number);

} // namespace run
