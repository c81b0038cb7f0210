// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The power cut states of the flash: the MTD device's reads and writes, the
 * log of the pages written that the record parameter starts, and the views
 * of the flash after a cut that the cut parameter shows (cut_params.c;
 * doc/page-device.md, "Power cut states").
 *
 * The log is an index in memory, 16 bytes an entry and 16 a page written,
 * over the page contents that log_store.c keeps; who wrote the entries is
 * noted beside them (writers.c).  The view is the state after a level's
 * first entries: moving it applies or undoes the entries between two
 * states, and moves the digest (cut_index.h) with it, reading no page.
 *
 * Level 1 records the writes made on the disk, level 2 those made in a cut
 * state of level 1, after its torn page made an entry of its own, level 3
 * those in a cut state of level 2, and so on.  A cut
 * state takes no copy of the flash: its reads take each logged page from
 * the store, as the version the view shows; the pages written in the state
 * from copies of their own; and the other pages from the disk, which a cut
 * state never writes until it is kept.
 */

#include "page_flash.h"
#include "cut_index.h"

#include <linux/jhash.h>
#include <linux/kernel.h>
#include <linux/mtd/mtd.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/sort.h>
#include <linux/string.h>
#include <linux/xarray.h>

#define TORN_BYTES (PAGE_BYTES / 2)
#define GROUP_PAGES 32 /* the pages logged, or kept, in one transfer */

struct log_entry {
	u64 hash; /* of the page's number and its content after the write */
	u32 page; /* the page written, and the kind above */
	u32 prev; /* the entry that wrote the page last before, or CUT_ORIGINAL */
};

struct log_page {
	u64 original_hash; /* of its content before the log's first write */
	u32 shown; /* the version that the view shows, or CUT_UNLOGGED */
};

#define ENTRIES_PER_CHUNK (PAGE_SIZE / sizeof(struct log_entry))
#define PAGES_PER_CHUNK (PAGE_SIZE / sizeof(struct log_page))

/* One level of the log: level 1 from entry 0 on, each other after the one
 * below it. */
struct level_log {
	u32 base; /* the level's first entry */
	u32 end; /* the entry after its last */
	u32 at; /* the view applies the level's entries before this one */
	bool overflow; /* more pages were written than the log had room for */
	struct cut_state state; /* the level's cut state that the view shows */
	u32 first_run; /* the level's first run of one writer (writers.c) */
	u32 first_writer; /* and the first writer it kept */
};

/* Ranges of pages, sorted and joined when they are looked up. */
struct read_set {
	struct page_range ranges[CUT_VIEW_RANGES];
	unsigned int count; /* the ranges in use */
};

/* The torn pages over the view: count pages from first on, more than one
 * only for an erase block made unreadable. */
struct torn_pages {
	u32 first;
	u32 count;
	bool unreadable; /* they read as unreadable pages */
	u64 hash; /* the hash of the one torn page */
	u64 change; /* what the torn pages add to the view's digest */
	u8 page[PAGE_BYTES] __aligned(8); /* the one torn page's content */
};

static_assert(sizeof(struct log_entry) == sizeof(struct cut_entry));

/* The log, the view over it and the reads noted, changed under the lock. */
static struct cut_states {
	struct mutex lock; /* everything here, and the use of the disk */
	/* How the level that records logs a write, or RECORD_OFF; that level
	 * is the top one when a cut state is set, else level 1. */
	enum record_mode recording;
	u32 flash_pages; /* the pages of the flash */
	u32 erase_pages; /* the pages of an erase block */
	/* The log's entries and the table of the flash's pages, in chunks of
	 * a page, each allocated when it is first written. */
	struct log_entry **entry_chunks;
	u32 entry_chunk_count;
	struct log_page **page_chunks;
	u32 page_chunk_count;
	u32 entries; /* the entries logged, of every level */
	struct level_log level[LEVELS];
	bool state_set; /* a cut state is set: reads and writes see the view */
	u32 top; /* the top level logged: above 0 only in a cut state */
	u64 view_digest; /* the digest of the view, of every level */
	u64 recorded_digest; /* the digest of the state after level 1 */
	struct torn_pages torn; /* the torn pages over the view */
	/* Page number -> its content written in the cut state, kmalloc'd. */
	struct xarray scratch;
	/* The pages read in the cut state set (note_pages, note_unwritten). */
	struct read_set reads;
	/* The last recording of each level above 1, kept for "again": its
	 * entries, runs and writers end before end, runs_end and writers_end. */
	struct {
		bool kept;
		u32 end, runs_end, writers_end;
	} again[LEVELS];
	/* An import of level 1's index under way: its header, the bytes
	 * taken, the record they fill, and the page after the last line's. */
	bool importing;
	struct {
		struct cut_index_header header;
		u32 entries, lines; /* the header's, once it is taken */
		u64 recorded_digest;
		u64 taken;
		u8 record[CUT_INDEX_RECORD];
		u32 next_page;
	} import;
	/* An export's pages logged (lines), and where its look for the next
	 * one is: line line is page page's. */
	struct {
		bool counted;
		u32 lines, line, page;
	} export;
	/* Buffers of the log's writes, of the pages before and after. */
	u8 group_before[GROUP_PAGES * PAGE_BYTES] __aligned(8);
	u8 group_after[GROUP_PAGES * PAGE_BYTES] __aligned(8);
	u8 edge_page[PAGE_BYTES] __aligned(8); /* a page partly written */
} cut = {
	.lock = __MUTEX_INITIALIZER(cut.lock),
	.scratch = XARRAY_INIT(cut.scratch, 0),
};

/* The content of an erased page. */
static const u8 erased_page[PAGE_BYTES] __aligned(8) = {
	[0 ... PAGE_BYTES - 1] = 0xff,
};

/* The level whose cut state the view shows, and that a write logs into. */
static struct level_log *view_level(void)
{
	return &cut.level[cut.top];
}

/* A hash of a page's number and content (cut_index.h). */
static u64 page_hash(u32 page, const u8 *content)
{
	const u32 *words = (const u32 *)content;
	const u32 count = PAGE_BYTES / sizeof(u32);

	return (u64)jhash2(words, count, 2 * page + 1) << 32 |
	       jhash2(words, count, 2 * page);
}

static u64 erased_hash(u32 page)
{
	return page_hash(page, erased_page);
}

/* The mark of an unreadable page: a hash of its number alone, which no
 * content of the page gives but by chance. */
static u64 unreadable_hash(u32 page)
{
	static const u32 seeds[] = { CUT_UNREADABLE_SEEDS };

	return (u64)jhash_2words(page, seeds[0], seeds[1]) << 32 |
	       jhash_2words(page, seeds[2], seeds[3]);
}

static struct log_entry *log_entry(u32 n)
{
	return &cut.entry_chunks[n / ENTRIES_PER_CHUNK][n % ENTRIES_PER_CHUNK];
}

static u32 entry_page(const struct log_entry *entry)
{
	return entry->page & CUT_PAGE_MASK;
}

/* The kind of an entry, in the top bits of its page number (cut_index.h). */
static u32 entry_kind(const struct log_entry *entry)
{
	return entry->page >> CUT_KIND_SHIFT;
}

/* A page's line of the table, or NULL when no page near it was logged. */
static struct log_page *log_page(u32 page)
{
	struct log_page *chunk = cut.page_chunks[page / PAGES_PER_CHUNK];

	return chunk ? &chunk[page % PAGES_PER_CHUNK] : NULL;
}

static bool logged(const struct log_page *line)
{
	return line && line->shown != CUT_UNLOGGED;
}

/* The first page logged from page on, or flash_pages. */
static u32 next_logged(u32 page)
{
	while (page < cut.flash_pages && !logged(log_page(page))) {
		if (cut.page_chunks[page / PAGES_PER_CHUNK])
			page++;
		else
			page = (page / PAGES_PER_CHUNK + 1) * PAGES_PER_CHUNK;
	}
	return min(page, cut.flash_pages);
}

/* The hash of a version of a page: an entry's, the original's, erased. */
static u64 version_hash(u32 page, u32 version)
{
	if (version == CUT_ORIGINAL)
		return log_page(page)->original_hash;
	if (version == CUT_ERASED)
		return erased_hash(page);
	return log_entry(version)->hash;
}

static unsigned long version_slot(u32 page, u32 version)
{
	return version == CUT_ORIGINAL ? original_slot(page) :
					 entry_slot(version);
}

static bool version_unreadable(u32 version)
{
	return version < cut.entries &&
	       entry_kind(log_entry(version)) == CUT_UNREADABLE_PAGE;
}

/* len bytes of a version of a page from byte from, into buf. */
static int read_version(u32 page, u32 version, size_t from, size_t len, u8 *buf)
{
	if (version == CUT_ERASED) {
		memset(buf, 0xff, len);
		return 0;
	}
	return store_read(version_slot(page, version), from, len, buf);
}

static bool torn(u32 page)
{
	return page - cut.torn.first < cut.torn.count;
}

static void drop_torn(void)
{
	cut.torn.count = 0;
	cut.torn.change = 0;
	cut.torn.unreadable = false;
}

/* Drops what a state adds to the view: its writes, reads and torn pages. */
static void clear_state(void)
{
	unsigned long page;
	void *content;

	xa_for_each(&cut.scratch, page, content)
		kfree(content);
	xa_destroy(&cut.scratch);
	cut.reads.count = 0;
	cut.recording = RECORD_OFF;
	cut.view_digest -= cut.torn.change;
	drop_torn();
}

static void drop_log(void)
{
	u32 c;

	clear_state();
	for (c = 0; cut.entry_chunks && c < cut.entry_chunk_count; c++) {
		kfree(cut.entry_chunks[c]);
		cut.entry_chunks[c] = NULL;
	}
	for (c = 0; cut.page_chunks && c < cut.page_chunk_count; c++) {
		kfree(cut.page_chunks[c]);
		cut.page_chunks[c] = NULL;
	}
	store_drop();
	writers_drop(0, 0);
	cut.entries = 0;
	memset(cut.level, 0, sizeof(cut.level));
	cut.view_digest = 0;
	cut.recorded_digest = 0;
	cut.state_set = false;
	cut.top = 0;
	memset(cut.again, 0, sizeof(cut.again));
	cut.importing = false;
	cut.export.counted = false;
}

/* ------------------------------------------------------------ the log */

/* Allocates the table's lines of count pages from first on. */
static int lines_room(u32 first, u32 count)
{
	u32 c, i;

	for (c = first / PAGES_PER_CHUNK;
	     c <= (first + count - 1) / PAGES_PER_CHUNK; c++) {
		if (cut.page_chunks[c])
			continue;
		cut.page_chunks[c] = kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!cut.page_chunks[c])
			return -ENOMEM;
		for (i = 0; i < PAGES_PER_CHUNK; i++)
			cut.page_chunks[c][i].shown = CUT_UNLOGGED;
	}
	return 0;
}

/* Allocates count entries from entry n on. */
static int entries_room(u32 n, u32 count)
{
	u32 c;

	for (c = n / ENTRIES_PER_CHUNK;
	     c <= (n + count - 1) / ENTRIES_PER_CHUNK; c++) {
		if (cut.entry_chunks[c])
			continue;
		cut.entry_chunks[c] = kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!cut.entry_chunks[c])
			return -ENOMEM;
	}
	return 0;
}

/* Room for the lines of count pages from first on, and entries entries. */
static int make_room(u32 first, u32 count, u32 entries)
{
	return lines_room(first, count) ?: entries_room(cut.entries, entries);
}

static int view_read(loff_t at, size_t len, u_char *buf, bool *unreadable);
static void note_pages(u32 first, u32 last);

/* A write above level 1 of len bytes at byte at, which logs count pages
 * from first on, depends on the state's bytes of those it does not write
 * whole. */
static void note_kept(u32 first, u32 count, loff_t at, size_t len)
{
	u32 page;

	for (page = first; cut.top && page < first + count; page++) {
		const loff_t page_at = (loff_t)page << PAGE_SHIFT_BYTES;

		if (at > page_at || at + len < page_at + PAGE_BYTES)
			note_pages(page, page);
	}
}

/* Logs count pages from page on, of a write of len bytes at byte at, as the
 * entries from n on, in lines that have room; adds to *delta what the
 * entries add to the digest. */
static int log_pages(u32 page, u32 count, u32 n, u32 kind, loff_t at,
		     size_t len, const u_char *buf, u64 *delta)
{
	const loff_t group_at = (loff_t)page << PAGE_SHIFT_BYTES;
	const size_t group_len = (size_t)count * PAGE_BYTES;
	const loff_t from = max_t(loff_t, at, group_at);
	const loff_t till = min_t(loff_t, at + len, group_at + group_len);
	bool unreadable;
	size_t moved;
	u32 i, run;
	int err;

	/* The content before: the disk's at level 1, the state's above. */
	if (cut.state_set)
		err = view_read(group_at, group_len, cut.group_before,
				&unreadable);
	else
		err = disk_transfer(group_at, group_len, &moved,
				    cut.group_before, false);
	if (err)
		return err;
	memcpy(cut.group_after, cut.group_before, group_len);
	if (from < till)
		memcpy(cut.group_after + (from - group_at), buf + (from - at),
		       till - from);
	for (i = 0; !err && i < count; i += run) {
		const bool first = !logged(log_page(page + i));

		run = 1;
		while (i + run < count &&
		       !logged(log_page(page + i + run)) == first)
			run++;
		if (first)
			err = store_write(original_slot(page + i), run,
					  cut.group_before + i * PAGE_BYTES);
	}
	if (!err)
		err = store_write(entry_slot(n), count, cut.group_after);
	if (err)
		return err;
	for (i = 0; i < count; i++) {
		struct log_page *line = log_page(page + i);
		struct log_entry *entry = log_entry(n + i);

		if (line->shown == CUT_UNLOGGED) {
			line->original_hash = page_hash(
				page + i, cut.group_before + i * PAGE_BYTES);
			line->shown = CUT_ORIGINAL;
		}
		entry->page = (page + i) | kind << CUT_KIND_SHIFT;
		entry->prev = line->shown;
		entry->hash =
			page_hash(page + i, cut.group_after + i * PAGE_BYTES);
		*delta += entry->hash - version_hash(page + i, entry->prev);
		line->shown = n + i;
	}
	return 0;
}

/* The entries of a write logged in the view's level, which it shows. */
static void logged_write(u32 entries, u64 delta)
{
	struct level_log *level = view_level();

	cut.entries += entries;
	cut.view_digest += delta;
	level->end = cut.entries;
	level->at = cut.entries;
	if (cut.top)
		level->state =
			(struct cut_state){ .k = level->end - level->base };
	else
		cut.recorded_digest += delta;
}

/* A read of the view that fails on an unreadable page, as the read does
 * that a write of a page in part, or of erase blocks, makes first. */
static int read_readable(loff_t at, size_t len, u8 *buf)
{
	bool unreadable;
	int err = view_read(at, len, buf, &unreadable);

	return err ?: unreadable ? -EBADMSG : 0;
}

/* A write that fills a page in part reads the rest of it. */
static int edges_readable(loff_t at, size_t len)
{
	const u32 ends[2] = { at >> PAGE_SHIFT_BYTES,
			      (at + len - 1) >> PAGE_SHIFT_BYTES };
	int i, err = 0;

	for (i = 0; cut.state_set && !err && i < 2; i++) {
		const loff_t page_at = (loff_t)ends[i] << PAGE_SHIFT_BYTES;

		if (at > page_at || at + len < page_at + PAGE_BYTES)
			err = read_readable(page_at, PAGE_BYTES, cut.edge_page);
	}
	return err;
}

/* A driver that rewrites erase blocks reads them first. */
static int blocks_readable(u32 first, u32 pages)
{
	u32 i, count;
	int err = 0;

	for (i = 0; cut.state_set && !err && i < pages; i += count) {
		count = min_t(u32, pages - i, GROUP_PAGES);
		err = read_readable((loff_t)(first + i) << PAGE_SHIFT_BYTES,
				    (size_t)count * PAGE_BYTES,
				    cut.group_before);
	}
	return err;
}

/* The level's log is full: the recording stops. */
static void overflowed(void)
{
	view_level()->overflow = true;
	cut.recording = RECORD_OFF;
}

/* Logs the pages a write of len bytes at byte at changes, an entry each.  A
 * page past the log's size stops the recording. */
static int record_pages(loff_t at, size_t len, const u_char *buf, u32 writer)
{
	u32 page = at >> PAGE_SHIFT_BYTES;
	const u32 end = (at + len + PAGE_BYTES - 1) >> PAGE_SHIFT_BYTES;
	int err = edges_readable(at, len);

	if (!err)
		note_kept(page, end - page, at, len);

	while (!err && page < end) {
		const u32 room = store_capacity() - cut.entries;
		const u32 count = min3(end - page, (u32)GROUP_PAGES, room);
		const u32 n = cut.entries;
		u64 delta = 0;

		if (room == 0) {
			overflowed();
			return 0;
		}
		err = writers_room(1);
		if (!err)
			err = make_room(page, count, count);
		if (!err)
			err = log_pages(page, count, n, CUT_WRITTEN, at, len,
					buf, &delta);
		if (!err) {
			logged_write(count, delta);
			writers_note(view_level()->first_run, n, count, page,
				     writer, false);
		}
		page += count;
	}
	return err;
}

/* Logs a write as a driver that rewrites whole erase blocks makes it: an
 * erase entry for each block it touches, then an entry for each page of
 * those blocks; all of it, or nothing when the log has no room for all. */
static int record_erase_blocks(loff_t at, size_t len, const u_char *buf,
			       u32 writer)
{
	const u32 first_block = (u32)(at >> PAGE_SHIFT_BYTES) / cut.erase_pages;
	const u32 blocks =
		(u32)((at + len - 1) >> PAGE_SHIFT_BYTES) / cut.erase_pages -
		first_block + 1;
	const u32 pages = blocks * cut.erase_pages;
	const u32 first = first_block * cut.erase_pages;
	const u32 erases = cut.entries, programs = cut.entries + blocks;
	const u32 first_run = view_level()->first_run;
	u64 delta = 0;
	u32 b, i, count;
	int err;

	if (store_capacity() - cut.entries < blocks + pages) {
		overflowed();
		return 0;
	}
	err = blocks_readable(first, pages);
	if (!err) {
		note_kept(first, pages, at, len);
		err = writers_room(blocks + 1) ?:
			      make_room(first, pages, blocks + pages);
	}
	for (i = 0; !err && i < pages; i += count) {
		count = min_t(u32, pages - i, GROUP_PAGES);
		err = log_pages(first + i, count, programs + i, CUT_PROGRAMMED,
				at, len, buf, &delta);
	}
	if (err)
		return err;
	for (b = 0; b < blocks; b++) {
		struct log_entry *erase = log_entry(cut.entries + b);
		const u32 block_at = first + b * cut.erase_pages;

		erase->page = block_at | CUT_ERASE << CUT_KIND_SHIFT;
		erase->prev = programs + b * cut.erase_pages;
		erase->hash = 0;
		for (i = 0; i < cut.erase_pages; i++)
			erase->hash +=
				erased_hash(block_at + i) -
				version_hash(block_at + i,
					     log_entry(erase->prev + i)->prev);
	}
	logged_write(blocks + pages, delta);
	/* Each erase is a run of its own; the programs that follow are on
	 * consecutive pages, one run. */
	for (b = 0; b < blocks; b++)
		writers_note(first_run, erases + b, 1,
			     first + b * cut.erase_pages, writer, true);
	writers_note(first_run, programs, pages, first, writer, false);
	return 0;
}

/* Logs a write of who's, and notes who wrote its entries. */
static int record_write(loff_t at, size_t len, const u_char *buf,
			const struct writer_id *who)
{
	u32 writer;
	int err;

	if (len == 0)
		return 0;
	err = writer_number(who, &writer);
	if (err)
		return err;
	return cut.recording == RECORD_ERASE_BLOCKS ?
		       record_erase_blocks(at, len, buf, writer) :
		       record_pages(at, len, buf, writer);
}

/* ----------------------------------------------------------- the view */

/* Entry n applied to the view, or undone; inlined in move_to's two loops,
 * where moves spend their time.  An erase's hash is its change of the
 * digest; its undo takes its pages' versions before it from its programs. */
static __always_inline void apply(u32 n, bool undo)
{
	const struct log_entry *entry = log_entry(n);
	const u32 page = entry_page(entry);
	const u32 kind = entry_kind(entry);
	const u32 before = kind == CUT_PROGRAMMED ? CUT_ERASED : entry->prev;
	u64 change = entry->hash;
	u32 i;

	if (kind == CUT_ERASE) {
		for (i = 0; i < cut.erase_pages; i++)
			log_page(page + i)->shown =
				undo ? log_entry(entry->prev + i)->prev :
				       CUT_ERASED;
	} else {
		change -= version_hash(page, before);
		log_page(page)->shown = undo ? before : n;
	}
	cut.view_digest += undo ? -change : change;
}

/* The view of a level moved from entry *at to entry k. */
static void move_to(u32 *at, u32 k)
{
	while (*at < k)
		apply((*at)++, false);
	while (*at > k)
		apply(--(*at), true);
}

/* Entry n torn over the view, which is at n, as the model leaves it; an
 * erase torn is the state after it, but that it may leave its block
 * unreadable. */
static int tear(u32 n, const struct cut_state *s, u32 *at)
{
	const struct log_entry *entry = log_entry(n);
	const u32 page = entry_page(entry);
	struct torn_pages *torn = &cut.torn;
	u32 bytes = s->model == PREFIX ? s->bytes : TORN_BYTES;
	u32 shown_version, i;
	int err;

	if (entry_kind(entry) == CUT_ERASE) {
		if (s->model != UNREADABLE) {
			move_to(at, n + 1);
			return 0;
		}
		torn->first = page;
		torn->count = cut.erase_pages;
		torn->unreadable = true;
		for (i = 0; i < cut.erase_pages; i++)
			torn->change += unreadable_hash(page + i) -
					version_hash(page + i,
						     log_page(page + i)->shown);
		return 0;
	}
	shown_version = log_page(page)->shown;
	if (s->model == ERASED_PAGE)
		bytes = 0;
	err = store_read(entry_slot(n), 0, bytes, torn->page) ?:
		      read_version(page, shown_version, bytes,
				   PAGE_BYTES - bytes, torn->page + bytes);
	if (err)
		return err;
	if (s->model == ERASED_PAGE)
		memset(torn->page, 0xff, PAGE_BYTES);
	torn->first = page;
	torn->count = 1;
	torn->unreadable = s->model == UNREADABLE;
	torn->hash = torn->unreadable ? unreadable_hash(page) :
					page_hash(page, torn->page);
	torn->change = torn->hash - version_hash(page, shown_version);
	return 0;
}

/* The pages that a transfer of len bytes at byte at touches: page, and its
 * bytes from..till, which are the transfer's bytes from done on. */
#define for_each_page(at, len, page, from, till, done)                   \
	for (page = (at) >> PAGE_SHIFT_BYTES, done = 0;                  \
	     done < (len) &&                                             \
	     (from = ((at) + done) & (PAGE_BYTES - 1),                   \
	     till = min_t(size_t, PAGE_BYTES, from + (len)-done), true); \
	     done += till - from, page++)

/* A run of a cut state's read: bytes that follow each other on the disk or
 * in the store. */
enum source { NO_RUN, FROM_DISK, FROM_STORE };

struct run {
	enum source source;
	u64 at; /* the run's first byte, on the disk or in the store */
	size_t len;
	u8 *buf;
};

static int end_run(struct run *run)
{
	size_t moved;
	int err = 0;

	if (run->source == FROM_DISK)
		err = disk_transfer(run->at, run->len, &moved, run->buf, false);
	else if (run->source == FROM_STORE)
		err = store_read(run->at >> PAGE_SHIFT_BYTES,
				 run->at & (PAGE_BYTES - 1), run->len,
				 run->buf);
	run->source = NO_RUN;
	return err;
}

/* len bytes from byte at of source, into buf just after the run's bytes. */
static int add_to_run(struct run *run, enum source source, u64 at, size_t len,
		      u8 *buf)
{
	int err;

	if (run->source == source && run->at + run->len == at) {
		run->len += len;
		return 0;
	}
	err = end_run(run);
	*run = (struct run){
		.source = source, .at = at, .len = len, .buf = buf
	};
	return err;
}

/* A read in a cut state: the pages written in it, the torn pages, the
 * logged pages as the view shows them, and the disk's.  *unreadable tells
 * whether it covered an unreadable page. */
static int view_read(loff_t at, size_t len, u_char *buf, bool *unreadable)
{
	struct run run = { .source = NO_RUN };
	unsigned long page;
	size_t from, till, done;
	int err = 0;

	*unreadable = false;
	for_each_page(at, len, page, from, till, done) {
		const u8 *content = xa_load(&cut.scratch, page);
		const struct log_page *line;
		enum source source;
		u64 where; /* the page, or the slot */

		if (!content && torn(page)) {
			content = cut.torn.count == 1 ? cut.torn.page :
							erased_page;
			*unreadable |= cut.torn.unreadable;
		}
		line = log_page(page);
		if (!content && logged(line) && line->shown == CUT_ERASED)
			content = erased_page;
		if (content) {
			err = end_run(&run);
			if (err)
				return err;
			memcpy(buf + done, content + from, till - from);
			continue;
		}
		if (logged(line)) {
			source = FROM_STORE;
			where = version_slot(page, line->shown);
			*unreadable |= version_unreadable(line->shown);
		} else {
			source = FROM_DISK;
			where = page;
		}
		err = add_to_run(&run, source,
				 (where << PAGE_SHIFT_BYTES) + from,
				 till - from, buf + done);
		if (err)
			return err;
	}
	return end_run(&run);
}

/* ------------------------------------------------------ the pages read */

static int range_order(const void *a, const void *b)
{
	const struct page_range *x = a, *y = b;

	return x->first < y->first ? -1 : x->first > y->first;
}

/* Sorts a set's ranges and joins those no more than gap pages apart. */
static void join_reads(struct read_set *set, u64 gap)
{
	unsigned int i, kept = 0;

	sort(set->ranges, set->count, sizeof(set->ranges[0]), range_order,
	     NULL);
	for (i = 0; i < set->count; i++) {
		struct page_range *last = kept ? &set->ranges[kept - 1] : NULL;

		if (last && set->ranges[i].first <= last->last + 1 + gap)
			last->last = max(last->last, set->ranges[i].last);
		else
			set->ranges[kept++] = set->ranges[i];
	}
	set->count = kept;
}

/* Adds pages first to last to a set; when its table is full, the nearest
 * ranges are joined, so that it may hold more pages, never fewer. */
static void add_pages(struct read_set *set, u32 first, u32 last)
{
	struct page_range *before = set->count ? &set->ranges[set->count - 1] :
						 NULL;
	u64 gap = 0;

	if (before && first <= (u64)before->last + 1 &&
	    (u64)last + 1 >= before->first) {
		before->first = min(before->first, first);
		before->last = max(before->last, last);
		return;
	}
	if (set->count == CUT_VIEW_RANGES) {
		join_reads(set, 0);
		while (set->count > CUT_VIEW_RANGES / 2) {
			gap = gap ? 2 * gap : 1;
			join_reads(set, gap);
		}
	}
	set->ranges[set->count++] = (struct page_range){ first, last };
}

/* Whether the view shows a page as a write of the top level left it whole,
 * whatever the states below. */
static bool shown_by_top(u32 page)
{
	const struct level_log *top = &cut.level[cut.top];
	const struct log_page *line = log_page(page);

	return !torn(page) && logged(line) && line->shown >= top->base &&
	       line->shown < top->end;
}

/* Notes pages first to last as read in the cut state but, while a level
 * above 1 records, those that its run wrote whole itself. */
static void note_pages(u32 first, u32 last)
{
	u32 page, from = first;

	if (!cut.state_set || !cut.top || !cut.recording) {
		add_pages(&cut.reads, first, last);
		return;
	}
	for (page = first; page <= last; page++) {
		if (!shown_by_top(page))
			continue;
		if (page > from)
			add_pages(&cut.reads, from, page - 1);
		from = page + 1;
	}
	if (from <= last)
		add_pages(&cut.reads, from, last);
}

/* Notes the pages of a read of len bytes at byte at but those that the
 * cut state's own writes hold, which a write in part noted (cut_write). */
static void note_unwritten(loff_t at, size_t len)
{
	u32 from, last;
	unsigned long page;
	void *entry;

	if (len == 0)
		return;
	from = at >> PAGE_SHIFT_BYTES;
	last = (at + len - 1) >> PAGE_SHIFT_BYTES;
	xa_for_each_range(&cut.scratch, page, entry, from, last) {
		if (page > from)
			note_pages(from, page - 1);
		from = page + 1;
	}
	if (from <= last)
		note_pages(from, last);
}

/* ------------------------------------------------ reads and writes */

/* A write in a cut state changes the state's pages in memory only. */
static int cut_write(loff_t at, size_t len, const u_char *buf)
{
	unsigned long page;
	size_t from, till, done;

	for_each_page(at, len, page, from, till, done) {
		u8 *content = xa_load(&cut.scratch, page);
		const loff_t page_at = (loff_t)page << PAGE_SHIFT_BYTES;
		int err = 0;

		if (!content) {
			content = kmalloc(PAGE_BYTES, GFP_KERNEL);
			if (!content)
				return -ENOMEM;
			/* A page written in part keeps the rest, read now
			 * and noted once (note_unwritten). */
			if (till - from < PAGE_BYTES) {
				note_pages(page, page);
				err = read_readable(page_at, PAGE_BYTES,
						    content);
			}
			if (!err)
				err = xa_err(xa_store(&cut.scratch, page,
						      content, GFP_KERNEL));
			if (err) {
				kfree(content);
				return err;
			}
		}
		memcpy(content + from, buf + done, till - from);
	}
	return 0;
}

/* A read that covers an unreadable page fails as an uncorrectable ECC
 * error of NAND flash does: -EBADMSG, the bytes there all the same. */
int flash_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen,
	       u_char *buf)
{
	bool unreadable = false;
	int err;

	mutex_lock(&cut.lock);
	note_unwritten(from, len);
	if (!cut.state_set) {
		err = disk_transfer(from, len, retlen, buf, false);
	} else {
		err = view_read(from, len, buf, &unreadable);
		*retlen = err ? 0 : len;
		if (!err && unreadable) {
			mtd->ecc_stats.failed++;
			err = -EBADMSG;
		}
	}
	mutex_unlock(&cut.lock);
	return err;
}

int flash_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen,
		const u_char *buf)
{
	/* Who writes, read before the lock (the read takes the writer's
	 * memory map's lock), when the write may be logged. */
	struct writer_id who;
	bool known = READ_ONCE(cut.recording) != RECORD_OFF;
	int err = 0;

	/* A process that left the runs' cgroup writes nothing (runs.c). */
	if (!writer_in_runs()) {
		*retlen = 0;
		return -EPERM;
	}
	if (known)
		writer_of_current(&who);
	mutex_lock(&cut.lock);
	if (cut.recording && !known) {
		/* The recording started since the look. */
		mutex_unlock(&cut.lock);
		writer_of_current(&who);
		mutex_lock(&cut.lock);
	}
	if (cut.recording)
		err = record_write(to, len, buf, &who);
	/* In a cut state, a write that the top level does not log (it is not
	 * recording, or has no room left) is the state's. */
	if (!err && cut.state_set && !cut.recording)
		err = cut_write(to, len, buf);
	if (!err && !cut.state_set)
		err = disk_transfer(to, len, retlen, (u_char *)buf, true);
	else
		*retlen = err ? 0 : len;
	mutex_unlock(&cut.lock);
	return err;
}

/* ------------------------------------------------------- the states */

/* Undoes the levels above which and drops them: the view shows which's
 * state untorn. */
static void drop_above(u32 which)
{
	if (cut.top <= which)
		return;
	clear_state();
	for (; cut.top > which; cut.top--) {
		struct level_log *level = &cut.level[cut.top];

		move_to(&level->at, cut.level[cut.top - 1].end);
		cut.entries = cut.level[cut.top - 1].end;
		writers_set_aside(level->first_run, level->first_writer);
		level->overflow = false;
	}
}

/* Shows the state s of a level: the view moved to its first k entries, and
 * entry k + 1 torn over them.  The levels above it are dropped. */
int cut_show(u32 which, const struct cut_state *s)
{
	struct level_log *level = &cut.level[which];
	const u32 count = level->end - level->base;
	int err;

	lockdep_assert_held(&cut.lock);
	if (level->overflow)
		return -EFBIG;
	if (s->k > count || (s->model != WHOLE && s->k == count))
		return -EINVAL;
	drop_above(which);
	if (which == LEVEL1)
		cut.state_set = false;
	clear_state();
	move_to(&level->at, level->base + s->k);
	if (s->model != WHOLE) {
		err = tear(level->base + s->k, s, &level->at);
		if (err)
			return err;
		cut.view_digest += cut.torn.change;
	}
	level->state = *s;
	cut.state_set = true;
	return 0;
}

/* An entry in the place of a torn page, so that a level's entries begin at
 * the same entry whether the state below is torn or not ("again"): the
 * last page of the level below as the view shows it, never applied. */
static int keep_place(u32 below)
{
	const u32 page = entry_page(log_entry(cut.level[below].end - 1));
	struct log_entry *entry;
	int err = make_room(page, 1, 1);

	if (err)
		return err;
	entry = log_entry(cut.entries++);
	entry->page = page | CUT_WRITTEN << CUT_KIND_SHIFT;
	entry->prev = log_page(page)->shown;
	entry->hash = version_hash(page, entry->prev);
	return 0;
}

/* Starts a level above 1 in the cut state set of the level below, after
 * its torn pages, made entries (or one entry in their place).  The levels
 * from it up recorded before are dropped. */
static int start_level(u32 which, enum record_mode how)
{
	const u32 below = which - 1;
	const struct cut_state s = cut.level[below].state;
	struct level_log *level = &cut.level[which];
	struct torn_pages *torn = &cut.torn;
	bool placed;
	u32 i;
	int err;

	if (!cut.state_set || cut.top < below) {
		pr_err("record%u: needs a cut state of level %u, and none is set\n",
		       which + 1, which);
		return -EINVAL;
	}
	err = cut_show(below, &s);
	if (err)
		return err;
	/* A new recording writes over the entries and writers that those of
	 * this level and the levels above kept. */
	for (i = which; how != RECORD_OFF && i < LEVELS; i++)
		cut.again[i].kept = false;
	placed = !torn->count && cut.level[below].end > cut.level[below].base;
	if (store_capacity() - cut.entries < torn->count + placed) {
		pr_err("record%u: the log has no room for the cut state's torn page\n",
		       which + 1);
		return -EFBIG;
	}
	if (torn->count)
		err = make_room(torn->first, torn->count, torn->count);
	else
		err = placed ? keep_place(below) : 0;
	for (i = 0; !err && i < torn->count; i++) {
		const u32 page = torn->first + i;
		struct log_entry *entry = log_entry(cut.entries);
		const u32 kind = torn->unreadable ? CUT_UNREADABLE_PAGE :
						    CUT_WRITTEN;

		err = store_write(entry_slot(cut.entries), 1,
				  torn->count == 1 ? torn->page : erased_page);
		if (err)
			break;
		entry->page = page | kind << CUT_KIND_SHIFT;
		entry->prev = log_page(page)->shown;
		entry->hash = torn->unreadable ? unreadable_hash(page) :
						 torn->hash;
		log_page(page)->shown = cut.entries++;
	}
	/* The torn pages' change to the digest stays, now the entries'. */
	drop_torn();
	cut.top = which;
	*level = (struct level_log){
		.base = cut.entries,
		.end = cut.entries,
		.at = cut.entries,
		.first_run = writers_runs(),
		.first_writer = writers_kept(),
	};
	if (err) {
		drop_above(below);
		cut_show(below, &s);
		return err;
	}
	cut.recording = how;
	return 0;
}

/* Keeps the top level just recorded, of written pages alone, for "again". */
static void keep_top(void)
{
	const struct level_log *level = &cut.level[cut.top];
	typeof(cut.again[0]) *again = &cut.again[cut.top];
	u32 n;

	again->kept = false;
	if (level->base != cut.level[cut.top - 1].end + 1)
		return;
	for (n = level->base; n < level->end; n++) {
		if (entry_kind(log_entry(n)) != CUT_WRITTEN)
			return;
	}
	again->end = level->end;
	again->runs_end = writers_runs();
	again->writers_end = writers_kept();
	again->kept = true;
}

/* The recording of a level kept, its writes and writers applied to the
 * state set of the level below, where the sweep knows that the run would
 * write the same.  -ESTALE, the state shown without it, when none is kept
 * (the levels from this one up recorded since drop it). */
int cut_record_again(u32 which)
{
	struct level_log *level = &cut.level[which];
	typeof(cut.again[0]) *again = &cut.again[which];
	const struct cut_state s = cut.level[which - 1].state;
	u32 n;
	int err;

	lockdep_assert_held(&cut.lock);
	if (!cut.state_set || !again->kept)
		return -ESTALE;
	err = start_level(which, RECORD_OFF);
	if (err)
		return err;
	if (level->base != cut.level[which - 1].end + 1 ||
	    !writers_take_back(again->runs_end, again->writers_end)) {
		again->kept = false;
		cut_show(which - 1, &s);
		return -ESTALE;
	}
	for (n = level->base; n < again->end; n++) {
		struct log_entry *entry = log_entry(n);

		entry->prev = log_page(entry_page(entry))->shown;
		apply(n, false);
	}
	logged_write(again->end - cut.entries, 0);
	return 0;
}

/* Writes the cut state, as it reads, onto the disk, and drops the log. */
int cut_keep(void)
{
	unsigned long page;
	void *entry;
	u32 first, count;
	size_t moved;
	bool unreadable;
	int err = 0, flushed;

	lockdep_assert_held(&cut.lock);
	if (!cut.state_set) {
		pr_err("cut: 'keep' needs a cut state, and none is set\n");
		return -EINVAL;
	}
	/* The logged pages, a run of them at a time. */
	for (first = next_logged(0); !err && first < cut.flash_pages;
	     first = next_logged(first + count)) {
		const loff_t at = (loff_t)first << PAGE_SHIFT_BYTES;

		count = 1;
		while (count < GROUP_PAGES && first + count < cut.flash_pages &&
		       logged(log_page(first + count)))
			count++;
		err = view_read(at, count * PAGE_BYTES, cut.group_after,
				&unreadable);
		if (!err)
			err = disk_transfer(at, count * PAGE_BYTES, &moved,
					    cut.group_after, true);
	}
	xa_for_each(&cut.scratch, page, entry) {
		if (!err)
			err = disk_transfer((loff_t)page << PAGE_SHIFT_BYTES,
					    PAGE_BYTES, &moved, entry, true);
	}
	drop_log();
	flushed = disk_flush();
	return err ? err : flushed;
}

/* ------------------------------------------------ the parameters' calls */

void cut_lock(void)
{
	mutex_lock(&cut.lock);
}

void cut_unlock(void)
{
	mutex_unlock(&cut.lock);
}

/* Starts the recording of a level, level 1 in a new log, or stops it,
 * which fails when the level's log overflowed. */
int cut_record(u32 which, enum record_mode how)
{
	const bool pages_above = which && cut_recording(which) == RECORD_PAGES;

	lockdep_assert_held(&cut.lock);
	if (how != RECORD_OFF && which == LEVEL1) {
		drop_log();
		cut.recording = how;
		return 0;
	}
	if (how != RECORD_OFF)
		return start_level(which, how);
	if (cut_recording(which))
		cut.recording = RECORD_OFF;
	if (!cut.level[which].overflow) {
		if (pages_above)
			keep_top();
		return 0;
	}
	if (which == LEVEL1)
		pr_err("record: more than %u pages were written; the log holds the first %u\n",
		       store_capacity(), store_capacity());
	else
		pr_err("record%u: more pages were written in the cut state than the log has room for (%u)\n",
		       which + 1, store_capacity() - cut.level[which - 1].end);
	return -EFBIG;
}

/* How a level records, or RECORD_OFF when it does not. */
enum record_mode cut_recording(u32 which)
{
	lockdep_assert_held(&cut.lock);
	if (cut.state_set ? which == LEVEL1 || which != cut.top :
			    which != LEVEL1)
		return RECORD_OFF;
	return cut.recording;
}

/* The entries logged in a level, 0 for a level above 1 not logged. */
u32 cut_entries(u32 which)
{
	const struct level_log *level = &cut.level[which];

	lockdep_assert_held(&cut.lock);
	if (which > cut.top)
		return 0;
	return level->end - level->base;
}

/* The state of a level that the view shows, or NULL. */
const struct cut_state *cut_view_state(u32 which)
{
	lockdep_assert_held(&cut.lock);
	if (!cut.state_set || which > cut.top)
		return NULL;
	return &cut.level[which].state;
}

/* Whether more pages were written at level 1 than the log had room for. */
bool cut_overflowed(void)
{
	lockdep_assert_held(&cut.lock);
	return cut.level[LEVEL1].overflow;
}

/* Sets no cut state: the reads and writes are the disk's again. */
void cut_show_disk(void)
{
	lockdep_assert_held(&cut.lock);
	drop_above(LEVEL1);
	clear_state();
	cut.state_set = false;
}

/* The digest of the cut state set, or of the state after level 1. */
u64 cut_digest(void)
{
	lockdep_assert_held(&cut.lock);
	return cut.state_set ? cut.view_digest : cut.recorded_digest;
}

/* The ranges of the pages read since the state was set, and their number. */
unsigned int cut_reads(const struct page_range **ranges)
{
	lockdep_assert_held(&cut.lock);
	join_reads(&cut.reads, 0);
	*ranges = cut.reads.ranges;
	return cut.reads.count;
}

/* The runs of one writer of a level's entries, each level's before those
 * of the level above it. */
u32 cut_writer_runs(u32 which)
{
	lockdep_assert_held(&cut.lock);
	if (which > cut.top)
		return 0;
	return (which < cut.top ? cut.level[which + 1].first_run :
				  writers_runs()) -
	       cut.level[which].first_run;
}

/* A level's run i, its first entry counted in the level from 1. */
void cut_writer_run(u32 which, u32 i, struct writer_info *info)
{
	const struct level_log *level = &cut.level[which];

	lockdep_assert_held(&cut.lock);
	writers_run(level->first_run + i, info);
	info->first = info->first - level->base + 1;
}

/* ----------------------------------------- the index, out and back in */

/*
 * A level's index as bytes (cut_index.h), for the sweep, and level 1's for
 * another boot over copies of the same disk and log store.  Level 1's
 * lines are the pages logged, in order, each looked for from the last
 * one's page on; level 2's are the pages of its entries, one an entry.  An
 * import comes in order from byte 0 on, and drops the log before it.
 */
static u64 index_records(u32 entries, u32 lines)
{
	return CUT_HEADER_RECORDS + (u64)entries + lines;
}

/* The pages logged, counted once for an export from its start. */
static u32 export_lines(u64 at)
{
	u32 page;

	if (at == 0 || !cut.export.counted) {
		cut.export.lines = 0;
		for (page = next_logged(0); page < cut.flash_pages;
		     page = next_logged(page + 1))
			cut.export.lines++;
		cut.export.line = 0;
		cut.export.page = next_logged(0);
		cut.export.counted = true;
	}
	return cut.export.lines;
}

/* The page of the export's line line. */
static u32 line_page(u32 line)
{
	if (line < cut.export.line) {
		cut.export.line = 0;
		cut.export.page = next_logged(0);
	}
	while (cut.export.line < line) {
		cut.export.page = next_logged(cut.export.page + 1);
		cut.export.line++;
	}
	return cut.export.page;
}

/* The first entry of a level's index and its entries. */
static void index_span(u32 which, u32 *first, u32 *entries)
{
	*first = which == LEVEL1 ? 0 : cut.level[which - 1].end;
	*entries = cut.level[which].end - *first;
}

/* Record r of a level's index, into out. */
static void index_record(u32 which, u64 r, u8 *out)
{
	struct cut_index_header header;
	struct cut_entry entry;
	struct cut_page_line page_line;
	const struct log_page *line;
	u32 first, entries, page;

	index_span(which, &first, &entries);
	if (r < CUT_HEADER_RECORDS) {
		header = (struct cut_index_header){
			.magic = cpu_to_le64(CUT_INDEX_MAGIC),
			.version = cpu_to_le32(CUT_INDEX_VERSION),
			.level = cpu_to_le32(which + 1),
			.flash_pages = cpu_to_le32(cut.flash_pages),
			.erase_pages = cpu_to_le32(cut.erase_pages),
			.first = cpu_to_le32(first),
			.entries = cpu_to_le32(entries),
			.lines = cpu_to_le32(
				which == LEVEL1 ? cut.export.lines : entries),
			.base = cpu_to_le32(cut.level[which].base),
			.digest = cpu_to_le64(cut.recorded_digest),
		};
		memcpy(out, (u8 *)&header + r * CUT_INDEX_RECORD,
		       CUT_INDEX_RECORD);
		return;
	}
	r -= CUT_HEADER_RECORDS;
	if (r < entries) {
		const struct log_entry *logged_entry = log_entry(first + r);

		entry = (struct cut_entry){
			.hash = cpu_to_le64(logged_entry->hash),
			.page = cpu_to_le32(logged_entry->page),
			.prev = cpu_to_le32(logged_entry->prev),
		};
		memcpy(out, &entry, CUT_INDEX_RECORD);
		return;
	}
	page = which == LEVEL1 ? line_page(r - entries) :
				 entry_page(log_entry(first + r - entries));
	line = log_page(page);
	page_line = (struct cut_page_line){
		.original_hash = cpu_to_le64(line->original_hash),
		.shown = cpu_to_le32(line->shown),
		.page = cpu_to_le32(page),
	};
	memcpy(out, &page_line, CUT_INDEX_RECORD);
}

/* Up to len bytes of a level's index from byte at on, into buf; -EBUSY
 * unless level 1 is recorded with no cut state set, or level 2 in it. */
ssize_t cut_index_read(u32 which, u64 at, size_t len, u8 *buf)
{
	u8 record[CUT_INDEX_RECORD];
	size_t done = 0;
	u32 first, entries;
	u64 end;

	lockdep_assert_held(&cut.lock);
	if (cut.recording != RECORD_OFF || cut.level[which].overflow ||
	    cut.importing ||
	    (which == LEVEL1 ? cut.state_set : which > cut.top))
		return -EBUSY;
	index_span(which, &first, &entries);
	end = index_records(entries,
			    which == LEVEL1 ? export_lines(at) : entries) *
	      CUT_INDEX_RECORD;
	while (done < len && at + done < end) {
		const u64 pos = at + done;
		const size_t from = pos % CUT_INDEX_RECORD;
		const size_t piece =
			min_t(size_t, len - done, CUT_INDEX_RECORD - from);

		index_record(which, pos / CUT_INDEX_RECORD, record);
		memcpy(buf + done, record + from, piece);
		done += piece;
	}
	return done;
}

/* Up to len bytes of the view from byte at on (cut_index.h). */
ssize_t cut_view_read(u64 at, size_t len, u8 *buf)
{
	const size_t unit = sizeof(struct cut_range);
	const u64 head = sizeof(struct cut_view) / unit;
	struct cut_view view;
	size_t done = 0;

	lockdep_assert_held(&cut.lock);
	join_reads(&cut.reads, 0);
	view = (struct cut_view){
		.digest = cpu_to_le64(cut_digest()),
		.torn_first = cpu_to_le32(cut.torn.first),
		.torn_count = cpu_to_le32(cut.torn.count),
		.torn_hash = cpu_to_le64(cut.torn.hash),
		.torn_unreadable = cpu_to_le32(cut.torn.unreadable),
		.ranges = cpu_to_le32(cut.reads.count),
	};
	/* In units of a range: the view's record's, then a range each. */
	while (done < len && at + done < (head + cut.reads.count) * unit) {
		const u64 u = (at + done) / unit;
		const size_t from = (at + done) % unit;
		const size_t piece = min_t(size_t, len - done, unit - from);
		struct cut_range range;
		const u8 *bytes = (const u8 *)&range;

		if (u < head) {
			bytes = (const u8 *)&view + u * unit;
		} else {
			const struct page_range *r =
				&cut.reads.ranges[u - head];

			range.first = cpu_to_le32(r->first);
			range.last = cpu_to_le32(r->last);
		}
		memcpy(buf + done, bytes + from, piece);
		done += piece;
	}
	return done;
}

/* The imported header, checked against this flash and log. */
static int import_header(const struct cut_index_header *header)
{
	if (le64_to_cpu(header->magic) != CUT_INDEX_MAGIC ||
	    le32_to_cpu(header->version) != CUT_INDEX_VERSION ||
	    le32_to_cpu(header->level) != 1 || header->first != 0 ||
	    le32_to_cpu(header->flash_pages) != cut.flash_pages ||
	    le32_to_cpu(header->erase_pages) != cut.erase_pages) {
		pr_err("index: not an index of this flash's recording, of version %u\n",
		       CUT_INDEX_VERSION);
		return -EINVAL;
	}
	cut.import.entries = le32_to_cpu(header->entries);
	cut.import.lines = le32_to_cpu(header->lines);
	cut.import.recorded_digest = le64_to_cpu(header->digest);
	if (cut.import.entries > store_capacity() || !store_on_disk()) {
		pr_err("index: its %u entries need a log device that holds them\n",
		       cut.import.entries);
		return -ENOSPC;
	}
	return 0;
}

/* Imported entry n, checked to keep a move of the view in the flash and log. */
static int import_entry(u32 n, const struct cut_entry *record)
{
	const struct log_entry entry = {
		.hash = le64_to_cpu(record->hash),
		.page = le32_to_cpu(record->page),
		.prev = le32_to_cpu(record->prev),
	};
	const u32 entries = cut.import.entries;
	const u32 page = entry_page(&entry);
	const u32 kind = entry_kind(&entry);
	const u32 pages = kind == CUT_ERASE ? cut.erase_pages : 1;

	if (kind > CUT_UNREADABLE_PAGE || page >= cut.flash_pages ||
	    cut.flash_pages - page < pages ||
	    (kind == CUT_ERASE ?
		     entry.prev <= n || (u64)entry.prev + pages > entries :
		     entry.prev != CUT_ORIGINAL && entry.prev >= n))
		return -EINVAL;
	if (entries_room(n, 1))
		return -ENOMEM;
	*log_entry(n) = entry;
	return 0;
}

/* An imported line of a page logged, after the last one's page. */
static int import_line(const struct cut_page_line *line)
{
	const u32 page = le32_to_cpu(line->page);
	const u32 shown = le32_to_cpu(line->shown);

	if (page >= cut.flash_pages || page < cut.import.next_page ||
	    (shown != CUT_ORIGINAL && shown != CUT_ERASED &&
	     shown >= cut.import.entries))
		return -EINVAL;
	cut.import.next_page = page + 1;
	if (lines_room(page, 1))
		return -ENOMEM;
	*log_page(page) = (struct log_page){
		.original_hash = le64_to_cpu(line->original_hash),
		.shown = shown,
	};
	return 0;
}

/* The import's last record taken: every entry's pages have lines. */
static int import_done(void)
{
	const u32 entries = cut.import.entries;
	u32 n, i;

	for (n = 0; n < entries; n++) {
		const struct log_entry *entry = log_entry(n);
		const u32 pages =
			entry_kind(entry) == CUT_ERASE ? cut.erase_pages : 1;

		for (i = 0; i < pages; i++)
			if (!logged(log_page(entry_page(entry) + i)))
				return -EINVAL;
	}
	cut.entries = entries;
	cut.level[LEVEL1] = (struct level_log){
		.end = entries,
		.at = entries,
		.state = { .k = entries },
	};
	cut.recorded_digest = cut.import.recorded_digest;
	cut.view_digest = cut.import.recorded_digest;
	return 0;
}

/* Record r of an import, whole in cut.import.record. */
static int import_record(u64 r)
{
	const u8 *record = cut.import.record;

	if (r < CUT_HEADER_RECORDS) {
		memcpy((u8 *)&cut.import.header + r * CUT_INDEX_RECORD, record,
		       CUT_INDEX_RECORD);
		return r + 1 < CUT_HEADER_RECORDS ?
			       0 :
			       import_header(&cut.import.header);
	}
	r -= CUT_HEADER_RECORDS;
	if (r < cut.import.entries)
		return import_entry(r, (const struct cut_entry *)record);
	return import_line((const struct cut_page_line *)record);
}

/* len bytes at byte at of an index's import, from buf, which starts at
 * byte 0 with no recording or state.  A fault drops what it took. */
int cut_index_write(u64 at, const u8 *buf, size_t len)
{
	size_t done = 0;
	int err = 0;

	lockdep_assert_held(&cut.lock);
	if (at == 0) {
		if (cut.state_set || cut.recording != RECORD_OFF)
			return -EBUSY;
		drop_log();
		cut.importing = true;
		cut.import.taken = 0;
		cut.import.next_page = 0;
	}
	if (!cut.importing || at != cut.import.taken)
		return -EINVAL;
	while (!err && done < len) {
		const u64 pos = at + done;
		const size_t from = pos % CUT_INDEX_RECORD;
		const size_t piece =
			min_t(size_t, len - done, CUT_INDEX_RECORD - from);
		const u64 r = pos / CUT_INDEX_RECORD;

		memcpy(cut.import.record + from, buf + done, piece);
		done += piece;
		if (from + piece < CUT_INDEX_RECORD)
			continue;
		/* index_records() is never below the header's records. */
		err = r < index_records(cut.import.entries, cut.import.lines) ?
			      import_record(r) :
			      -EINVAL;
		if (!err && r + 1 == index_records(cut.import.entries,
						   cut.import.lines)) {
			err = import_done();
			cut.importing = false;
		}
	}
	cut.import.taken += done;
	if (err) {
		pr_err("index: record %llu cannot be taken (%d); nothing is recorded\n",
		       (cut.import.taken - 1) / CUT_INDEX_RECORD, err);
		drop_log();
	}
	return err;
}

/* ------------------------------------------------ load and unload */

int cut_states_init(u64 flash_bytes, u32 erase_bytes)
{
	int err;

	/* An entry names its page in the bits below its kind; the store's
	 * slots, a page of the flash and an entry each, then fit a u32 too. */
	if (flash_bytes >> PAGE_SHIFT_BYTES > CUT_PAGE_MASK) {
		pr_err("the flash's %llu bytes are more than the power cut log can count\n",
		       flash_bytes);
		return -EINVAL;
	}
	err = store_init(flash_bytes) ?: writers_init(store_capacity());
	if (err) {
		cut_states_exit();
		return err;
	}
	cut.flash_pages = flash_bytes >> PAGE_SHIFT_BYTES;
	cut.erase_pages = erase_bytes >> PAGE_SHIFT_BYTES;
	cut.entry_chunk_count =
		DIV_ROUND_UP(store_capacity(), ENTRIES_PER_CHUNK);
	cut.page_chunk_count = DIV_ROUND_UP(cut.flash_pages, PAGES_PER_CHUNK);
	cut.entry_chunks = kvcalloc(cut.entry_chunk_count,
				    sizeof(*cut.entry_chunks), GFP_KERNEL);
	cut.page_chunks = kvcalloc(cut.page_chunk_count,
				   sizeof(*cut.page_chunks), GFP_KERNEL);
	if (!cut.entry_chunks || !cut.page_chunks) {
		cut_states_exit();
		return -ENOMEM;
	}
	return 0;
}

void cut_states_exit(void)
{
	drop_log();
	kvfree(cut.entry_chunks);
	kvfree(cut.page_chunks);
	cut.entry_chunks = NULL;
	cut.page_chunks = NULL;
	writers_exit();
	store_exit();
}
