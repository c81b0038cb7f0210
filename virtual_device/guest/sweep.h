// The sweep's parts: its options and state (sweep.cpp reads them), the
// runs, its lines and the walk through the cut states (walk.cpp), and
// SCRIPT's recording, its journey between boots and -k's state
// (recording.cpp).
#pragma once

#include "driver.h"
#include "memo.h"
#include "premise.h"
#include "run.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr int device_failed = run::device_failed; // the sweep's status too
constexpr int bad_arguments = 2;
constexpr size_t name_size = 192; // a state's name, a path "S/J/..."
constexpr size_t most_kinds = 16; // the torn states of a cut point
constexpr long progress_every = 1000; // centiseconds between progress lines
constexpr unsigned progress_steps = 16; // steps of a walk between looks
constexpr uint32_t no_value = UINT32_MAX;

using Name = std::array<char, name_size>;

// The options of the host's options file and init's /etc/device (KEY=VALUE
// lines, the shell's variables of the same names), and what the sweep
// works out from them and from the recording.
struct Options {
	const char *mode = "sweep"; // sweep, every (-a) or keep
	const char *limit = "0"; // each run's seconds, 0: none
	const char *parameters = "/sys/module/page_flash/parameters";
	const char *proc = "/proc/page_flash";
	const char *cgroup = "/sys/fs/cgroup/run";
	const char *results = "/run/results";
	const char *roots = "/run/roots";
	const char *layers = "/run/layers";
	const char *renew = "/bin/power-cut"; // sh FILE renew: the roots anew
	const char *check = "/run/power-cut/check";
	const char *boot = ""; // BOOT's file, or none
	const char *record = "1"; // how BOOT's writes are recorded
	const char *kinds = "torn"; // the torn states' names, by spaces
	const char *models = "half"; // the flash models, by commas
	const char *shard = ""; // "FIRST LAST": a shard's cut points
	const char *given = ""; // "FIRST LAST LEFT": a part's first run of them
	const char *told_part = ""; // " (part P of N)" in the lines said
	const char *index = ""; // the disk that carries a recording
	const char *script = "/run/power-cut/script"; // SCRIPT's file
	uint32_t roots_count = 0, depth = 0, maxfail = 0; // the roots' made
	uint32_t part = 0, parts = 1, pages = 0, total = 0;
	uint32_t index_at = 0; // where the recording lies on that disk
	uint32_t index_bytes = 0, index_pages = 0; // a part's recording
	uint32_t jobs = 1, part_states = 1; // the parts a sweep may have
	uint32_t record_only = 0; // 1: SCRIPT recorded for parts elsewhere
	uint32_t max_states = 0; // a closure's most states; 0: no closure
	char **arguments; // SCRIPT's ARGs
	int argument_count;
};

// A level of the walk under way (0: SCRIPT's states): its states' prefix
// ("S/" at level 1, of SCRIPT's state S), its entries, the state visited
// (k whole or torn), whether a rule moved k on (jumped) or its family met
// another (joined).
struct Walking {
	Name prefix;
	uint32_t count, k;
	premise::Cut cut;
	bool jumped, joined;
};

// The power-up recorded at the state of a level under way, and the family
// of states above it: the recording's entries and the digest of its
// writes, the run that started the family, the last family walked; the
// pages of the state that the family depends on, and the last recording's
// pages (kept) with their digest at the state it was made in, while one
// is kept.
struct Above {
	uint32_t entries;
	uint64_t writes;
	uint32_t family_first;
	Name walked;
	premise::Family family;
	premise::Set kept;
	uint64_t kept_digest;
	bool kept_known;
	// The recording made at this state (not taken again): BOOT's status
	// there, its output in boot_output.
	bool fresh;
	int boot_status;
	// In a closure, the last judged run after a recording made here: the
	// pages it depended on, their digest at the flash BOOT left, its run;
	// the pages that recording read, and their digest at its state; and
	// whether the state shown reads those alike.
	premise::Set judged, judged_read;
	uint64_t judged_digest, judged_read_digest;
	uint32_t judged_run;
	bool judged_known, judged_applies;
};

// Where BOOT's recorded run leaves its output, a file for each level.
constexpr const char *boot_output = "/run/boot-output";

// Where the walk is, and what it has found.
struct Sweep {
	Options options;
	driver::Driver driver;
	std::array<const char *, most_kinds> kinds; // the torn states' names
	std::array<premise::Cut, most_kinds> kind_cuts; // and their models
	uint32_t kinds_count;
	bool every; // a judged run at every state
	bool closure; // every state that any number of cuts leaves, once
	uint32_t levels; // the levels of each state's path, one a cut
	// The states file, written through states_buffer.
	int states_fd;
	size_t held;
	// The runs so far, those that failed, those that left processes, and
	// the milliseconds of the judged runs.
	uint32_t runs, failed, left;
	uint64_t run_ms;
	// SCRIPT's cut points of the part under way, first to last; the
	// states they hold, those done before, and a part's share of the cut
	// points not yet handed out (ahead).
	uint32_t first, last;
	int64_t swept, done_states, ahead;
	bool ahead_known;
	// Each level's walk, and the power-up recorded at its state.
	std::array<Walking, premise::most_levels> walks;
	std::array<Above, premise::most_levels> above;
	// The log and the view as the premise mirrors them; the pages read in
	// the state shown.
	premise::Log log;
	premise::Set reads, depended;
	// The driver's view of the state shown, and its files' bytes.
	uint64_t digest;
	premise::Torn torn;
	driver::Bytes bytes;
	// The memos: runs by the flash's digest, families by their state's
	// level and digest, the states of a family by its level, its
	// recording's writes and their flash.
	memo::Table run_by_flash, family_by_flash, state_by_writes;
	memo::Names names;
	int host_answers; // the host's answers to a part, once it asks
	uint32_t root; // the runs' root that the next run takes
	long start, next; // centiseconds since boot
	unsigned ticks;
};

extern Sweep sweep;
extern run::Runner runner;

// A line of texts and numbers, put together in a buffer of its own.
struct Line {
	std::array<char, 512> text;
	size_t size;
};

Line &add(Line &line, std::string_view words);
// The file results/name written with text, or the sweep failed.
void result_file(const char *name, std::string_view text);
Line &add(Line &line, uint64_t n);
// A count for a person to read: "4,289".
Line &add_count(Line &line, uint64_t n);
// The line's text ended by a NUL, for a call that takes a C string.
const char *c_str(Line &line);

// "device (part P of N): " and the line to standard error, in one write.
void say(const Line &line);
[[noreturn]] void fail(const Line &line);
[[noreturn]] void fail(std::string_view words, std::string_view name = "",
		       std::string_view more = "");

long now_centis(); // since boot
bool stop_now(); // the host asked the sweep to stop
void emit(const Line &line); // to the states file

// A state's name: prefix, k, and "-kind" when kind is given.
Name state_name(const char *prefix, uint32_t k, const char *kind = nullptr);

// The runs: one of file, its output to out, judging the state cut ("-"
// for SCRIPT's); the judged run at a state; what they left, said.
run::Answer run_in(const char *out, const char *file, const char *cut,
		   const char *shown = nullptr);
run::Answer judge(const char *name, const char *out);
void said_left();
void writers_of(const char *level, const char *file);

// The walk's entry points: the stop signal taken, a level's index loaded
// into the premise, the cut points first to last walked (count_swept:
// their states), the next run of them a part is handed, the end.
void take_stop_signal();
void load_index(uint32_t level);
// The driver's file of a level: stem for level 0 ("index"), stem and the
// level's number from 1 above it ("index2").
Line level_file(const char *stem, uint32_t level);
void count_swept();
bool numbers(const char *text, uint32_t *values, size_t count);
void points();
// The closure: SCRIPT's states, and each state's cut states of BOOT
// recorded there, each flash once, until none is new.
void closure();
// Writes the closure's states found so far, and the cuts that led to each,
// to the results' "paths".
void closure_ended();
bool taken();
void sweep_ended();

// The host's answer to this part's request for cut points, "take FIRST
// LAST LEFT": its numbers into answer; false for "none" or no answer.
using HostAnswer = std::array<char, 64>;
bool asked_host(HostAnswer &answer);

// " (part P of N)" in the lines said from now on.
void told_as_part(uint32_t part, uint32_t parts);

// recording.cpp: SCRIPT run with its writes recorded (pages: how many),
// or a part's recording taken from another boot; -k's state kept (the
// exit status); the recording handed over to the host for split parts,
// or kept for parts elsewhere.
void recorded_script();
void taken_recording();
int keep(const char *state);
void handed_over(uint32_t split);
[[noreturn]] void kept_for_parts(uint32_t split);
