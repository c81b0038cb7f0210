// The premise by which a sweep settles a cut state without a run: a run's
// result, and BOOT's writes, are a function of the contents of the pages
// it read.  Here are the log as the driver's indexes show it, a mirror of
// the driver's view over it (the version of each page that a state shows,
// and so its hash), sets of pages and their digests, and next_change, the
// first state along the sweep's order at which a page of a set may show
// otherwise; and a family's pages, the pages of level 1 that the states of
// one level 2 depend on.  No I/O: the caller feeds it the driver's indexes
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

// Where a state of level 2 comes in the sweep's order.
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

// The log of both levels as the sweep mirrors it: the entries, and for
// each page its original hash and the version that the view shows.
struct Log {
	cut_entry *entries; // entries_capacity of them, mapped
	size_t entries_capacity;
	uint32_t count; // the entries held, of both levels
	uint64_t *original; // a page's hash before the log's first write
	uint32_t *shown; // the version shown, or CUT_UNLOGGED
	uint32_t *logged_pages; // the pages logged, in the order logged
	size_t logged_count, logged_capacity;
	uint32_t flash_pages, erase_pages;
	unsigned models; // 1 << Model of the sweep's models
	uint32_t level1_end; // level 1's entries
	uint32_t at1; // level 1's view applies its entries before this one
	Cut state1; // level 1's state shown
	bool level2; // a level 2 is held
	uint32_t base; // its first recorded entry, after its torn entries
	uint32_t at2; // level 2's view applies its entries before this one
	Cut state2;
	Torn torn; // the torn pages over the view
};

// The log from level 1's index (whole), shown as the recorded state;
// false when it is no index of this version or memory is short.
bool load_level1(Log &log, const uint8_t *index, size_t size);

// Level 2 from its index, over the state of level 1 shown, which it was
// recorded (or taken again) in; false when it is none.
bool load_level2(Log &log, const uint8_t *index, size_t size);

// The view moved to a state of level 1 (dropping level 2) or of level 2,
// with the driver's torn pages there.
void show1(Log &log, Cut c, const Torn &torn);
void show2(Log &log, Cut c, const Torn &torn);

// A page's hash as the view shows it.
uint64_t shown_hash(const Log &log, uint32_t page);

// The first entry from the view on, counted in the view's level, at which
// a state of the models, or the next whole one, may show a page of the set
// (nullptr: any page) otherwise than the view does: every state before it
// in the sweep's order shows those pages as the view does.
uint32_t next_change(const Log &log, Set *set);

// A digest of a set's pages as level 1's state shows them.
uint64_t level1_digest(const Log &log, Set &set);

// A digest of level 2's entries in order: equal for two recordings that
// write the same, from whatever states.
uint64_t level2_digest(const Log &log);

// Whether the view shows a page as a write of level 2 left it, whole.
bool shown_by_level2(const Log &log, uint32_t page);

// The pages of level 1 that a family of level 2's states depends on, in
// the order they joined it (steps, each at the place of a state of level
// 2, 0 for BOOT's recorded run), and the state of level 1 it is of.
struct Step {
	uint64_t place;
	uint32_t first, last;
};

struct Family {
	Set pages;
	Step *steps; // mapped
	size_t step_count, step_capacity;
	bool steps_lost; // a step is not known (an erase block torn)
	Cut base; // the state of level 1 it is of
	bool base_torn; // with a torn page there, of that hash
	uint32_t base_torn_page;
	uint64_t base_torn_hash;
	uint64_t part; // the place before which it took the last one's states
};

// A new family at the state of level 1 shown, before level 2 is loaded.
void start_family(Family &family, const Log &log);

// The pages that BOOT's recorded run depended on (the driver's reads of
// the recording, which leave out what it wrote itself) join the family.
bool family_recorded(Family &family, const Set &reads);

// Pages first to last join the family at place, but those level 2 shows.
bool add_to_family(Family &family, const Log &log, uint32_t first,
		   uint32_t last, uint64_t place);

// Every page logged that the view shows otherwise than level 2 wrote it
// joins the family: a state that took the result of another family's run.
bool family_view(Family &family, const Log &log, uint64_t place);

// The first place in the last family's order at which a page joined it
// that the state of level 1 shown (a later one) shows otherwise; 0 when
// there is none, or the family's steps are not all known.
uint64_t part_place(const Family &family, const Log &log);

// After BOOT's recording taken again at the state shown: the family starts
// from the pages that recording depended on (kept), and the steps of the
// last family before part, whose states it takes.
bool family_after(Family &family, const Log &log, const Set &kept,
		  uint64_t part);

} // namespace premise
