// sweep - the power cut runner: SCRIPT run with its flash writes recorded,
// then every cut state of them checked, or one kept (power-cut.sh sets the
// runs up, then becomes this).
//
//   sweep sweep|every [ARG...] 3>output 4>>outputs
//   sweep keep STATE [ARG...] 3>output 4>>outputs
//
// Runs /run/power-cut/script with the ARGs while the driver records (a part
// of a sweep takes the recording of another boot instead), as the options
// of /run/power-cut/options and /etc/device say.  Then goes through the cut
// states in the sweep's order (doc/power-cuts.md) and runs the judged run
// (BOOT, when there is one, then CHECK) at each state that no run before
// settles, or at every state with every; keep writes STATE onto the flash
// and runs the judged run there.  With depth=2, each of SCRIPT's states
// gets its own cut states of BOOT's recorded writes (its family), walked
// or taken from another, and so on at each depth (up to the driver's
// levels, CUT_LEVELS).  The outputs of the judged runs go onto
// descriptor 4, and the results to the states file, the host's contract
// (virtual_device/host/results.py), a line a run or a range of states, in
// the sweep's order, each of three forms:
//
//   NAME STATUS                the judged run at NAME (the Ith run from
//                              0; its output is the Ith in the outputs)
//   FIRST LAST RULE SOURCE     the states FIRST to LAST (of one level and
//                              family) take the result of the run SOURCE
//                              (a number), or the states of the same names
//                              of the family SOURCE ("S/", of SCRIPT's
//                              state S: SCRIPT's states FIRST to LAST take
//                              its whole family, a family's states its
//                              states), by RULE: pages (not read), equal
//                              (flash) or met (families)
//   @ WORD ...                 "@ family S M [again]": S's family of M
//                              entries of BOOT's follows, its recording
//                              made there or taken again; "@ chunk FIRST
//                              LAST": a part's run of cut points follows;
//                              "@ stopped NAME": the sweep stopped before
//                              NAME (--maxfail, the host's stop), the last
//                              line; "@ open WHY STATES CUTS NAME": a
//                              closure ended before no state was new (WHY:
//                              states, cuts or memory), at the state NAME
//
// With max_states (-n all), the closure: each state found, in the order
// found, is named by the first of its shortest paths, and has a line
// "NAME STATUS" or "NAME NAME pages RUN"; the results' "paths" has a line
// "NAME COUNT" for each, in that order (COUNT: the cuts that led to it).
//
// A part of a sweep asks the host for its cut points on /run/to-host and
// reads the answers on /run/from-host.  SIGTERM ends the sweep at the next
// state, with the results so far.
//
// Exit status: 0 when the sweep ended, or stopped early with its results
// (keep: the check's, 0 without one); 2 for a STATE that is no cut point,
// or bad arguments; 125 when the device failed.

#include "sweep.h"

#include "streams.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace
{

// ------------------------------------------------------------ options

bool decimal(const char *text, uint32_t &value)
{
	char *end = nullptr;
	unsigned long n = strtoul(text, &end, 10);
	if (end == text || *end != '\0' || n > UINT32_MAX)
		return false;
	value = uint32_t(n);
	return true;
}

bool option(Options &o, const char *argument)
{
	const char *equals = strchr(argument, '=');
	if (equals == nullptr)
		return false;
	std::string_view k(argument, size_t(equals - argument));
	const char *v = equals + 1;
	struct Text {
		std::string_view name;
		const char **value;
	};
	struct Number {
		std::string_view name;
		uint32_t *value;
	};
	const Text texts[] = {
		{ "mode", &o.mode },
		{ "limit", &o.limit },
		{ "parameters", &o.parameters },
		{ "proc", &o.proc },
		{ "cgroup", &o.cgroup },
		{ "results", &o.results },
		{ "roots", &o.roots },
		{ "layers", &o.layers },
		{ "renew", &o.renew },
		{ "check", &o.check },
		{ "boot", &o.boot },
		{ "record", &o.record },
		{ "kinds", &o.kinds },
		{ "models", &o.models },
		{ "shard", &o.shard },
		{ "index", &o.index },
	};
	const Number numbers_of[] = {
		{ "depth", &o.depth },
		{ "maxfail", &o.maxfail },
		{ "part", &o.part },
		{ "parts", &o.parts },
		{ "index_at", &o.index_at },
		{ "index_bytes", &o.index_bytes },
		{ "index_pages", &o.index_pages },
		{ "jobs", &o.jobs },
		{ "part_states", &o.part_states },
		{ "record_only", &o.record_only },
		{ "max_states", &o.max_states },
	};
	for (const Text &t : texts)
		if (t.name == k) {
			*t.value = v;
			return true;
		}
	for (const Number &n : numbers_of)
		if (n.name == k)
			return decimal(v, *n.value);
	return false;
}

// A torn state's name as its model and bytes: "torn", "prefixB", "erased"
// or "unreadable".
bool kind_cut(const char *kind, premise::Cut &c)
{
	std::string_view k = kind;
	c = premise::Cut{ 0, premise::half, 0 };
	if (k == "torn")
		return true;
	c.model = k == "erased"	    ? premise::erased_page :
		  k == "unreadable" ? premise::unreadable :
				      premise::prefix;
	if (c.model != premise::prefix)
		return true;
	return k.starts_with("prefix") && decimal(kind + 6, c.bytes);
}

// The torn states' names, split at the spaces of kinds (which it changes).
bool split_kinds(char *kinds)
{
	sweep.kinds_count = 0;
	for (char *word = strtok(kinds, " "); word != nullptr;
	     word = strtok(nullptr, " ")) {
		if (sweep.kinds_count == most_kinds ||
		    !kind_cut(word, sweep.kind_cuts[sweep.kinds_count]))
			return false;
		sweep.kinds[sweep.kinds_count++] = word;
	}
	return true;
}

// The models of the comma-separated list, a bit each; false for one that
// is none.
bool model_bits(const char *models, unsigned &bits)
{
	bits = 0;
	for (const char *at = models; *at != '\0';) {
		size_t length = strcspn(at, ",");
		std::string_view word(at, length);
		at += at[length] == ',' ? length + 1 : length;
		premise::Model m = word == "half"	? premise::half :
				   word == "prefix"	? premise::prefix :
				   word == "erased"	? premise::erased_page :
				   word == "unreadable" ? premise::unreadable :
							  premise::whole;
		if (m == premise::whole)
			return false;
		bits |= 1U << m;
	}
	return bits != 0;
}

// The options of a file of KEY=VALUE lines, as a shell sources them (a
// value in single quotes stands without them); others are left out.  The
// file stays in memory, where the options point.
void options_file(Options &o, const char *path, driver::Bytes &bytes)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("no options in ", path);
	size_t capacity = 1 << 16;
	void *at = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	long n = at == MAP_FAILED ? -1 : read_fully(fd, at, capacity - 1);
	close(fd);
	if (n < 0)
		fail("no options in ", path);
	bytes = driver::Bytes{ static_cast<uint8_t *>(at), size_t(n),
			       capacity };
	char *text = reinterpret_cast<char *>(bytes.data);
	text[n] = '\0';
	for (char *line = text; *line != '\0';) {
		char *end = strchr(line, '\n');
		char *next = end != nullptr ? end + 1 : line + strlen(line);
		if (end != nullptr)
			*end = '\0';
		char *equals = strchr(line, '=');
		if (equals != nullptr && equals[1] == '\'' &&
		    next - equals > 2 && strrchr(equals + 2, '\'') != nullptr) {
			memmove(equals + 1, equals + 2, strlen(equals + 2) + 1);
			*strrchr(equals + 1, '\'') = '\0';
		}
		(void)option(o, line);
		line = next;
	}
}

// The runs' roots that power-cut.sh made: the folders 0, 1, ... of roots.
uint32_t roots_made(const char *roots)
{
	uint32_t count = 0;
	for (;; ++count) {
		Line path{};
		add(add(add(path, roots), "/"), count);
		if (access(c_str(path), F_OK) != 0)
			break;
	}
	if (count == 0)
		fail("no roots for the runs in ", roots);
	return count;
}

} // namespace

int main(int argc, char **argv)
{
	Options &o = sweep.options;
	driver::Bytes options_text{}, device_text{};
	if (argc < 2) {
		write_message(
			"usage: sweep sweep|every [ARG...] | keep STATE [ARG...] (power-cut.sh)\n");
		return bad_arguments;
	}
	o.mode = argv[1];
	const char *state = argc > 2 && strcmp(o.mode, "keep") == 0 ? argv[2] :
								      nullptr;
	o.arguments = argv + (state != nullptr ? 3 : 2);
	o.argument_count = argc - (state != nullptr ? 3 : 2);
	options_file(o, "/run/power-cut/options", options_text);
	options_file(o, "/etc/device", device_text);
	std::array<char, 256> kinds{};
	if (strlen(o.kinds) >= kinds.size() || o.parts == 0 ||
	    o.part_states == 0 ||
	    (strcmp(o.mode, "keep") == 0 && state == nullptr))
		fail("the options are none of a sweep's (/run/power-cut/options)");
	strcpy(kinds.data(), o.kinds);
	if (!split_kinds(kinds.data()))
		fail("no torn states of the name ", o.kinds);
	if (!model_bits(o.models, sweep.log.models))
		fail("no flash models of the name ", o.models);
	o.roots_count = roots_made(o.roots);
	if (o.part > 0)
		told_as_part(o.part, o.parts);
	take_stop_signal();
	sweep.every = strcmp(o.mode, "every") == 0;
	sweep.closure = o.max_states != 0;
	sweep.levels = sweep.closure ? premise::most_levels :
				       std::max(o.depth, 1U);
	if (sweep.levels > premise::most_levels)
		fail("more cuts than the sweep can follow (depth)");
	sweep.driver = { o.parameters, o.proc };
	runner.name = "fresh-run";
	runner.failure_status = device_failed;
	if (!run::open_runner(runner, o.cgroup, o.limit, o.parameters))
		return device_failed;
	runner.script_arguments = o.arguments;
	runner.script_count = o.argument_count;
	if (o.part > 0)
		taken_recording();
	else
		recorded_script();
	if (state != nullptr)
		return keep(state);

	uint32_t total = o.pages * (sweep.kinds_count + 1) + 1;
	Line line{};
	add(add(line, total), "\n");
	result_file("total", std::string_view(line.text.data(), line.size));
	// A sweep worth sharing among jobs boots hands the recording over and
	// sweeps the first part; one kept for parts elsewhere ends here.  With
	// -j (part_states 1), each of the jobs' boots takes a part at once;
	// else one of part_states states at least is shared among up to the
	// jobs, which the host boots while the rate so far says they pay.
	// A closure is found in one part: its states are known only as it goes.
	uint32_t split = sweep.closure ? 1 :
			 o.part_states == 1 ?
					 std::min({ total, o.jobs, o.pages }) :
			 total >= o.part_states ? std::min(o.jobs, o.pages) :
						  1;
	if (o.record_only != 0)
		kept_for_parts(split);
	if (o.part == 0 && split > 1)
		handed_over(split);
	o.total = total;
	const char *unit = strcmp(o.record, "1") != 0 ?
				   " erase and page entries" :
			   o.pages == 1 ? " page" :
					  " pages";
	line = Line{};
	if (o.shard[0] != '\0') {
		std::array<uint32_t, 2> v{};
		if (!numbers(o.shard, v.data(), v.size()))
			fail("a shard of no cut points: ", o.shard);
		sweep.first = v[0];
		sweep.last = v[1];
		count_swept();
		add(add_count(add(line, "checking "), uint64_t(sweep.swept)),
		    " cut states, of cut points ");
		add(add_count(add(add_count(add(add_count(line, sweep.first),
						" to "),
					    sweep.last),
				  " of "),
			      o.pages),
		    unit);
	} else if (o.part > 0) {
		add(add(add_count(add(line, "checking the cut states of "),
				  o.pages),
			unit),
		    " that the host hands this device");
	} else if (sweep.closure) {
		add(add_count(
			    add(line,
				"checking every state that cuts of SCRIPT and BOOT leave, from the "),
			    total),
		    total == 1 ? " cut state of " : " cut states of ");
		add(add_count(line, o.pages), unit);
	} else {
		add(add_count(add(line, "checking "), total),
		    total == 1 ? " cut state of " : " cut states of ");
		add_count(line, o.pages);
		add(line, unit);
		if (o.depth >= 2)
			add(line, ", each with BOOT's cut states");
		if (o.depth >= 3)
			add(add(add(line, ", "), o.depth), " cuts deep");
	}
	say(line);

	Line path{};
	sweep.states_fd = open(c_str(add(add(path, o.results), "/states")),
			       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (sweep.states_fd < 0)
		fail("the sweep's results could not be written");
	load_index(0);
	sweep.start = now_centis();
	sweep.next = sweep.start + progress_every;
	if (o.shard[0] != '\0') {
		points();
	} else if (o.part > 0) {
		while (taken())
			points();
	} else if (sweep.closure) {
		closure();
	} else {
		sweep.first = 0;
		sweep.last = o.pages;
		sweep.swept = o.total;
		points();
	}
	sweep_ended();
	return 0;
}
