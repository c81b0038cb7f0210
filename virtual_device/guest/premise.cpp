// The premise's log, view, sets and families (premise.h).  The view moves
// as the driver's does (cut_states.c): a state applies or undoes the
// entries between it and the last, and the hashes come from the indexes,
// so that nothing here reads a page.

#include "premise.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace premise
{
namespace
{

constexpr size_t page_words = 128; // of a 512-byte page
// Together these widths give place_of's layout: 12 bits hold a prefix of up to 4095 bytes and 4
// bits a model of up to 15. place_of masks neither, so a larger value would spill into the field
// above it.
constexpr uint32_t prefix_bits = 12; // a place's bits for the prefix bytes
constexpr uint32_t model_bits = 4;

// bytes of memory, mapped without reserving it; nullptr when none is left.
void *mapped(size_t bytes)
{
	void *at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	return at == MAP_FAILED ? nullptr : at;
}

// Array grown to hold need items: false when memory is short.
template <typename T> bool grown(T *&items, size_t &capacity, size_t need)
{
	if (need <= capacity)
		return true;
	// Doubling keeps appends cheap: a first need of 1 maps 256 items, and a need of 257 then maps
	// 512. When mapping fails the old array and its capacity stay as they were.
	size_t more =
		std::max(need, capacity != 0 ? 2 * capacity : size_t(256));
	auto *bigger = static_cast<T *>(mapped(more * sizeof(T)));
	if (bigger == nullptr)
		return false;
	if (capacity != 0) {
		// Items move as raw bytes, so T must be trivially copyable. Pointers into the old array
		// are dead after the munmap.
		memcpy(bigger, items, capacity * sizeof(T));
		munmap(items, capacity * sizeof(T));
	}
	items = bigger;
	capacity = more;
	return true;
}

uint32_t rol32(uint32_t word, unsigned shift)
{
	// The mask turns a shift of 0 into a right shift by 0, not by 32, which would be undefined for
	// a 32-bit word.
	return (word << shift) | (word >> ((32 - shift) & 31));
}

// The kernel's jhash (lookup3), which the driver hashes pages with.
constexpr uint32_t jhash_initval = 0xdeadbeef;

void jhash_mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
	a -= c;
	a ^= rol32(c, 4);
	c += b;
	b -= a;
	b ^= rol32(a, 6);
	a += c;
	c -= b;
	c ^= rol32(b, 8);
	b += a;
	a -= c;
	a ^= rol32(c, 16);
	c += b;
	b -= a;
	b ^= rol32(a, 19);
	a += c;
	c -= b;
	c ^= rol32(b, 4);
	b += a;
}

void jhash_final(uint32_t &a, uint32_t &b, uint32_t &c)
{
	c ^= b;
	c -= rol32(b, 14);
	a ^= c;
	a -= rol32(c, 11);
	b ^= a;
	b -= rol32(a, 25);
	c ^= b;
	c -= rol32(b, 16);
	a ^= c;
	a -= rol32(c, 4);
	b ^= a;
	b -= rol32(a, 14);
	c ^= b;
	c -= rol32(b, 24);
}

uint32_t jhash2(const uint32_t *k, uint32_t length, uint32_t initval)
{
	uint32_t a = jhash_initval + (length << 2) + initval;
	uint32_t b = a, c = a;
	// Three words a round while more than three are left, so the last one to three go through
	// jhash_final. A page's 128 words take 42 rounds and leave 2 for the switch.
	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		jhash_mix(a, b, c);
		length -= 3;
		k += 3;
	}
	switch (length) {
	case 3:
		c += k[2];
		[[fallthrough]];
	case 2:
		b += k[1];
		[[fallthrough]];
	case 1:
		a += k[0];
		jhash_final(a, b, c);
		break;
	default:
		break;
	}
	return c;
}

// Gives what jhash2 gives for the array {a, b}: the same start value with a length of 8 bytes, and
// a third word of 0.
uint32_t jhash_2words(uint32_t a, uint32_t b, uint32_t initval)
{
	uint32_t c = 0;
	initval += jhash_initval + (2 << 2);
	a += initval;
	b += initval;
	c += initval;
	jhash_final(a, b, c);
	return c;
}

constexpr uint32_t unreadable_seeds[] = { CUT_UNREADABLE_SEEDS };

// Stands for a page that cannot be read: it depends on the page's number and on no content. Two
// seed pairs make the upper and lower 32 bits.
uint64_t unreadable_hash(uint32_t page)
{
	return uint64_t(jhash_2words(page, unreadable_seeds[0],
				     unreadable_seeds[1]))
		       << 32 |
	       jhash_2words(page, unreadable_seeds[2], unreadable_seeds[3]);
}

uint64_t erased_hash(uint32_t page)
{
	static uint8_t erased[page_words * 4];
	// The buffer starts zeroed, so a first byte of 0 means that it has not been filled yet.
	if (erased[0] == 0)
		memset(erased, 0xff, sizeof(erased));
	return page_hash(page, erased);
}

uint32_t entry_page(const cut_entry &entry)
{
	return entry.page & CUT_PAGE_MASK;
}

uint32_t entry_kind(const cut_entry &entry)
{
	return entry.page >> CUT_KIND_SHIFT;
}

// The entries held, of every level.
uint32_t held(const Log &log)
{
	return log.levels[top(log)].end;
}

bool logged(const Log &log, uint32_t page)
{
	return log.shown[page] != CUT_UNLOGGED;
}

// The version must be CUT_ORIGINAL, CUT_ERASED or the number of an entry held. A page never logged
// has none of these, which is why state_hash asks logged() first.
uint64_t version_hash(const Log &log, uint32_t page, uint32_t version)
{
	if (version == CUT_ORIGINAL)
		return log.original[page];
	if (version == CUT_ERASED)
		return erased_hash(page);
	return log.entries[version].hash;
}

// A page logged for the first time; false when memory is short.
bool newly_logged(Log &log, uint32_t page)
{
	if (!grown(log.logged_pages, log.logged_capacity, log.logged_count + 1))
		return false;
	log.logged_pages[log.logged_count++] = page;
	return true;
}

// An index's page lines, after its header and entries, into the log: a
// page's original hash and the version the level's last state shows.
bool load_lines(Log &log, const uint8_t *index, const cut_index_header &header)
{
	const uint8_t *lines = index + sizeof(header) +
			       size_t(header.entries) * sizeof(cut_entry);
	for (uint32_t i = 0; i < header.lines; ++i) {
		cut_page_line line{};
		// Copied out, since nothing aligns the lines within the index's bytes.
		memcpy(&line, lines + size_t(i) * sizeof(line), sizeof(line));
		if (line.page >= log.flash_pages ||
		    (!logged(log, line.page) && !newly_logged(log, line.page)))
			return false;
		log.original[line.page] = line.original_hash;
		log.shown[line.page] = line.shown;
	}
	return true;
}

bool torn(const Log &log, uint32_t page)
{
	// One unsigned comparison covers both ends: with first 100 and count 4, page 103 gives 3 and
	// is torn, while page 99 wraps to 4294967295 and is not. A count of 0 matches no page.
	return page - log.torn.first < log.torn.count;
}

// The entry's own number becomes the version that its page shows; an erase marks the whole block
// from its page on.
void apply(Log &log, uint32_t n)
{
	const cut_entry &entry = log.entries[n];
	uint32_t page = entry_page(entry);
	if (entry_kind(entry) == CUT_ERASE) {
		for (uint32_t i = 0; i < log.erase_pages; ++i)
			log.shown[page + i] = CUT_ERASED;
		return;
	}
	log.shown[page] = n;
}

void undo(Log &log, uint32_t n)
{
	const cut_entry &entry = log.entries[n];
	uint32_t page = entry_page(entry);
	switch (entry_kind(entry)) {
	case CUT_ERASE:
		// An erase's prev is not a version but the number of the first of erase_pages consecutive
		// entries, one for each page of the block, whose prev fields hold the versions to put
		// back.
		for (uint32_t i = 0; i < log.erase_pages; ++i)
			log.shown[page + i] = log.entries[entry.prev + i].prev;
		return;
	case CUT_PROGRAMMED:
		log.shown[page] = CUT_ERASED;
		return;
	default:
		log.shown[page] = entry.prev;
	}
}

// Entries before at are applied, the one at it is not. Undoing must go from the last entry back,
// because each restores what its page showed just before it.
void move_to(Log &log, uint32_t &at, uint32_t k)
{
	while (at < k)
		apply(log, at++);
	while (at > k)
		undo(log, --at);
}

// A state of a level shown from its first entry base: an erase's torn
// states but the unreadable one show the state after it.
void show_at(Log &log, uint32_t &at, uint32_t base, Cut c, const Torn &t)
{
	move_to(log, at, base + c.k);
	// The old torn pages belong to the state being left. Cleared here, they stay cleared on both
	// early returns below.
	log.torn = Torn{};
	if (c.model == whole)
		return;
	// A torn state reads entry base + k, so k must be less than the number of the level's recorded
	// entries.
	if (entry_kind(log.entries[base + c.k]) == CUT_ERASE &&
	    c.model != unreadable) {
		move_to(log, at, base + c.k + 1);
		return;
	}
	log.torn = t;
}

// Follows the prev links from the version shown for as long as they lead to entries from first up
// to, but not including, end. The first version outside that range is the answer.
uint32_t version_before(const Log &log, uint32_t page, uint32_t first,
			uint32_t end)
{
	uint32_t version = log.shown[page];
	while (version >= first && version < end)
		version = log.entries[version].prev;
	return version;
}

// The hash of a page as a level's state shows it, before the writes of
// the levels above; the disk's content is marked by the page's number
// alone.
uint64_t state_hash(const Log &log, uint32_t level, uint32_t page)
{
	bool above = level < top(log);
	if (!above && torn(log, page))
		return shown_hash(log, page);
	// A page not logged and a logged page that shows its original content get the same mark, so a
	// digest does not change merely because a later level logs the page. The complement of the
	// number keeps this mark apart from that of an unreadable page.
	if (!logged(log, page))
		return unreadable_hash(~page);
	// The range starts at the upper level's base, not its first: the entries between the two hold
	// what the state below left torn, and so count as that state's content.
	uint32_t version = above ? version_before(log, page,
						  log.levels[level + 1].base,
						  held(log)) :
				   log.shown[page];
	return version == CUT_ORIGINAL ? unreadable_hash(~page) :
					 version_hash(log, page, version);
}

// Whether the states of the models from entry n's torn ones to the one
// after it may show a page of the set (nullptr: every page) otherwise than
// the view does, by their hashes.  At the first entry of a torn state, its
// other torn states also mix in the page as it was before the entry.
bool changes(const Log &log, const Set *set, uint32_t n, bool first)
{
	const cut_entry &entry = log.entries[n];
	uint32_t page = entry_page(entry);
	bool erased = (log.models & (1U << erased_page)) != 0;
	bool unread = (log.models & (1U << unreadable)) != 0;
	if (entry_kind(entry) == CUT_ERASE) {
		for (uint32_t i = 0; i < log.erase_pages; ++i) {
			if (set != nullptr && !contains(*set, page + i))
				continue;
			uint64_t now = shown_hash(log, page + i);
			if (now != erased_hash(page + i) ||
			    (unread && now != unreadable_hash(page + i)))
				return true;
		}
		return false;
	}
	if (set != nullptr && !contains(*set, page))
		return false;
	uint64_t now = shown_hash(log, page);
	// A half or a prefix needs no test of its own when the view shows the page as it was before
	// the entry: if the old and new contents have equal hashes, a mix of them is the same too.
	// With the page already torn the view shows neither, hence the last test against the version
	// below it.
	return entry.hash != now || (erased && now != erased_hash(page)) ||
	       (unread && now != unreadable_hash(page)) ||
	       (first && (log.models & (1U << prefix)) != 0 &&
		entry.hash != version_hash(log, page, log.shown[page]));
}

bool note_step(Family &family, uint64_t place, uint32_t first, uint32_t last)
{
	Step *step = family.step_count != 0 ?
			     &family.steps[family.step_count - 1] :
			     nullptr;
	// Joins the range to the last step alone, when both have the same place and touch or overlap:
	// 13 to 15 after 10 to 12 makes 10 to 15. The sums are 64-bit so that page UINT32_MAX does not
	// wrap to 0.
	if (step != nullptr && step->place == place &&
	    first <= uint64_t(step->last) + 1 &&
	    uint64_t(last) + 1 >= step->first) {
		step->first = std::min(step->first, first);
		step->last = std::max(step->last, last);
		return true;
	}
	if (!grown(family.steps, family.step_capacity, family.step_count + 1))
		return false;
	family.steps[family.step_count++] = Step{ place, first, last };
	return true;
}

bool family_joins(Family &family, uint32_t first, uint32_t last, uint64_t place)
{
	return add(family.pages, first, last) &&
	       note_step(family, place, first, last);
}

// The hash of a page as the last family's state showed it, from a later
// state of its level shown.
uint64_t base_hash(const Family &family, const Log &log, uint32_t page)
{
	// The torn content lay over the view and is gone once the view moves on, so set_base kept its
	// hash.
	if (family.base_torn && page == family.base_torn_page)
		return family.base_torn_hash;
	const Level &level = log.levels[family.level];
	return version_hash(log, page,
			    version_before(log, page,
					   level.base + family.base.k,
					   level.end));
}

// Takes the state shown as the family's own and empties its pages, but leaves the steps alone:
// start_family drops them and family_after has already sorted out those it keeps.
void set_base(Family &family, const Log &log)
{
	family.level = top(log);
	family.base = log.levels[family.level].state;
	family.base_torn = log.torn.count != 0;
	family.base_torn_page = log.torn.first;
	family.base_torn_hash = log.torn.unreadable ?
					unreadable_hash(log.torn.first) :
					log.torn.hash;
	// One hash is kept for the torn pages, which is enough for one page and not for a torn block;
	// part_place then answers 0.
	family.steps_lost = log.torn.count > 1;
	family.part = 0;
	clear(family.pages);
}

} // namespace

uint64_t page_hash(uint32_t page, const uint8_t *content)
{
	// The copy gives the words their alignment, whatever that of content.
	uint32_t words[page_words];
	memcpy(words, content, sizeof(words));
	// The seeds mix in the page's number, so equal contents on two pages hash differently: page 5
	// uses 11 for the upper half and 10 for the lower.
	return uint64_t(jhash2(words, page_words, 2 * page + 1)) << 32 |
	       jhash2(words, page_words, 2 * page);
}

uint64_t place_of(Cut c)
{
	// Places compare as numbers in the sweep's order, by k, then model, then bytes. A prefix
	// (model 2) of 100 bytes at k = 2 gives 2 * 65536 + 2 * 4096 + 100 = 139364; the whole state
	// at k = 0 gives 0.
	return uint64_t(c.k) << (prefix_bits + model_bits) |
	       uint64_t(c.model) << prefix_bits | c.bytes;
}

// ------------------------------------------------------------ sets

bool add(Set &set, uint32_t first, uint32_t last)
{
	if (set.count != 0) {
		Range &before = set.ranges[set.count - 1];
		if (first <= uint64_t(before.last) + 1 &&
		    uint64_t(last) + 1 >= before.first) {
			before.first = std::min(before.first, first);
			before.last = std::max(before.last, last);
			// Growing the last of several ranges may make it meet an earlier one: with 10-12 and
			// 20-22 held, adding 13-19 gives 13-22, which now touches 10-12. A lone range cannot.
			set.joined = set.count == 1;
			return true;
		}
	}
	if (!grown(set.ranges, set.capacity, set.count + 1))
		return false;
	set.ranges[set.count++] = Range{ first, last };
	set.joined = false;
	return true;
}

void join(Set &set)
{
	if (set.joined)
		return;
	// Sorted by first page, a range can only meet the last one kept, so one pass in place is
	// enough: 20-25, 10-14, 15-17 becomes 10-17, 20-25.
	std::sort(set.ranges, set.ranges + set.count,
		  [](const Range &a, const Range &b) {
			  return a.first < b.first;
		  });
	size_t kept = 0;
	for (size_t i = 0; i < set.count; ++i) {
		if (kept != 0 &&
		    set.ranges[i].first <=
			    uint64_t(set.ranges[kept - 1].last) + 1)
			set.ranges[kept - 1].last = std::max(
				set.ranges[kept - 1].last, set.ranges[i].last);
		else
			set.ranges[kept++] = set.ranges[i];
	}
	set.count = kept;
	set.joined = true;
}

bool contains(const Set &set, uint32_t page)
{
	// A binary search over low up to, but not including, high. It needs ranges sorted and apart,
	// so call join() after add().
	size_t low = 0, high = set.count;
	while (low < high) {
		size_t mid = low + (high - low) / 2;
		if (page < set.ranges[mid].first)
			high = mid;
		else if (page > set.ranges[mid].last)
			low = mid + 1;
		else
			return true;
	}
	return false;
}

void clear(Set &set)
{
	// The mapping is kept for the next use; an empty set counts as joined.
	set.count = 0;
	set.joined = true;
}

bool copy(Set &to, const Set &from)
{
	if (!grown(to.ranges, to.capacity, from.count))
		return false;
	// Two empty sets may have no memory at all, and memcpy must not be given a null pointer.
	if (from.count != 0)
		memcpy(to.ranges, from.ranges, from.count * sizeof(Range));
	to.count = from.count;
	to.joined = from.joined;
	return true;
}

void release(Set &set)
{
	if (set.capacity != 0)
		munmap(set.ranges, set.capacity * sizeof(Range));
	// The reset makes a second release do nothing and lets the set be used again.
	set = Set{};
}

// ------------------------------------------------------------ the log

namespace
{

// The index's header, when it is one of this version and level, its
// entries and lines all there.
bool header_of(const uint8_t *index, size_t size, uint32_t level,
	       cut_index_header &header)
{
	if (size < sizeof(header))
		return false;
	memcpy(&header, index, sizeof(header));
	// The index numbers its levels from 1. The size must match exactly, and the sums are 64-bit so
	// that large counts cannot wrap round to a matching one.
	return header.magic == CUT_INDEX_MAGIC &&
	       header.version == CUT_INDEX_VERSION &&
	       header.level == level + 1 && header.base >= header.first &&
	       header.base <= uint64_t(header.first) + header.entries &&
	       size == sizeof(header) +
			       (uint64_t(header.entries) + header.lines) *
				       CUT_INDEX_RECORD;
}

// The flash's tables for level 0's index.
bool start_log(Log &log, const cut_index_header &header)
{
	log.flash_pages = header.flash_pages;
	log.erase_pages = header.erase_pages;
	// The extra byte keeps the length above 0, which mmap would refuse, when the header tells of
	// no pages.
	log.original = static_cast<uint64_t *>(
		mapped(size_t(log.flash_pages) * sizeof(uint64_t) + 1));
	log.shown = static_cast<uint32_t *>(
		mapped(size_t(log.flash_pages) * sizeof(uint32_t) + 1));
	if (log.original == nullptr || log.shown == nullptr)
		return false;
	std::fill(log.shown, log.shown + log.flash_pages, CUT_UNLOGGED);
	log.logged_count = 0;
	return true;
}

} // namespace

bool load_level(Log &log, uint32_t level, const uint8_t *index, size_t size)
{
	cut_index_header header{};
	// The order matters: start_log runs only once the header has passed, and only for level 0.
	// Above it, an index must begin where the level below ends, so that entry numbers run on
	// through the levels.
	if (!header_of(index, size, level, header) || level >= most_levels ||
	    (level == 0 ? header.first != 0 || !start_log(log, header) :
			  level > log.depth ||
				  header.first != log.levels[level - 1].end ||
				  header.flash_pages != log.flash_pages))
		return false;
	// The replaced level and those above it are undone from the top down, while their entries are
	// still there to be read: the memcpy below overwrites them. Level 0 needs none of this, as
	// start_log has reset the versions.
	for (uint32_t above = log.depth; above-- > level && level != 0;)
		move_to(log, log.levels[above].at, log.levels[above].first);
	if (!grown(log.entries, log.entries_capacity,
		   size_t(header.first) + header.entries + 1))
		return false;
	memcpy(log.entries + header.first, index + sizeof(header),
	       size_t(header.entries) * sizeof(cut_entry));
	if (!load_lines(log, index, header))
		return false;
	uint32_t end = header.first + header.entries;
	// The page lines already gave the versions after the level's last entry, so at starts at end
	// without applying anything, and the state is the whole one there.
	log.levels[level] = Level{ header.first, header.base, end, end,
				   Cut{ end - header.base, whole, 0 } };
	log.depth = level + 1;
	log.torn = Torn{};
	return true;
}

void show(Log &log, uint32_t level, Cut c, const Torn &torn)
{
	// From the top down, since an upper level's entries lead back to versions of the levels below
	// it.
	for (uint32_t above = top(log); above > level; --above)
		move_to(log, log.levels[above].at, log.levels[above].first);
	log.depth = level + 1;
	Level &shown = log.levels[level];
	show_at(log, shown.at, shown.base, c, torn);
	// Keeps the state asked for, even where show_at went one entry further for an erase;
	// next_change finds its start from it.
	shown.state = c;
}

uint64_t shown_hash(const Log &log, uint32_t page)
{
	if (torn(log, page))
		return log.torn.unreadable ? unreadable_hash(page) :
					     log.torn.hash;
	return version_hash(log, page, log.shown[page]);
}

uint32_t next_change(const Log &log, Set *set)
{
	if (set != nullptr)
		join(*set);
	const Level &level = log.levels[top(log)];
	uint32_t base = level.base;
	uint32_t at = level.at;
	const Cut &c = level.state;
	uint32_t start = at;
	// A torn state of an erase shows the state after it, but the erase's
	// unreadable state still follows it.
	if (c.model != whole && log.torn.count == 0)
		start = base + c.k;
	uint32_t n = start;
	while (n < held(log) &&
	       !changes(log, set, n, n == start && log.torn.count != 0))
		++n;
	// Counted from base: with base 40, the view at 45 and 50 entries held, a change at entry 47
	// gives 7, and no change gives 10, the number of the level's entries.
	return n - base;
}

uint64_t state_digest(const Log &log, uint32_t level, Set &set)
{
	// The digest depends on the order of the pages, so joining first makes it the same however the
	// set was put together. An empty set gives 0.
	join(set);
	uint64_t sum = 0;
	// The page counts in 64 bits, or a range that ends at UINT32_MAX would never end the loop.
	for (size_t r = 0; r < set.count; ++r)
		for (uint64_t page = set.ranges[r].first;
		     page <= set.ranges[r].last; ++page)
			sum = (sum ^ state_hash(log, level, uint32_t(page))) *
			      CUT_FNV_PRIME;
	return sum;
}

bool shown_above(const Log &log, uint32_t level, uint32_t page)
{
	return level < top(log) && !torn(log, page) && logged(log, page) &&
	       log.shown[page] >= log.levels[level + 1].base &&
	       log.shown[page] < held(log);
}

uint64_t writes_digest(const Log &log, uint32_t level)
{
	const Level &writes = log.levels[level];
	uint64_t sum = 0;
	for (uint32_t n = writes.base; n < writes.end; ++n) {
		const cut_entry &entry = log.entries[n];
		// An erase is hashed by its page and kind and its position in the level, counted from
		// base, so that where the level lies in the log makes no difference.
		uint64_t hash = entry_kind(entry) == CUT_ERASE ?
					jhash_2words(entry.page,
						     n - writes.base,
						     CUT_ERASE_SEED) :
					entry.hash;
		sum = (sum ^ hash) * CUT_FNV_PRIME;
	}
	return sum;
}

// ------------------------------------------------------------ families

void start_family(Family &family, const Log &log)
{
	set_base(family, log);
	family.step_count = 0;
}

bool family_recorded(Family &family, const Set &reads)
{
	for (size_t r = 0; r < reads.count; ++r)
		if (!family_joins(family, reads.ranges[r].first,
				  reads.ranges[r].last, 0))
			return false;
	return true;
}

bool add_to_family(Family &family, const Log &log, uint32_t first,
		   uint32_t last, uint64_t place)
{
	uint64_t from = first;
	// Pages that the upper levels wrote split the range: with 12 so written, 10 to 15 joins as
	// 10-11 and 13-15. When all of them are, nothing joins and the answer is still true.
	for (uint64_t page = first; page <= last; ++page) {
		if (!shown_above(log, family.level, uint32_t(page)))
			continue;
		if (page > from && !family_joins(family, uint32_t(from),
						 uint32_t(page - 1), place))
			return false;
		from = page + 1;
	}
	return from > last || family_joins(family, uint32_t(from), last, place);
}

bool family_view(Family &family, const Log &log, uint64_t place)
{
	for (size_t i = 0; i < log.logged_count; ++i)
		if (!add_to_family(family, log, log.logged_pages[i],
				   log.logged_pages[i], place))
			return false;
	return log.torn.count == 0 ||
	       family_joins(family, log.torn.first,
			    log.torn.first + log.torn.count - 1, place);
}

uint64_t part_place(const Family &family, const Log &log)
{
	const Level &level = log.levels[family.level];
	const Cut &s = level.state;
	// The comparison below needs the last family's state to lie at or before the one shown, in the
	// level that the view shows.
	if (family.steps_lost || family.level != top(log) ||
	    family.base.k > s.k)
		return 0;
	uint64_t part = UINT64_MAX;
	// Entry s.k itself is included because the state shown may have it torn, and entry base.k
	// because the family's own state may have.
	for (uint32_t n = level.base + family.base.k;
	     n <= level.base + s.k && n < level.end; ++n) {
		const cut_entry &entry = log.entries[n];
		uint32_t page = entry_page(entry);
		if (entry_kind(entry) != CUT_WRITTEN)
			return 0;
		if (shown_hash(log, page) == base_hash(family, log, page))
			continue;
		// The smallest place wins, and a changed page in no step does not matter. With page 31 in
		// a step at 4096 and page 40 in one at 139364, both changed, the answer is 4096; a changed
		// page of the recorded run makes it 0.
		for (size_t i = 0; i < family.step_count; ++i)
			if (family.steps[i].first <= page &&
			    page <= family.steps[i].last)
				part = std::min(part, family.steps[i].place);
	}
	return part == UINT64_MAX ? 0 : part;
}

// A part of 0 keeps none of the old steps. kept must not be the family's own pages, which set_base
// empties before they are copied.
bool family_after(Family &family, const Log &log, const Set &kept,
		  uint64_t part)
{
	size_t steps = family.step_count, held = 0;
	for (size_t i = 0; i < steps && part != 0; ++i)
		if (family.steps[i].place < part)
			family.steps[held++] = family.steps[i];
	family.step_count = held;
	set_base(family, log);
	if (!copy(family.pages, kept))
		return false;
	for (size_t i = 0; i < held; ++i)
		if (!add(family.pages, family.steps[i].first,
			 family.steps[i].last))
			return false;
	// These steps come after the older ones although their place is 0, so the steps are not sorted
	// by place; part_place looks through them all.
	for (size_t r = 0; r < kept.count; ++r)
		if (!note_step(family, 0, kept.ranges[r].first,
			       kept.ranges[r].last))
			return false;
	family.part = part;
	return true;
}

} // namespace premise
