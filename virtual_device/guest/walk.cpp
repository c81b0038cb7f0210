// The sweep's walk through the cut states of a recorded script (sweep.h):
// the runs and the lines of the results that every part of the runner
// shares, then the walk over a path of cuts (SCRIPT's states, and at each
// the power-up's states recorded there, as deep as the sweep goes: the
// same rules at every level), its progress lines, --maxfail, a part's
// requests for cut points, and the closure (every state that any number
// of cuts leaves, each flash once, level by level).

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

Sweep sweep{};
run::Runner runner; // apart from sweep, whose defaults are not zero
static std::array<char, 65536> states_buffer;
static volatile sig_atomic_t stop_asked = 0;

static void on_term(int)
{
	stop_asked = 1;
}

void take_stop_signal()
{
	struct sigaction term = {};
	term.sa_handler = on_term;
	term.sa_flags = SA_RESTART;
	sigaction(SIGTERM, &term, nullptr);
}

// Milliseconds since boot, for the judged runs' time.
static long now_ms()
{
	timespec t{};
	clock_gettime(CLOCK_BOOTTIME, &t);
	return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

long now_centis()
{
	return now_ms() / 10;
}

// ------------------------------------------------------------ text

// Appends the decimal digits of n to text at *at.
static void put_number(char *text, size_t &at, uint64_t n)
{
	std::array<char, 24> digits{};
	size_t d = digits.size();
	do {
		digits[--d] = char('0' + n % 10);
		n /= 10;
	} while (n > 0);
	memcpy(text + at, digits.data() + d, digits.size() - d);
	at += digits.size() - d;
}

Line &add(Line &line, std::string_view words)
{
	size_t n = std::min(words.size(), line.text.size() - 32 - line.size);
	memcpy(line.text.data() + line.size, words.data(), n);
	line.size += n;
	return line;
}

Line &add(Line &line, uint64_t n)
{
	put_number(line.text.data(), line.size, n);
	return line;
}

Line &add_count(Line &line, uint64_t n)
{
	std::array<char, 24> digits{};
	size_t d = 0;
	put_number(digits.data(), d, n);
	for (size_t i = 0; i < d; ++i) {
		if (i != 0 && (d - i) % 3 == 0)
			add(line, ",");
		line.text[line.size++] = digits[i];
	}
	return line;
}

const char *c_str(Line &line)
{
	line.text[line.size] = '\0';
	return line.text.data();
}

void result_file(const char *name, std::string_view text)
{
	Line path{};
	add(add(add(path, sweep.options.results), "/"), name);
	int fd = open(c_str(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
		      0644);
	bool done = fd >= 0 && write_fully(fd, text.data(), text.size()) ==
				       long(text.size());
	if (fd >= 0)
		done = close(fd) == 0 && done;
	if (!done)
		fail("the results' ", name, " could not be written");
}

void told_as_part(uint32_t part, uint32_t parts)
{
	static std::array<char, 64> told;
	Line line{};
	add(add(add(add(add(line, " (part "), part), " of "), parts), ")");
	size_t n = std::min(line.size, told.size() - 1);
	memcpy(told.data(), line.text.data(), n);
	told[n] = '\0';
	sweep.options.told_part = told.data();
}

static Line &add_signed(Line &line, int64_t n)
{
	if (n < 0) {
		add(line, "-");
		n = -n;
	}
	return add_count(line, uint64_t(n));
}

// "device (part P of N): " and the line to standard error, in one write.
void say(const Line &line)
{
	Line out{};
	add(add(add(out, "device"), sweep.options.told_part), ": ");
	add(out, std::string_view(line.text.data(), line.size));
	out.text[out.size++] = '\n';
	(void)!write(STDERR_FILENO, out.text.data(), out.size);
}

void fail(const Line &line)
{
	say(line);
	_exit(device_failed);
}

void fail(std::string_view words, std::string_view name, std::string_view more)
{
	Line line{};
	add(add(add(line, words), name), more);
	fail(line);
}

// ------------------------------------------------------- the states file

static void flush_states()
{
	if (sweep.held > 0 &&
	    write_fully(sweep.states_fd, states_buffer.data(), sweep.held) < 0)
		fail("the sweep's results could not be written");
	sweep.held = 0;
}

void emit(const Line &line)
{
	if (sweep.held + line.size + 1 > states_buffer.size())
		flush_states();
	memcpy(states_buffer.data() + sweep.held, line.text.data(), line.size);
	sweep.held += line.size;
	states_buffer[sweep.held++] = '\n';
}

// ------------------------------------------------------------ names

// A state's name: prefix, k, and "-kind" when kind is given.
Name state_name(const char *prefix, uint32_t k, const char *kind)
{
	Name name{};
	size_t at = strlen(prefix);
	memcpy(name.data(), prefix, at);
	put_number(name.data(), at, k);
	if (kind != nullptr) {
		name[at++] = '-';
		size_t n = std::min(strlen(kind), name.size() - at - 1);
		memcpy(name.data() + at, kind, n);
		at += n;
	}
	name[at] = '\0';
	return name;
}

static memo::Key key(uint64_t a, uint64_t b = 0)
{
	return memo::Key{ a, b };
}

[[noreturn]] static void no_memory()
{
	fail("no memory is left for the sweep's states");
}

static uint32_t keep_name(const char *name)
{
	uint32_t offset = memo::add(sweep.names, name);
	if (offset == no_value)
		no_memory();
	return offset;
}

static void remember(memo::Table &table, memo::Key k, uint32_t value,
		     bool keep_first)
{
	if (!memo::put(table, k, value, keep_first))
		no_memory();
}

// ------------------------------------------------------ the driver

// The view of the state shown, from the driver: its digest, its torn
// pages and the pages read since it was set (into reads).
static void read_view()
{
	cut_view view{};
	if (!driver::read_proc(sweep.driver, "view", sweep.bytes, true) ||
	    sweep.bytes.size < sizeof(view))
		fail("the driver gave no view of the cut state");
	memcpy(&view, sweep.bytes.data, sizeof(view));
	if (view.ranges > CUT_VIEW_RANGES ||
	    sweep.bytes.size !=
		    sizeof(view) + size_t(view.ranges) * sizeof(cut_range))
		fail("the driver's view of the cut state is cut short");
	sweep.digest = view.digest;
	sweep.torn = premise::Torn{ view.torn_first, view.torn_count,
				    view.torn_hash, view.torn_unreadable != 0 };
	premise::clear(sweep.reads);
	for (uint32_t r = 0; r < view.ranges; ++r) {
		cut_range range{};
		memcpy(&range,
		       sweep.bytes.data + sizeof(view) + r * sizeof(range),
		       sizeof(range));
		if (!premise::add(sweep.reads, range.first, range.last))
			no_memory();
	}
	premise::join(sweep.reads);
}

// The state name shown, of the level given, its cut c.
static void show(const char *name, uint32_t level, premise::Cut c)
{
	if (!driver::put(sweep.driver, "cut", name))
		fail("the driver refused the cut state ", name);
	read_view();
	premise::show(sweep.log, level, c, sweep.torn);
}

Line level_file(const char *stem, uint32_t level)
{
	Line file{};
	add(file, stem);
	if (level != 0)
		add(file, level + 1);
	c_str(file);
	return file;
}

void load_index(uint32_t level)
{
	Line file = level_file("index", level);
	if (!driver::read_proc(sweep.driver, c_str(file), sweep.bytes))
		fail("the driver gave no ", c_str(file));
	if (!premise::load_level(sweep.log, level, sweep.bytes.data,
				 sweep.bytes.size))
		fail("the driver's ", c_str(file), " is none of this sweep's");
}

// L for the view: how far the pages of a set (nullptr: every page) keep
// their content, clamped to most.
static uint32_t until(premise::Set *set, uint32_t most)
{
	uint32_t value = premise::next_change(sweep.log, set);
	return value < most ? value : most;
}

void writers_of(const char *level, const char *file)
{
	Line path{};
	add(add(path, sweep.options.results), "/writers");
	if (!driver::copy_writers(sweep.driver, file, level, c_str(path)))
		fail("the writers of ", level, " could not be kept");
}

// ---------------------------------------------------------- the host

// "WORD P RUNS MS" (P: this part's number; its judged runs so far and
// their milliseconds) to the host; false when it cannot be.
static bool told_host(const char *word)
{
	Line line{};
	add(add(add(line, word), sweep.options.part), " ");
	add(add(add(add(line, sweep.runs), " "), sweep.run_ms), "\n");
	int fd = open("/run/to-host", O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool done = write_fully(fd, line.text.data(), line.size) ==
		    long(line.size);
	close(fd);
	return done;
}

bool asked_host(HostAnswer &answer)
{
	if (sweep.host_answers <= 0) {
		sweep.host_answers = open("/run/from-host", O_RDWR | O_CLOEXEC);
		if (sweep.host_answers < 0)
			fail("no channel to the host");
	}
	if (!told_host("next "))
		fail("no channel to the host");
	std::array<char, 128> line{};
	size_t held = 0;
	while (held < line.size() - 1) {
		ssize_t n = read(sweep.host_answers, line.data() + held, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0 || line[held] == '\n')
			break;
		++held;
	}
	line[held] = '\0';
	if (strncmp(line.data(), "take ", 5) != 0)
		return false;
	size_t length = std::min(held - 5, answer.size() - 1);
	memcpy(answer.data(), line.data() + 5, length);
	answer[length] = '\0';
	return true;
}

// ------------------------------------------------------------- runs

// Says how many runs left processes, and how many writes the driver
// refused from processes outside the runs' cgroup.
void said_left()
{
	if (sweep.left > 0) {
		Line line{};
		add(add_count(line, sweep.left),
		    " of the runs left processes running; each run's were ended at its end");
		say(line);
	}
	uint32_t refused = 0;
	if (!driver::number(sweep.driver, "refused", refused) || refused == 0)
		return;
	Line line{};
	if (refused == 1)
		add(line,
		    "1 write to the flash from a process outside the runs' cgroup was refused");
	else
		add(add(line, refused),
		    " writes to the flash from processes outside the runs' cgroup were refused");
	say(line);
}

// The end of a sweep: its time, and the driver's cut state cleared.
void sweep_ended()
{
	flush_states();
	if (close(sweep.states_fd) != 0)
		fail("the sweep's results could not be written");
	Line text{};
	add(add(text, uint64_t(now_centis() - sweep.start)), "\n");
	result_file("centiseconds",
		    std::string_view(text.text.data(), text.size));
	text = Line{};
	add(add(text, sweep.run_ms), "\n");
	result_file("run_milliseconds",
		    std::string_view(text.text.data(), text.size));
	if (sweep.closure)
		closure_ended();
	(void)driver::put(sweep.driver, "cut", "");
	said_left();
}

// The sweep stopped before the state name, by the host's stop or after
// maxfail failing runs: the states so far are the results.
[[noreturn]] static void stopped(const char *name)
{
	Line line{};
	emit(add(add(line, "@ stopped "), name));
	// The host then hands out no more cut points; the results are this
	// part's all the same when it is gone.
	if (sweep.options.shard[0] == '\0' && sweep.options.part != 0)
		(void)told_host("stopped ");
	for (uint32_t level = 1; level < sweep.levels; ++level) {
		Line record = level_file("record", level);
		(void)driver::put(sweep.driver, c_str(record), "0");
	}
	sweep_ended();
	_exit(0);
}

bool stop_now()
{
	return stop_asked != 0;
}

// The roots made anew after the last one was used.
static void renew()
{
	if (++sweep.root < sweep.options.roots_count)
		return;
	const char *arguments[] = { "sh", sweep.options.renew, "renew",
				    nullptr };
	pid_t pid = fork();
	if (pid == 0) {
		execv("/bin/sh", const_cast<char **>(arguments));
		_exit(127);
	}
	int status = 0;
	while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		fail("the runs' roots could not be made anew");
	sweep.root = 0;
}

// A run of file with its output to out, judging the state cut.
run::Answer run_in(const char *out, const char *file, const char *cut,
		   const char *shown)
{
	Line root{}, upper{};
	add(add(add(root, sweep.options.roots), "/"), sweep.root);
	add(add(add(add(upper, sweep.options.layers), "/"), sweep.root),
	    "/upper");
	run::Request request = { c_str(root), c_str(upper), out,
				 file,	      cut,	    shown };
	run::Answer answer = run::run_one(runner, request);
	// A run that the stop ended leaves its processes to the stop's kill.
	sweep.left += answer.left && !stop_now() ? 1 : 0;
	if (answer.used)
		renew();
	return answer;
}

// The judged run at a state: BOOT to its end, when there is one, then
// CHECK; CHECK's status, or 124 when BOOT ran past the limit.
run::Answer judge(const char *name, const char *out)
{
	if (sweep.options.boot[0] != '\0') {
		run::Answer answer = run_in(out, sweep.options.boot, name);
		if (answer.status == 124)
			return answer;
	}
	return run_in(out, sweep.options.check, name);
}

// The judged run at the state name, its output kept as run runs's.  With
// recorded, the state's run of BOOT is that recording, and CHECK runs on
// the flash it left, the state shown (shown).
static void check(const char *name, const Above *recorded = nullptr,
		  const char *shown = nullptr)
{
	if (sweep.options.maxfail != 0 && sweep.failed >= sweep.options.maxfail)
		stopped(name);
	Line out{};
	add(add(out, "@"), sweep.runs);
	long began = now_ms();
	run::Answer answer{ 124, false, false, true };
	if (recorded == nullptr) {
		answer = judge(name, c_str(out));
	} else {
		Line words = level_file(
			boot_output, uint32_t(recorded - sweep.above.data()));
		run::keep_earlier(runner, c_str(words), c_str(out) + 1);
		if (recorded->boot_status != 124)
			answer = run_in(c_str(out), sweep.options.check, name,
					shown);
	}
	sweep.run_ms += uint64_t(now_ms() - began);
	if (stop_now())
		stopped(name);
	if (!answer.shown)
		fail("the check at ", name,
		     " ended the driver's cut state (page-flash-load?); the sweep stops");
	Line line{};
	emit(add(add(add(line, name), " "), uint64_t(answer.status)));
	sweep.runs++;
	if (answer.status != 0)
		sweep.failed++;
}

namespace
{

// A state of the closure, a flash that a path of cuts leaves: its name
// (in sweep.names), the path's first that reached it (the shortest, each
// level whole before the next), the state it was found above (none: one
// of SCRIPT's), its cuts, its last cut, and the cuts that led to it.
// Expanded, it is a family too: the runs of its cut states that reached
// one state each (runs_count of them from runs_first), and where its walk
// met an earlier family (met_family's state of the same place on).
struct Found {
	uint32_t name, parent, depth, paths;
	premise::Cut cut;
	uint32_t runs_first, runs_count, met_family, met_place;
};

// A run of neighbouring cut states of a family, from the place first in
// its order (0 for K 0, then each torn state and the next whole one),
// that showed the flash of the state found id.
struct Run {
	uint32_t family, first, count, id;
};

// The states found, in the order found, and the runs of the families;
// the states by their flash, and the runs by the writes of their family
// and their flash; the state whose recording each level holds (none:
// none held).
struct Closure {
	Found *states; // capacity of them, mapped
	size_t count, capacity;
	Run *runs; // runs_capacity of them, mapped
	size_t runs_count, runs_capacity;
	memo::Table by_flash, run_by_writes;
	std::array<uint32_t, premise::most_levels> held;
	uint32_t deepest; // the most cuts of a state found
	uint32_t expanded; // the states whose BOOT was recorded, in order
} closed{};

// ------------------------------------------------------------ progress

// Says every 10 s how far the sweep is; at one level, with the time left
// at the rate so far.
void progress()
{
	sweep.ticks = 0;
	long now = now_centis();
	if (now < sweep.next)
		return;
	Line line{};
	if (sweep.closure) {
		// The time left for the states found so far, at the rate so far.
		int64_t left_s = (now - sweep.start) *
				 int64_t(closed.count - closed.expanded) /
				 std::max<int64_t>(closed.expanded, 1) / 100;
		add(add_count(line, closed.expanded), " of ");
		add(add_count(line, closed.count), " states found taken, ");
		add(add(add_count(line, sweep.runs), " ran, "), closed.deepest);
		add(line, closed.deepest == 1 ? " cut deep; about " :
						" cuts deep; about ");
		add_signed(line, left_s / 60);
		add(line, " min ");
		add_signed(line, left_s % 60);
		add(line, " s left for those");
	} else if (sweep.levels > 1) {
		add(add_count(line, sweep.runs),
		    " checked, at SCRIPT's cut point ");
		add_count(add(add_count(line, sweep.walks[0].k), " of "),
			  sweep.options.pages);
	} else {
		int64_t reached = sweep.done_states +
				  int64_t(sweep.walks[0].k - sweep.first) *
					  (sweep.kinds_count + 1) +
				  1;
		int64_t all = sweep.done_states + sweep.swept +
			      (sweep.ahead_known ? sweep.ahead : 0);
		int64_t left_s =
			(now - sweep.start) * (all - reached) / reached / 100;
		add_signed(add(line, ""), reached);
		add(line, " of ");
		if (sweep.ahead_known)
			add(line, "about ");
		add_signed(line, all);
		add(add_count(add(line, " states accounted for, "), sweep.runs),
		    " checked, about ");
		add_signed(line, left_s / 60);
		add(line, " min ");
		add_signed(line, left_s % 60);
		add(line, " s left");
	}
	say(line);
	sweep.next = now + progress_every;
}

// ------------------------------------------------------------ the walk

// A state of a level of the walk: its name and its cut, kind the index of
// its torn state's name in kinds, or none for a whole one.
constexpr uint32_t none = UINT32_MAX;

struct State {
	Name name;
	premise::Cut cut;
	uint32_t kind;
};

State state_of(const char *prefix, uint32_t k, uint32_t kind)
{
	State st{};
	st.kind = kind;
	st.name = state_name(prefix, k,
			     kind == none ? nullptr : sweep.kinds[kind]);
	st.cut = kind == none ? premise::Cut{ k, premise::whole, 0 } :
				premise::Cut{ k, sweep.kind_cuts[kind].model,
					      sweep.kind_cuts[kind].bytes };
	return st;
}

// The state after st in the sweep's order, which is not its level's last.
State after(const char *prefix, const State &st)
{
	uint32_t kind = st.kind == none ? 0 : st.kind + 1;
	if (kind < sweep.kinds_count)
		return state_of(prefix, st.cut.k, kind);
	return state_of(prefix, st.cut.k + 1, none);
}

// The state before st, which is not its level's first.
State before(const char *prefix, const State &st)
{
	if (st.kind == none)
		return state_of(prefix, st.cut.k - 1,
				sweep.kinds_count != 0 ? sweep.kinds_count - 1 :
							 none);
	return state_of(prefix, st.cut.k, st.kind == 0 ? none : st.kind - 1);
}

// The last state of a level's walk, whole.
State last_of(uint32_t level, uint32_t k)
{
	return state_of(sweep.walks[level].prefix.data(), k, none);
}

// The states file's line of a range of states, first to last, each
// settled by rule with the result of source: a run's number, or the
// family ("P/", of the state P) whose states of the same names it takes.
void emit_range(const char *first, const char *last, const char *rule,
		std::string_view source)
{
	Line line{};
	emit(add(add(add(add(add(add(add(line, first), " "), last), " "), rule),
		     " "),
		 source));
}

void emit_family_range(const char *first, const char *last, const char *rule,
		       std::string_view family)
{
	std::array<char, name_size + 1> source{};
	size_t n = std::min(family.size(), name_size - 1);
	memcpy(source.data(), family.data(), n);
	source[n] = '/';
	emit_range(first, last, rule, std::string_view(source.data(), n + 1));
}

void emit_range(const char *first, const char *last, const char *rule,
		uint32_t run)
{
	Line number{};
	add(number, run);
	emit_range(first, last, rule,
		   std::string_view(number.text.data(), number.size));
}

// The name of a torn state's kind, of its model and bytes.
uint32_t kind_of(const premise::Cut &c)
{
	for (uint32_t i = 0; i < sweep.kinds_count; ++i)
		if (sweep.kind_cuts[i].model == c.model &&
		    sweep.kind_cuts[i].bytes == c.bytes)
			return i;
	return none;
}

// Where the state under way at a level comes in its order.
uint64_t place_at(uint32_t level)
{
	return premise::place_of(sweep.walks[level].cut);
}

// The pages read in the state shown, of a level above the families of the
// levels below it, join each of them: what their states depend on.
void reads_join(uint32_t level)
{
	for (uint32_t below = 0; below < level; ++below)
		for (size_t r = 0; r < sweep.reads.count; ++r)
			if (!premise::add_to_family(sweep.above[below].family,
						    sweep.log,
						    sweep.reads.ranges[r].first,
						    sweep.reads.ranges[r].last,
						    place_at(below + 1)))
				no_memory();
}

// The state shown, of a level, took a result from outside the families
// below it that began after the run since (nullptr: from outside every
// one): each of them takes every page of its state that the levels above
// do not hide.
void widen(uint32_t level, const uint32_t *since)
{
	for (uint32_t below = 0; below < level; ++below)
		if ((since == nullptr ||
		     *since < sweep.above[below].family_first) &&
		    !premise::family_view(sweep.above[below].family, sweep.log,
					  place_at(below + 1)))
			no_memory();
}

// A memo's key of a digest at a level.
memo::Key level_key(uint64_t digest, uint32_t level, uint64_t more = 0)
{
	return key(digest ^ (uint64_t(level) * 0x9e3779b97f4a7c15ULL), more);
}

// Whether the whole state st of a level above 0 meets an earlier family: the
// state of the same name there had the same flash, and the power-up
// recorded there wrote what it wrote here.  Else the state is noted for
// later families.
bool met(uint32_t level, const State &st)
{
	const char *name = st.name.data();
	memo::Key k =
		level_key(sweep.above[level - 1].writes, level, sweep.digest);
	const uint32_t *seen = memo::find(sweep.state_by_writes, k);
	const char *own = strrchr(name, '/');
	const char *that = seen != nullptr ?
				   strrchr(memo::at(sweep.names, *seen), '/') :
				   nullptr;
	if (that == nullptr || strcmp(that, own) != 0) {
		if (seen == nullptr)
			remember(sweep.state_by_writes, k, keep_name(name),
				 true);
		return false;
	}
	widen(level, nullptr);
	const char *owner = memo::at(sweep.names, *seen);
	Walking &w = sweep.walks[level];
	emit_family_range(name, last_of(level, w.count).name.data(), "met",
			  std::string_view(owner, size_t(that - owner)));
	w.joined = true;
	return true;
}

// A state st of a level that took run by's result by its flash, and the
// states after it up to where any page changes, which show that flash too.
void same_flash(uint32_t level, const State &st, uint32_t by)
{
	Walking &w = sweep.walks[level];
	uint32_t to = until(nullptr, w.count);
	if (to <= st.cut.k) {
		emit_range(st.name.data(), st.name.data(), "equal", by);
		return;
	}
	emit_range(st.name.data(), last_of(level, to).name.data(), "equal", by);
	w.k = to;
	w.jumped = true;
}

// Whether st, of a level above 0, is the state at which the power-up below
// it was just recorded, before any of its writes: the recording is its run
// of BOOT (BOOT's writes are a function of the flash it read).
bool recorded_here(uint32_t level, const State &st)
{
	return level != 0 && !sweep.every && sweep.above[level - 1].fresh &&
	       st.cut.k == 0 && st.cut.model == premise::whole;
}

// The judged run at st, recorded_here's: CHECK on the flash the recording
// left, its output after the recorded BOOT's; then st shown again.  What
// the run depended on (returned): the pages the recording read, and those
// CHECK read that BOOT's writes do not show.
premise::Set *recorded_run(uint32_t level, const State &st)
{
	const Above &a = sweep.above[level - 1];
	State end = last_of(level, sweep.walks[level].count);
	show(end.name.data(), level, end.cut);
	check(st.name.data(), &a, end.name.data());
	read_view();
	reads_join(level);
	premise::Set &depended = sweep.depended;
	if (!premise::copy(depended, a.kept))
		no_memory();
	for (size_t r = 0; r < sweep.reads.count; ++r)
		for (uint64_t page = sweep.reads.ranges[r].first;
		     page <= sweep.reads.ranges[r].last; ++page)
			if (!premise::shown_above(sweep.log, level - 1,
						  uint32_t(page)) &&
			    !premise::add(depended, uint32_t(page),
					  uint32_t(page)))
				no_memory();
	show(st.name.data(), level, st.cut);
	return &depended;
}

// The state st of the judged level: run, or settled by a run before.
// After a run, the states up to where a page it read changes take its
// result.
void state(uint32_t level, const State &st)
{
	const char *name = st.name.data();
	Walking &w = sweep.walks[level];
	show(name, level, st.cut);
	if (stop_now())
		stopped(name);
	if (sweep.every) {
		check(name);
		return;
	}
	if (level != 0 && st.kind == none && met(level, st))
		return;
	const uint32_t *by = memo::find(sweep.run_by_flash, key(sweep.digest));
	if (by != nullptr) {
		uint32_t run = *by;
		widen(level, &run);
		same_flash(level, st, run);
		return;
	}
	uint64_t digest = sweep.digest;
	premise::Set *depended = &sweep.reads;
	if (recorded_here(level, st)) {
		depended = recorded_run(level, st);
	} else {
		check(name);
		read_view();
		reads_join(level);
	}
	uint32_t ran = sweep.runs - 1;
	remember(sweep.run_by_flash, key(digest), ran, false);
	uint32_t to = until(depended, w.count);
	if (to <= st.cut.k)
		return;
	State last = last_of(level, to);
	show(last.name.data(), level, last.cut);
	remember(sweep.run_by_flash, key(sweep.digest), ran, true);
	if (level != 0) {
		memo::Key k = level_key(sweep.above[level - 1].writes, level,
					sweep.digest);
		if (memo::find(sweep.state_by_writes, k) == nullptr)
			remember(sweep.state_by_writes, k,
				 keep_name(last.name.data()), true);
	}
	emit_range(after(w.prefix.data(), st).name.data(), last.name.data(),
		   "pages", ran);
	w.k = to;
	w.jumped = true;
}

void sub_sweep(uint32_t level, const State &st);

// A state of a level: judged at the path's last level, else with the
// levels above it.
void visit(uint32_t level, const State &st)
{
	sweep.walks[level].cut = st.cut;
	if (level + 1 < sweep.levels)
		sub_sweep(level, st);
	else
		state(level, st);
}

// A level's walk begun: its states' prefix and its entries.
Walking &begun(uint32_t level, const char *prefix, uint32_t count)
{
	Walking &w = sweep.walks[level];
	size_t n = std::min(strlen(prefix), name_size - 1);
	memcpy(w.prefix.data(), prefix, n);
	w.prefix[n] = '\0';
	w.count = count;
	return w;
}

// The states of a level, count entries: 0, then each cut point's torn
// states and the next whole one; from the cut point k on (its torn states
// first), or from its state of kind from on (none: k itself first).
void walk(uint32_t level, const char *prefix, uint32_t count, uint32_t k,
	  uint32_t from, bool at_from)
{
	Walking &w = begun(level, prefix, count);
	w.k = k;
	w.joined = false;
	if ((at_from && from == none) || (!at_from && k == 0)) {
		at_from = false;
		visit(level, state_of(prefix, k, none));
	}
	while (!w.joined && w.k < w.count) {
		w.jumped = false;
		for (uint32_t i = at_from ? from : 0; i < sweep.kinds_count;
		     ++i) {
			uint32_t at = w.k;
			visit(level, state_of(prefix, at, i));
			if (w.jumped || w.joined)
				break;
		}
		at_from = false;
		if (!w.jumped && !w.joined) {
			uint32_t at = ++w.k;
			visit(level, state_of(prefix, at, none));
		}
		if (++sweep.ticks >= progress_steps)
			progress();
	}
}

// The power-up's level recorded (or taken again) at the state name of the
// level below, as the driver holds it: its index, its writers, its entries
// and the digest of its writes.
void level_loaded(uint32_t level, const char *name)
{
	Above &a = sweep.above[level - 1];
	load_index(level);
	const premise::Level &loaded = sweep.log.levels[level];
	a.entries = loaded.end - loaded.base;
	a.writes = premise::writes_digest(sweep.log, level);
	Line writers = level_file("writers", level);
	writers_of(name, c_str(writers));
}

// The stop before the state name's first state above.
[[noreturn]] void stopped_above(const char *name)
{
	Line at{};
	add(add(at, name), "/0");
	stopped(c_str(at));
}

// BOOT run at the state name of a level with its writes recorded at the
// level above, its output dropped.  Its family starts from the pages the
// run read, but those it wrote whole before, and those it kept in part;
// they are kept with their digest for a later state that shows them alike,
// and join the families below as a run's reads do.
void recorded_boot(uint32_t level, const char *name)
{
	Above &a = sweep.above[level];
	Line record = level_file("record", level + 1);
	if (!driver::put(sweep.driver, c_str(record), sweep.options.record))
		fail("the driver does not record at ", name);
	Line words = level_file(boot_output, level);
	(void)unlink(c_str(words));
	a.boot_status = run_in(c_str(words), sweep.options.boot, name).status;
	a.fresh = true;
	if (stop_now())
		stopped_above(name);
	if (!driver::put(sweep.driver, c_str(record), "0"))
		fail("BOOT at ", name,
		     " wrote more pages than the driver's log holds (dmesg)");
	read_view();
	reads_join(level);
	premise::start_family(a.family, sweep.log);
	if (!premise::family_recorded(a.family, sweep.reads) ||
	    !premise::copy(a.kept, a.family.pages))
		no_memory();
	level_loaded(level + 1, name);
	a.kept_digest = premise::state_digest(sweep.log, level, a.kept);
	a.kept_known = strcmp(sweep.options.record, "1") == 0;
}

// BOOT's last recording at a state of the level taken at the state name,
// shown, when the state shows every page the recording depends on as the
// state it ran at did; part, the place in the last family before which
// this one takes its states.
bool again(uint32_t level, const char *name, uint64_t &part)
{
	Above &a = sweep.above[level];
	if (!a.kept_known ||
	    premise::state_digest(sweep.log, level, a.kept) != a.kept_digest)
		return false;
	Line record = level_file("record", level + 1);
	if (!driver::put(sweep.driver, c_str(record), "again")) {
		a.kept_known = false;
		return false;
	}
	a.fresh = false;
	part = premise::part_place(a.family, sweep.log);
	if (!premise::family_after(a.family, sweep.log, a.kept, part))
		no_memory();
	level_loaded(level + 1, name);
	return true;
}

// The level above a state st: BOOT recorded there, or its last recording
// taken again, then its cut states; a state whose flash another of its
// level had takes that one's family.  After the family, the states of the
// level up to where a page it depends on changes take it too.
void sub_sweep(uint32_t level, const State &st)
{
	const char *name = st.name.data();
	Above &a = sweep.above[level];
	Walking &w = sweep.walks[level];
	show(name, level, st.cut);
	if (stop_now())
		stopped_above(name);
	if (!sweep.every) {
		memo::Key k = level_key(sweep.digest, level);
		const uint32_t *by = memo::find(sweep.family_by_flash, k);
		if (by != nullptr) {
			widen(level, nullptr);
			emit_family_range(name, name, "equal",
					  memo::at(sweep.names, *by));
			return;
		}
		remember(sweep.family_by_flash, k, keep_name(name), false);
	}
	uint64_t part = 0;
	bool taken_again = !sweep.every && again(level, name, part);
	if (!taken_again)
		recorded_boot(level, name);
	Line line{};
	add(add(add(add(line, "@ family "), name), " "), a.entries);
	emit(add(line, taken_again ? " again" : ""));
	a.family_first = sweep.runs;
	Line prefix{};
	add(add(prefix, name), "/");
	c_str(prefix);
	if (part != 0) {
		premise::Cut from{ uint32_t(part >> 16),
				   premise::Model((part >> 12) & 0xf),
				   uint32_t(part & 0xfff) };
		uint32_t kind = from.model == premise::whole ? none :
							       kind_of(from);
		State first = state_of(prefix.text.data(), from.k, kind);
		emit_family_range(
			state_of(prefix.text.data(), 0, none).name.data(),
			before(prefix.text.data(), first).name.data(), "pages",
			a.walked.data());
		walk(level + 1, prefix.text.data(), a.entries, from.k, kind,
		     true);
	} else {
		walk(level + 1, prefix.text.data(), a.entries, 0, none, false);
	}
	size_t n = std::min(strlen(name), name_size - 1);
	memcpy(a.walked.data(), name, n);
	a.walked[n] = '\0';
	progress();
	if (sweep.every)
		return;
	show(name, level, st.cut);
	uint32_t to = until(&a.family.pages, w.count);
	if (to <= st.cut.k)
		return;
	State last = last_of(level, to);
	show(last.name.data(), level, last.cut);
	remember(sweep.family_by_flash, level_key(sweep.digest, level),
		 keep_name(name), true);
	emit_family_range(after(w.prefix.data(), st).name.data(),
			  last.name.data(), "pages", name);
	w.k = to;
	w.jumped = true;
}

} // namespace

// ------------------------------------------------------------ the parts

// The states of the cut points first to last (as many as swept).
void count_swept()
{
	sweep.swept =
		int64_t(sweep.last - sweep.first) * (sweep.kinds_count + 1) +
		(sweep.first == 0 ? 1 : 0);
}

// Three numbers of text, by spaces, into values.
bool numbers(const char *text, uint32_t *values, size_t count)
{
	for (size_t i = 0; i < count; ++i) {
		char *end = nullptr;
		unsigned long n = strtoul(text, &end, 10);
		if (end == text || n > UINT32_MAX)
			return false;
		values[i] = uint32_t(n);
		text = end;
	}
	return *text == '\0' || *text == '\n';
}

// The next run of cut points that the host hands this part; false when
// none are left.
// The run of cut points "FIRST LAST LEFT" (LEFT: those that no part has
// yet, of which this part's share is ahead); false when it is none.
static bool handed(const char *text)
{
	std::array<uint32_t, 3> v{};
	if (!numbers(text, v.data(), v.size()))
		return false;
	sweep.first = v[0];
	sweep.last = v[1];
	count_swept();
	sweep.ahead =
		int64_t(v[2]) * (sweep.kinds_count + 1) / sweep.options.parts;
	sweep.ahead_known = true;
	return true;
}

bool taken()
{
	const char *given = sweep.options.given;
	if (given[0] != '\0') {
		sweep.options.given = "";
		if (!handed(given))
			fail("a malformed first run of cut points: ", given);
		return true;
	}
	HostAnswer answer{};
	return asked_host(answer) && handed(answer.data());
}

// The states of SCRIPT's cut points first to last, after the line that
// names them in a part.
void points()
{
	if (sweep.options.part != 0) {
		Line line{};
		emit(add(add(add(add(line, "@ chunk "), sweep.first), " "),
			 sweep.last));
	}
	walk(0, "", sweep.last, sweep.first, none, false);
	sweep.done_states += sweep.swept;
}

// ------------------------------------------------------------ the closure

namespace
{

// Room for one more of an array of count in memory mapped for capacity;
// false when no memory is left.
template <typename T>
bool room_for_one(T *&items, size_t count, size_t &capacity)
{
	if (count < capacity)
		return true;
	size_t grown = capacity != 0 ? 2 * capacity : 4096;
	void *mapped = mmap(nullptr, grown * sizeof(T), PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mapped == MAP_FAILED)
		return false;
	if (capacity != 0) {
		memcpy(mapped, items, count * sizeof(T));
		munmap(items, capacity * sizeof(T));
	}
	items = static_cast<T *>(mapped);
	capacity = grown;
	return true;
}

// The closure ends open at the state name, the first that it could not
// take: its states, the most cuts, and name, whose last cut's writes made
// it (the host names their command).
void ended_open(const char *why, const char *name)
{
	Line line{};
	add(add(add(add(line, "@ open "), why), " "), uint64_t(closed.count));
	add(add(add(add(line, " "), closed.deepest), " "), name);
	emit(line);
}

// The flash shown, that of count states from st on (the last at depth
// cuts, above the state parent): a path more to the state found with
// it, or a new state; its number, or no_value when the closure ends open
// there.
uint32_t reached(const State &st, uint32_t parent, uint32_t depth,
		 uint32_t count)
{
	const uint32_t *seen = memo::find(closed.by_flash, key(sweep.digest));
	if (seen != nullptr) {
		closed.states[*seen].paths += count;
		return *seen;
	}
	if (closed.count == sweep.options.max_states) {
		ended_open("states", st.name.data());
		return no_value;
	}
	if (depth >= premise::most_levels) {
		ended_open("cuts", st.name.data());
		return no_value;
	}
	// The device's memory ends a closure as its most states do.
	uint32_t name = no_value;
	if (!room_for_one(closed.states, closed.count, closed.capacity) ||
	    !room_for_one(closed.runs, closed.runs_count,
			  closed.runs_capacity) ||
	    !memo::room(closed.by_flash) || !memo::room(closed.run_by_writes) ||
	    (name = memo::add(sweep.names, st.name.data())) == no_value) {
		ended_open("memory", st.name.data());
		return no_value;
	}
	closed.states[closed.count] =
		Found{ name, parent, depth, count, st.cut, 0, 0, no_value, 0 };
	remember(closed.by_flash, key(sweep.digest), uint32_t(closed.count),
		 false);
	closed.deepest = std::max(closed.deepest, depth);
	return uint32_t(closed.count++);
}

// The cuts of family's states from the place first on, each a path more
// to the state it showed, as that family's runs (and the family it met
// after them) tell.
void met_paths(uint32_t family, uint32_t first)
{
	for (;;) {
		const Found &f = closed.states[family];
		for (uint32_t r = f.runs_first; r < f.runs_first + f.runs_count;
		     ++r) {
			const Run &run = closed.runs[r];
			uint32_t end = run.first + run.count;
			if (end > first)
				closed.states[run.id].paths +=
					end - std::max(first, run.first);
		}
		if (f.met_family == no_value)
			return;
		first = std::max(first, f.met_place);
		family = f.met_family;
	}
}

// Whether the whole cut state at place of the family of the state found
// family shows the flash of the state of the same place in an earlier
// family whose recording wrote the same: from it on, every state of the
// family shows that one's of the same place, paths more to what they
// reached.  Else its run is noted for later families.  (A torn state
// equal to another tells nothing of the next torn states of its entry,
// which tear the page as the whole state before them shows it.)
bool met_in_closure(uint32_t family, uint32_t level, uint32_t place,
		    uint32_t run)
{
	memo::Key k = key(sweep.above[level - 1].writes, sweep.digest);
	const uint32_t *seen = memo::find(closed.run_by_writes, k);
	if (seen == nullptr || sweep.every) {
		remember(closed.run_by_writes, k, run, true);
		return false;
	}
	const Run &earlier = closed.runs[*seen];
	if (earlier.family == family || place < earlier.first ||
	    place >= earlier.first + earlier.count)
		return false;
	met_paths(earlier.family, place);
	closed.states[family].met_family = earlier.family;
	closed.states[family].met_place = place;
	return true;
}

// The states after st up to the whole one of to entries, in the sweep's
// order.
uint32_t states_to(const State &st, uint32_t to)
{
	return (to - st.cut.k) * (sweep.kinds_count + 1) -
	       (st.kind == none ? 0 : st.kind + 1);
}

// The states of a level, count entries, each a path more to a state found
// or a new one; a run of states that show one flash is taken at once.
// false when the closure ends open.
bool reached_level(uint32_t level, const char *prefix, uint32_t count,
		   uint32_t parent, uint32_t depth)
{
	begun(level, prefix, count);
	State st = state_of(prefix, 0, none);
	if (parent != no_value)
		closed.states[parent].runs_first = uint32_t(closed.runs_count);
	for (uint32_t place = 0;;) {
		show(st.name.data(), level, st.cut);
		if (stop_now())
			stopped(st.name.data());
		if (parent != no_value && st.kind == none &&
		    met_in_closure(parent, level, place,
				   uint32_t(closed.runs_count)))
			return true;
		uint32_t to = until(nullptr, count);
		uint32_t same = to > st.cut.k ? states_to(st, to) : 0;
		uint32_t id = reached(st, parent, depth, 1 + same);
		if (id == no_value)
			return false;
		if (parent != no_value) {
			if (!room_for_one(closed.runs, closed.runs_count,
					  closed.runs_capacity))
				no_memory();
			closed.runs[closed.runs_count++] =
				Run{ parent, place, 1 + same, id };
			closed.states[parent].runs_count++;
		}
		place += 1 + same;
		if (same != 0)
			st = last_of(level, to);
		if (st.kind == none && st.cut.k == count)
			return true;
		st = after(prefix, st);
		if (++sweep.ticks >= progress_steps)
			progress();
	}
}

// The state found i shown, at its level.
void show_found(uint32_t i, uint32_t level)
{
	const Found &f = closed.states[i];
	show(memo::at(sweep.names, f.name), level, f.cut);
}

// BOOT recorded at the state found i, shown, of a level (or its last
// recording there taken again).
void recorded_at(uint32_t i, uint32_t level)
{
	const char *name = memo::at(sweep.names, closed.states[i].name);
	uint64_t part = 0;
	bool taken_again = !sweep.every && again(level, name, part);
	if (!taken_again)
		recorded_boot(level, name);
	Above &a = sweep.above[level];
	Line line{};
	add(add(add(add(line, "@ family "), name), " "), a.entries);
	emit(add(line, taken_again ? " again" : ""));
	closed.held[level + 1] = i;
	for (uint32_t l = level + 2; l < premise::most_levels; ++l)
		closed.held[l] = no_value;
	// BOOT read what it read before that judged run: it wrote and said
	// the same.
	a.judged_applies =
		!sweep.every && a.judged_known &&
		premise::state_digest(sweep.log, level, a.judged_read) ==
			a.judged_read_digest;
}

// The judged run at the state found i, of a level, whose BOOT the level
// above holds: CHECK on the flash BOOT left, after BOOT's words; or the
// result of the last judged run of the level, where BOOT read what it read
// there and the flash it left shows the pages the run depended on alike.
void judged_found(uint32_t i, uint32_t level)
{
	const char *name = memo::at(sweep.names, closed.states[i].name);
	Above &a = sweep.above[level];
	Line end{};
	add(add(add(end, name), "/"), a.entries);
	show(c_str(end), level + 1,
	     premise::Cut{ a.entries, premise::whole, 0 });
	if (a.judged_applies &&
	    premise::state_digest(sweep.log, level + 1, a.judged) ==
		    a.judged_digest) {
		emit_range(name, name, "pages", a.judged_run);
		return;
	}
	check(name, &a, c_str(end));
	read_view();
	if (!premise::copy(a.judged, a.kept))
		no_memory();
	for (size_t r = 0; r < sweep.reads.count; ++r)
		if (!premise::add(a.judged, sweep.reads.ranges[r].first,
				  sweep.reads.ranges[r].last))
			no_memory();
	premise::join(a.judged);
	a.judged_digest = premise::state_digest(sweep.log, level + 1, a.judged);
	a.judged_run = sweep.runs - 1;
	if (!premise::copy(a.judged_read, a.kept))
		no_memory();
	a.judged_read_digest =
		premise::state_digest(sweep.log, level, a.judged_read);
	a.judged_known = true;
}

// The state found i: the recordings of the path to it held (made again
// where another's are), BOOT recorded there, its judged run, then its
// cut states.  false when the closure ends open.
bool expanded(uint32_t i)
{
	const Found x = closed.states[i];
	const uint32_t level = x.depth - 1;
	std::array<uint32_t, premise::most_levels> path{};
	for (uint32_t at = i, l = x.depth; l-- > 0;
	     at = closed.states[at].parent)
		path[l] = at;
	for (uint32_t l = 0; l < level; ++l) {
		if (closed.held[l + 1] == path[l])
			continue;
		show_found(path[l], l);
		recorded_at(path[l], l);
	}
	show_found(i, level);
	if (stop_now())
		stopped_above(memo::at(sweep.names, x.name));
	recorded_at(i, level);
	judged_found(i, level);
	Line prefix{};
	add(add(prefix, memo::at(sweep.names, x.name)), "/");
	return reached_level(level + 1, c_str(prefix),
			     sweep.above[level].entries, i, x.depth + 1);
}

} // namespace

void closure()
{
	closed.held.fill(no_value);
	bool ended = !reached_level(0, "", sweep.options.pages, no_value, 1);
	for (uint32_t i = 0; !ended && i < closed.count; ++i) {
		closed.expanded = i;
		ended = !expanded(i);
	}
	sweep.done_states = int64_t(closed.count);
}

void closure_ended()
{
	Line path{};
	add(add(path, sweep.options.results), "/paths");
	int fd = open(c_str(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
		      0644);
	bool done = fd >= 0;
	std::array<char, 16384> text{};
	size_t held = 0;
	for (size_t i = 0; done && i <= closed.count; ++i) {
		Line line{};
		if (i < closed.count) {
			const Found &f = closed.states[i];
			add(add(add(line, memo::at(sweep.names, f.name)), " "),
			    f.paths);
			line.text[line.size++] = '\n';
		}
		if (held + line.size > text.size() || i == closed.count) {
			done = write_fully(fd, text.data(), held) == long(held);
			held = 0;
		}
		memcpy(text.data() + held, line.text.data(), line.size);
		held += line.size;
	}
	if (fd >= 0)
		done = close(fd) == 0 && done;
	if (!done)
		fail("the closure's states could not be written");
}
