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

#include "run.h"
#include "streams.h"

#include <unistd.h>

#include <array>
#include <cstring>

namespace
{

constexpr int first_argument = 4; // SCRIPT's, in fresh-run's own

// Splits a request's line (its newline replaced by a NUL) at its spaces.
bool parse(char *line, run::Request &request)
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

// Formats "STATUS LEFT USED SHOWN\n" and writes it.
void answer(const run::Runner &runner, run::Answer got)
{
	std::array<char, 16> text{};
	size_t n = text.size();
	text[--n] = '\n';
	text[--n] = got.shown ? '1' : '0';
	text[--n] = ' ';
	text[--n] = got.used ? '1' : '0';
	text[--n] = ' ';
	text[--n] = got.left ? '1' : '0';
	text[--n] = ' ';
	int status = got.status;
	do {
		text[--n] = char('0' + status % 10);
		status /= 10;
	} while (status > 0);
	if (write_fully(STDOUT_FILENO, text.data() + n, text.size() - n) < 0)
		run::fail(runner, "cannot answer the runner");
}

run::Runner runner{};

} // namespace

int main(int argc, char **argv)
{
	runner.name = "fresh-run";
	runner.failure_status = 1;
	if (argc < first_argument ||
	    argc - first_argument > int(run::most_arguments)) {
		write_message(
			"usage: fresh-run CGROUP LIMIT PARAMETERS [ARG...] (doc/power-cuts.md)\n");
		return 2;
	}
	if (!run::open_runner(runner, argv[1], argv[2], argv[3]))
		return 2;
	runner.script_arguments = argv + first_argument;
	runner.script_count = argc - first_argument;

	std::array<char, run::path_size> line{};
	size_t held = 0;
	for (;;) {
		char *end =
			static_cast<char *>(memchr(line.data(), '\n', held));
		if (end == nullptr) {
			if (held == line.size())
				run::fail(runner, "a request is too long");
			ssize_t n = read(STDIN_FILENO, line.data() + held,
					 line.size() - held);
			if (n < 0)
				run::fail(runner,
					  "cannot read the runner's requests");
			if (n == 0 && held > 0)
				run::fail(runner,
					  "a request without its newline");
			if (n == 0)
				return 0;
			held += size_t(n);
			continue;
		}
		*end = '\0';
		run::Request request{};
		if (!parse(line.data(), request))
			run::fail(runner, "a malformed request: ", line.data());
		answer(runner, run::run_one(runner, request));
		size_t used = size_t(end + 1 - line.data());
		memmove(line.data(), end + 1, held - used);
		held -= used;
	}
}
