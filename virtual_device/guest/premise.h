// The premise by which a sweep settles a cut state without a run: a run's
// result, and BOOT's writes, are a function of the contents of the pages
// it read.  Here are the log as the driver's indexes show it, a mirror of
// the driver's view over it (the version of each page that a state shows,
// and so its hash), sets of pages and their digests, and next_change, the
// first state along the sweep's order at which a page of a set may show
// otherwise; and a family's pages, the pages of a state that the states
// of the level recorded there depend on.  No I/O: the caller feeds it the driver's indexes
// and views (cut_index.h).
#pragma once

#include "cut_index.h"

#include <cstddef>
#include <cstdint>

namespace premise
{

// What a cut leaves of the page being written (the driver's order).
enum Model : uint32_t { whole, half, prefix, erased_page, unreadable };

// A state of one level: k entries whole and entry k+1 as the model leaves
// it (bytes: a prefix's length).
struct Cut {
	uint32_t k;
	Model model;
	uint32_t bytes;
};

// Where a state comes in its level's order.
uint64_t place_of(Cut c);

// A page's hash of its number and content (512 bytes), as the driver's.
uint64_t page_hash(uint32_t page, const uint8_t *content);

// The torn pages over the view, as the driver says.
struct Torn {
	uint32_t first, count;
	uint64_t hash;
	bool unreadable;
};

// Pages first to last.
struct Range {
	uint32_t first, last;
};

// Ranges of pages in mapped memory, sorted and joined by join().
struct Set {
	Range *ranges;
	size_t count, capacity;
	bool joined;
};

bool add(Set &set, uint32_t first, uint32_t last); // false: no memory
void join(Set &set);
bool contains(const Set &set, uint32_t page); // of a joined set
void clear(Set &set);
bool copy(Set &to, const Set &from);
void release(Set &set);

// The levels of a path of cuts: level 0, SCRIPT's recorded writes; level
// L + 1, the writes of the power-up recorded in a state of level L.  The
// driver records CUT_LEVELS of them.
constexpr uint32_t most_levels = CUT_LEVELS;

// A level's entries in the log, and the view's place in them.
struct Level {
	uint32_t first; // its first entry: above level 0, the torn page of
		// the state below it (or an entry that keeps its place)
	uint32_t base; // its first recorded entry, from which states count
	uint32_t end; // the entry after its last
	uint32_t at; // the view applies its entries before this one
	Cut state; // its state shown
};

// The log of the levels held as the sweep mirrors it: the entries, and for
// each page its original hash and the version that the view shows.
struct Log {
	cut_entry *entries; // entries_capacity of them, mapped
	size_t entries_capacity;
	uint64_t *original; // a page's hash before the log's first write
	uint32_t *shown; // the version shown, or CUT_UNLOGGED
	uint32_t *logged_pages; // the pages logged, in the order logged
	size_t logged_count, logged_capacity;
	uint32_t flash_pages, erase_pages;
	unsigned models; // 1 << Model of the sweep's models
	Level levels[most_levels];
	uint32_t depth; // the levels held; the view is of level depth - 1
	Torn torn; // the torn pages over the view
};

// A level's index (level 0's whole, from the recording) into the log, over
// the state of the level below shown, which it was recorded (or taken
// again) in, the levels above dropped; false when it is no index of this
// version and level, or memory is short.
bool load_level(Log &log, uint32_t level, const uint8_t *index, size_t size);

// The view moved to a state of a level held, dropping the levels above
// it, with the driver's torn pages there.
void show(Log &log, uint32_t level, Cut c, const Torn &torn);

// The level that the view shows.
inline uint32_t top(const Log &log)
{
	return log.depth - 1;
}

// A page's hash as the view shows it.
uint64_t shown_hash(const Log &log, uint32_t page);

// The first entry from the view on, counted in the view's level, at which
// a state of the models, or the next whole one, may show a page of the set
// (nullptr: any page) otherwise than the view does: every state before it
// in the sweep's order shows those pages as the view does.
uint32_t next_change(const Log &log, Set *set);

// A digest of a set's pages as a level's state shows them, before the
// writes of the levels above it.
uint64_t state_digest(const Log &log, uint32_t level, Set &set);

// A digest of a level's recorded entries in order: equal for two
// recordings that write the same, from whatever states.
uint64_t writes_digest(const Log &log, uint32_t level);

// Whether the view shows a page as a write of a level above the given one
// left it, whole.
bool shown_above(const Log &log, uint32_t level, uint32_t page);

// The pages of a level's state that the family of states above it (the
// states of the level recorded there, and theirs) depends on, in the order
// they joined it (steps, each at the place of a state of the level above,
// 0 for the power-up's recorded run), and the state it is of.
struct Step {
	uint64_t place;
	uint32_t first, last;
};

struct Family {
	Set pages;
	Step *steps; // mapped
	size_t step_count, step_capacity;
	bool steps_lost; // a step is not known (an erase block torn)
	uint32_t level; // the level of the state it is of
	Cut base; // that state
	bool base_torn; // with a torn page there, of that hash
	uint32_t base_torn_page;
	uint64_t base_torn_hash;
	uint64_t part; // the place before which it took the last one's states
};

// A new family at the state shown, before the level above is loaded.
void start_family(Family &family, const Log &log);

// The pages that BOOT's recorded run depended on (the driver's reads of
// the recording, which leave out what it wrote itself) join the family.
bool family_recorded(Family &family, const Set &reads);

// Pages first to last join the family at place, but those that the view
// shows as the levels above the family's wrote them.
bool add_to_family(Family &family, const Log &log, uint32_t first,
		   uint32_t last, uint64_t place);

// Every page logged that the view shows otherwise than the levels above
// the family's wrote it joins the family: a state that took the result of
// another family's run.
bool family_view(Family &family, const Log &log, uint64_t place);

// The first place in the last family's order at which a page joined it
// that the state shown (a later one of the family's level) shows
// otherwise; 0 when there is none, or the family's steps are not all
// known.
uint64_t part_place(const Family &family, const Log &log);

// After BOOT's recording taken again at the state shown: the family starts
// from the pages that recording depended on (kept), and the steps of the
// last family before part, whose states it takes.
bool family_after(Family &family, const Log &log, const Set &kept,
		  uint64_t part);

} // namespace premise
