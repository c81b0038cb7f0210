// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The power cut states of the flash: the MTD device's reads and writes, the
 * log of the pages written that the record parameter starts, and the views
 * of the flash after a cut that the cut parameter shows.  What the
 * parameters do is in doc/page-device.md ("Power cut states").
 *
 * The log is an index in memory over page contents that log_store.c keeps:
 * an entry a page written (or an erase block erased), naming the page, the
 * entry that wrote it last before (or its original content), and a hash of
 * the page's number and new content; and a table of the pages written, with
 * the hash of each one's original content and the version of it that the
 * view shows.  16 bytes an entry and 16 a page, so that a recording of the
 * whole flash fits the guest's memory.
 *
 * The view is the state after the first view_at entries.  Moving it to
 * another state applies or undoes the entries between the two, a look-up
 * each: a sweep of the states in order costs one entry a state, whatever
 * the log's length.  A torn state puts its torn page (or, for an erase,
 * the erase block's pages unreadable) over the view.  The digest moves with
 * the view: the sum, over the pages logged, of the hash of the content
 * shown less that of the original content.  It depends on the flash shown
 * alone, not on the way the view came there, and the hashes of a move are
 * in the index, so that a move reads no page.
 *
 * An erase entry's undo needs every page's version before the erase: the
 * program entries that follow it, one a page of its block, keep those in
 * their prev, and an erased page shows the version ERASED.
 *
 * A second level records the writes made in a cut state.  Its entries
 * follow the first level's in the same log: first the torn page of the
 * state, made an entry of its own so that the second level's view can undo
 * down to it, then the second level's writes, whose earlier versions are
 * those of the state.  Showing another first-level state undoes them and
 * drops them from the log.
 *
 * A cut state takes no copy of the flash: its reads take each logged page
 * from the store, as the version the view shows; the pages written in the
 * state from copies of their own, kept apart so that the next state drops
 * them; and the other pages from the disk, which a cut state never writes
 * until it is kept.  Every read of the flash is noted, as ranges of pages,
 * from the moment a state is set.
 */

#include "page_flash.h"

#include <linux/ctype.h>
#include <linux/jhash.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/sort.h>
#include <linux/string.h>
#include <linux/xarray.h>

#define TORN_BYTES (PAGE_BYTES / 2)
#define PREFIX_STEP 64 /* the boundaries of the prefix model's states */
#define ORIGINAL U32_MAX /* a page's version before the log's first write */
#define UNLOGGED (U32_MAX - 1) /* a page that the log has not written */
#define ERASED (U32_MAX - 2) /* a page that an erase entry left erased */
#define GROUP_PAGES 32 /* the pages logged, or kept, in one transfer */
#define MAX_READ_RANGES 1024
#define MAX_NAME 64

/* The kind of an entry, in the top bits of its page number. */
#define KIND_SHIFT 29
#define PAGE_MASK_BITS ((1U << KIND_SHIFT) - 1)
enum entry_kind {
	WRITTEN, /* a page and its new content */
	PROGRAMMED, /* the same, after an erase of its block: prev is the
		     * version before the erase, the view's is ERASED */
	ERASE, /* an erase block: page is its first page, prev the entry
		* that programs that page next, hash the digest's change */
	UNREADABLE_PAGE, /* a page whose reads fail; its slot holds the bytes
			  * that an MTD read gives all the same */
};

struct log_entry {
	u64 hash; /* of the page's number and its content after the write */
	u32 page; /* the page written, and the kind above */
	u32 prev; /* the entry that wrote the page last before, or ORIGINAL */
};

struct log_page {
	u64 original_hash; /* of its content before the log's first write */
	u32 shown; /* the version that the view shows, or UNLOGGED */
};

#define ENTRIES_PER_CHUNK (PAGE_SIZE / sizeof(struct log_entry))
#define PAGES_PER_CHUNK (PAGE_SIZE / sizeof(struct log_page))

struct page_range {
	u32 first, last;
};

/* What a cut leaves of the page being written: the flash models. */
enum model { WHOLE, HALF, PREFIX, ERASED_PAGE, UNREADABLE, MODELS };

static const char *const model_names[MODELS] = {
	"", "torn", "prefix", "erased", "unreadable",
};

/* A state of one level: k entries whole, and entry k + 1 as the model
 * leaves it (bytes: a prefix's length). */
struct state {
	u32 k;
	enum model model;
	u32 bytes;
};

enum record_mode { RECORD_OFF, RECORD_PAGES, RECORD_ERASE_BLOCKS };

static DEFINE_MUTEX(cut_lock); /* everything below, and the disk's use */
static enum record_mode recording; /* the level recording: two when shown */
static enum record_mode mode; /* how the level recording writes */
static bool record_overflow; /* more pages were written than the log holds */
static bool boot_overflow; /* the same, at the second level */
static u32 recorded; /* the entries logged, of both levels */
static u32 level_one; /* the first level's */
static u32 flash_pages;
static u32 erase_pages; /* the pages of an erase block */
/* The entries, and the table of the flash's pages, in chunks of a page. */
static struct log_entry **entry_chunks;
static u32 entry_chunk_count;
static struct log_page **page_chunks;
static u32 page_chunk_count;
static u32 view_at; /* the first level's entries that the view applies */
static u64 view_digest; /* the digest of the view, of both levels */
static u64 recorded_digest; /* the digest of the state after level one */
static bool shown; /* a cut state is shown */
static struct state level1; /* the state shown */
static bool boot; /* a second level is logged, from entry boot_base on */
static u32 boot_base, boot_at; /* its first entry, and the view's end */
static struct state level2;
/* The torn pages over the view: torn_count from torn_first (more than one
 * only for an erase block made unreadable). */
static u32 torn_first, torn_count;
static bool torn_unreadable;
static u64 torn_hash; /* the torn page's, for one */
static u64 torn_change; /* what the torn pages add to the view's digest */
static u8 torn_page[PAGE_BYTES] __aligned(8);
static unsigned int until_models = BIT(HALF); /* what reads_until covers */
static DEFINE_XARRAY(cut_scratch); /* page number -> written at the cut */
static struct page_range reads[MAX_READ_RANGES]; /* the pages read */
static unsigned int read_count;
static u8 group_before[GROUP_PAGES * PAGE_BYTES] __aligned(8);
static u8 group_after[GROUP_PAGES * PAGE_BYTES] __aligned(8);
static u8 edge_page[PAGE_BYTES] __aligned(8);
static u8 erased_page[PAGE_BYTES] __aligned(8);

/* A hash of a page's number and content: two 32-bit hashes of the content,
 * started from two different values made from the page number. */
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
	return (u64)jhash_2words(page, 0x756e7264, 0x61626c65) << 32 |
	       jhash_2words(page, 0x70616765, 0x6d61726b);
}

static struct log_entry *log_entry(u32 n)
{
	return &entry_chunks[n / ENTRIES_PER_CHUNK][n % ENTRIES_PER_CHUNK];
}

static u32 entry_page(const struct log_entry *entry)
{
	return entry->page & PAGE_MASK_BITS;
}

static enum entry_kind entry_kind(const struct log_entry *entry)
{
	return entry->page >> KIND_SHIFT;
}

/* A page's line of the table, or NULL when no page near it was logged. */
static struct log_page *log_page(u32 page)
{
	struct log_page *chunk = page_chunks[page / PAGES_PER_CHUNK];

	return chunk ? &chunk[page % PAGES_PER_CHUNK] : NULL;
}

static bool logged(const struct log_page *line)
{
	return line && line->shown != UNLOGGED;
}

/* The hash of a version of a page: an entry's, the original's, erased. */
static u64 version_hash(u32 page, u32 version)
{
	if (version == ORIGINAL)
		return log_page(page)->original_hash;
	if (version == ERASED)
		return erased_hash(page);
	return log_entry(version)->hash;
}

static unsigned long version_slot(u32 page, u32 version)
{
	return version == ORIGINAL ? original_slot(page) : entry_slot(version);
}

static bool version_unreadable(u32 version)
{
	return version < recorded &&
	       entry_kind(log_entry(version)) == UNREADABLE_PAGE;
}

/* len bytes of a version of a page from byte from, into buf. */
static int read_version(u32 page, u32 version, size_t from, size_t len, u8 *buf)
{
	if (version == ERASED) {
		memset(buf, 0xff, len);
		return 0;
	}
	return store_read(version_slot(page, version), from, len, buf);
}

static bool torn(u32 page)
{
	return page - torn_first < torn_count;
}

/* The hash of a page as the view and the torn pages show it. */
static u64 shown_hash(u32 page)
{
	if (torn(page))
		return torn_unreadable ? unreadable_hash(page) : torn_hash;
	return version_hash(page, log_page(page)->shown);
}

static void drop_torn(void)
{
	torn_count = 0;
	torn_change = 0;
	torn_unreadable = false;
}

/* Frees the pages of an xarray and empties it. */
static void drop_pages(struct xarray *pages)
{
	unsigned long index;
	void *entry;

	xa_for_each(pages, index, entry)
		kfree(entry);
	xa_destroy(pages);
}

static void drop_log(void)
{
	u32 c;

	drop_pages(&cut_scratch);
	for (c = 0; entry_chunks && c < entry_chunk_count; c++) {
		kfree(entry_chunks[c]);
		entry_chunks[c] = NULL;
	}
	for (c = 0; page_chunks && c < page_chunk_count; c++) {
		kfree(page_chunks[c]);
		page_chunks[c] = NULL;
	}
	store_drop();
	recording = RECORD_OFF;
	recorded = 0;
	level_one = 0;
	record_overflow = false;
	boot_overflow = false;
	view_at = 0;
	view_digest = 0;
	recorded_digest = 0;
	shown = false;
	boot = false;
	drop_torn();
	read_count = 0;
}

/* ------------------------------------------------------------ the log */

/* The table's lines of count pages from first on, and the entries from
 * recorded on, entries of them, allocated. */
static int make_room(u32 first, u32 count, u32 entries)
{
	u32 c, i;

	for (c = first / PAGES_PER_CHUNK;
	     c <= (first + count - 1) / PAGES_PER_CHUNK; c++) {
		if (page_chunks[c])
			continue;
		page_chunks[c] = kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!page_chunks[c])
			return -ENOMEM;
		for (i = 0; i < PAGES_PER_CHUNK; i++)
			page_chunks[c][i].shown = UNLOGGED;
	}
	for (c = recorded / ENTRIES_PER_CHUNK;
	     c <= (recorded + entries - 1) / ENTRIES_PER_CHUNK; c++) {
		if (entry_chunks[c])
			continue;
		entry_chunks[c] = kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!entry_chunks[c])
			return -ENOMEM;
	}
	return 0;
}

static int view_read(loff_t at, size_t len, u_char *buf, bool *unreadable);

/* The content before a write of count pages from page on: the disk's at
 * the first level, the cut state's at the second, where an unreadable page
 * gives the bytes that its MTD read does. */
static int content_before(u32 page, u32 count, u8 *buf)
{
	const loff_t at = (loff_t)page << PAGE_SHIFT_BYTES;
	const size_t len = (size_t)count * PAGE_BYTES;
	bool unreadable;
	size_t moved;

	if (!shown)
		return disk_transfer(at, len, &moved, buf, false);
	return view_read(at, len, buf, &unreadable);
}

/* Logs count pages from page on as the entries from n on, of the kind
 * given, of a write of len bytes at byte at: their original contents, for
 * those logged for the first time, and their new ones, each in one
 * transfer of a run of slots.  The lines must have room.  Adds to *delta
 * what the entries add to the digest. */
static int log_pages(u32 page, u32 count, u32 n, enum entry_kind kind,
		     loff_t at, size_t len, const u_char *buf, u64 *delta)
{
	const loff_t group_at = (loff_t)page << PAGE_SHIFT_BYTES;
	const size_t group_len = (size_t)count * PAGE_BYTES;
	const loff_t from = max_t(loff_t, at, group_at);
	const loff_t till = min_t(loff_t, at + len, group_at + group_len);
	u32 i, run;
	int err;

	err = content_before(page, count, group_before);
	if (err)
		return err;
	memcpy(group_after, group_before, group_len);
	if (from < till)
		memcpy(group_after + (from - group_at), buf + (from - at),
		       till - from);
	for (i = 0; !err && i < count; i += run) {
		const bool first = !logged(log_page(page + i));

		run = 1;
		while (i + run < count &&
		       !logged(log_page(page + i + run)) == first)
			run++;
		if (first)
			err = store_write(original_slot(page + i), run,
					  group_before + i * PAGE_BYTES);
	}
	if (!err)
		err = store_write(entry_slot(n), count, group_after);
	if (err)
		return err;
	for (i = 0; i < count; i++) {
		struct log_page *line = log_page(page + i);
		struct log_entry *entry = log_entry(n + i);

		if (line->shown == UNLOGGED) {
			line->original_hash = page_hash(
				page + i, group_before + i * PAGE_BYTES);
			line->shown = ORIGINAL;
		}
		entry->page = (page + i) | kind << KIND_SHIFT;
		entry->prev = line->shown;
		entry->hash = page_hash(page + i, group_after + i * PAGE_BYTES);
		*delta += entry->hash - version_hash(page + i, entry->prev);
		line->shown = n + i;
	}
	return 0;
}

/* The entries of a write logged: the view is the state after them. */
static void logged_write(u32 entries, u64 delta)
{
	recorded += entries;
	view_digest += delta;
	if (boot) {
		boot_at = recorded;
		level2 = (struct state){ .k = recorded - boot_base };
	} else {
		level_one = recorded;
		view_at = recorded;
		recorded_digest += delta;
	}
}

/* A write that fills a page in part reads the rest of it, which fails on
 * an unreadable page, as a read of it would. */
static int edges_readable(loff_t at, size_t len)
{
	const u32 ends[2] = { at >> PAGE_SHIFT_BYTES,
			      (at + len - 1) >> PAGE_SHIFT_BYTES };
	bool unreadable = false;
	int i, err;

	if (!shown)
		return 0;
	for (i = 0; i < 2; i++) {
		const loff_t page_at = (loff_t)ends[i] << PAGE_SHIFT_BYTES;

		if (at <= page_at && at + len >= page_at + PAGE_BYTES)
			continue; /* the page is written whole */
		err = view_read(page_at, PAGE_BYTES, edge_page, &unreadable);
		if (err)
			return err;
		if (unreadable)
			return -EBADMSG;
	}
	return 0;
}

/* A driver that rewrites erase blocks reads them first, which fails on an
 * unreadable page of them. */
static int blocks_readable(u32 first, u32 pages)
{
	bool unreadable = false;
	u32 i, count;
	int err = 0;

	for (i = 0; shown && !err && !unreadable && i < pages; i += count) {
		count = min_t(u32, pages - i, GROUP_PAGES);
		err = view_read((loff_t)(first + i) << PAGE_SHIFT_BYTES,
				(size_t)count * PAGE_BYTES, group_before,
				&unreadable);
	}
	return err ? err : unreadable ? -EBADMSG : 0;
}

/* The level's log is full: the recording stops, and what is written after
 * is not logged. */
static void overflowed(void)
{
	if (boot)
		boot_overflow = true;
	else
		record_overflow = true;
	recording = RECORD_OFF;
}

/* Logs the pages a write of len bytes at byte at changes, before it goes to
 * the disk: a page an entry.  A page past the log's size stops the
 * recording. */
static int record_pages(loff_t at, size_t len, const u_char *buf)
{
	u32 page = at >> PAGE_SHIFT_BYTES;
	const u32 end = (at + len + PAGE_BYTES - 1) >> PAGE_SHIFT_BYTES;
	int err = edges_readable(at, len);

	while (!err && page < end) {
		const u32 room = store_capacity() - recorded;
		const u32 count = min3(end - page, (u32)GROUP_PAGES, room);
		u64 delta = 0;

		if (room == 0) {
			overflowed();
			return 0;
		}
		err = make_room(page, count, count) ?:
			      log_pages(page, count, recorded, WRITTEN, at, len,
					buf, &delta);
		if (!err)
			logged_write(count, delta);
		page += count;
	}
	return err;
}

/* Logs a write of len bytes at byte at as a driver that rewrites whole
 * erase blocks makes it: an erase entry for each erase block it touches,
 * then an entry for each page of those blocks, in order, the new content
 * or the one it had.  All of it or, when the log has no room for all,
 * nothing. */
static int record_erase_blocks(loff_t at, size_t len, const u_char *buf)
{
	const u32 first_block = (u32)(at >> PAGE_SHIFT_BYTES) / erase_pages;
	const u32 blocks =
		(u32)((at + len - 1) >> PAGE_SHIFT_BYTES) / erase_pages -
		first_block + 1;
	const u32 pages = blocks * erase_pages;
	const u32 first = first_block * erase_pages;
	const u32 programs = recorded + blocks;
	u64 delta = 0;
	u32 b, i, count;
	int err;

	if (store_capacity() - recorded < blocks + pages) {
		overflowed();
		return 0;
	}
	err = blocks_readable(first, pages) ?:
		      make_room(first, pages, blocks + pages);
	for (i = 0; !err && i < pages; i += count) {
		count = min_t(u32, pages - i, GROUP_PAGES);
		err = log_pages(first + i, count, programs + i, PROGRAMMED, at,
				len, buf, &delta);
	}
	if (err)
		return err;
	for (b = 0; b < blocks; b++) {
		struct log_entry *erase = log_entry(recorded + b);
		const u32 block_at = first + b * erase_pages;

		erase->page = block_at | ERASE << KIND_SHIFT;
		erase->prev = programs + b * erase_pages;
		erase->hash = 0;
		for (i = 0; i < erase_pages; i++)
			erase->hash +=
				erased_hash(block_at + i) -
				version_hash(block_at + i,
					     log_entry(erase->prev + i)->prev);
	}
	logged_write(blocks + pages, delta);
	return 0;
}

static int record_write(loff_t at, size_t len, const u_char *buf)
{
	if (len == 0)
		return 0;
	return mode == RECORD_ERASE_BLOCKS ? record_erase_blocks(at, len, buf) :
					     record_pages(at, len, buf);
}

/* ----------------------------------------------------------- the view */

static void apply(u32 n)
{
	const struct log_entry *entry = log_entry(n);
	const u32 page = entry_page(entry);
	u32 i;

	switch (entry_kind(entry)) {
	case ERASE:
		view_digest += entry->hash;
		for (i = 0; i < erase_pages; i++)
			log_page(page + i)->shown = ERASED;
		return;
	case PROGRAMMED:
		view_digest += entry->hash - erased_hash(page);
		break;
	default:
		view_digest += entry->hash - version_hash(page, entry->prev);
	}
	log_page(page)->shown = n;
}

static void undo(u32 n)
{
	const struct log_entry *entry = log_entry(n);
	const u32 page = entry_page(entry);
	u32 i;

	switch (entry_kind(entry)) {
	case ERASE:
		view_digest -= entry->hash;
		for (i = 0; i < erase_pages; i++)
			log_page(page + i)->shown =
				log_entry(entry->prev + i)->prev;
		return;
	case PROGRAMMED:
		view_digest -= entry->hash - erased_hash(page);
		log_page(page)->shown = ERASED;
		return;
	default:
		view_digest -= entry->hash - version_hash(page, entry->prev);
		log_page(page)->shown = entry->prev;
	}
}

/* The view of a level moved to entry k: the entries between the two
 * applied or undone. */
static void move_to(u32 *at, u32 k)
{
	while (*at < k)
		apply((*at)++);
	while (*at > k)
		undo(--(*at));
}

/* Entry n torn over the view, which is at n, as the model leaves it: the
 * page written, its first bytes new and the rest as before, erased or
 * unreadable (which reads as torn in half).  An erase is whole or not at
 * all, but that it may leave its block unreadable: its torn states but that
 * one are the state after it, the view moved on. */
static int tear(u32 n, const struct state *s, u32 *at)
{
	const struct log_entry *entry = log_entry(n);
	const u32 page = entry_page(entry);
	u32 bytes = s->model == PREFIX ? s->bytes : TORN_BYTES;
	u32 shown_version, i;
	int err;

	if (entry_kind(entry) == ERASE) {
		if (s->model != UNREADABLE) {
			move_to(at, n + 1);
			return 0;
		}
		torn_first = page;
		torn_count = erase_pages;
		torn_unreadable = true;
		for (i = 0; i < erase_pages; i++)
			torn_change += unreadable_hash(page + i) -
				       version_hash(page + i,
						    log_page(page + i)->shown);
		return 0;
	}
	shown_version = log_page(page)->shown;
	if (s->model == ERASED_PAGE)
		bytes = 0;
	err = store_read(entry_slot(n), 0, bytes, torn_page) ?:
		      read_version(page, shown_version, bytes,
				   PAGE_BYTES - bytes, torn_page + bytes);
	if (err)
		return err;
	if (s->model == ERASED_PAGE)
		memset(torn_page, 0xff, PAGE_BYTES);
	torn_first = page;
	torn_count = 1;
	torn_unreadable = s->model == UNREADABLE;
	torn_hash = torn_unreadable ? unreadable_hash(page) :
				      page_hash(page, torn_page);
	torn_change = torn_hash - version_hash(page, shown_version);
	return 0;
}

/* The pages that a transfer of len bytes at byte at touches, one by one:
 * page, and the bytes from..till of it that the transfer moves, which are
 * the transfer's bytes from done on. */
#define for_each_page(at, len, page, from, till, done)                   \
	for (page = (at) >> PAGE_SHIFT_BYTES, done = 0;                  \
	     done < (len) &&                                             \
	     (from = ((at) + done) & (PAGE_BYTES - 1),                   \
	     till = min_t(size_t, PAGE_BYTES, from + (len)-done), true); \
	     done += till - from, page++)

/* A read of a cut state takes its bytes in runs, each of bytes that follow
 * each other on the disk or in the store. */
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

/* len bytes from byte at of source, into buf, which follows the run's
 * bytes: added to the run, or the run ended and another begun. */
static int add_to_run(struct run *run, enum source source, u64 at, size_t len,
		      u8 *buf)
{
	int err = 0;

	if (run->source == source && run->at + run->len == at) {
		run->len += len;
		return 0;
	}
	err = end_run(run);
	run->source = source;
	run->at = at;
	run->len = len;
	run->buf = buf;
	return err;
}

/* A read in a cut state: the pages written in it, the torn pages, the
 * logged pages as the view shows them, and the disk's.  *unreadable tells
 * whether it covered an unreadable page, whose bytes are those it holds
 * all the same. */
static int view_read(loff_t at, size_t len, u_char *buf, bool *unreadable)
{
	struct run run = { .source = NO_RUN };
	unsigned long page;
	size_t from, till, done;
	int err = 0;

	*unreadable = false;
	for_each_page(at, len, page, from, till, done) {
		const u8 *content = xa_load(&cut_scratch, page);
		const struct log_page *line;
		enum source source;
		u64 where; /* the page, or the slot */

		if (!content && torn(page)) {
			content = torn_count == 1 ? torn_page : erased_page;
			*unreadable |= torn_unreadable;
		}
		line = log_page(page);
		if (!content && logged(line) && line->shown == ERASED)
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

/* Sorts the ranges read and joins those that overlap, meet, or lie no more
 * than gap pages apart. */
static void join_reads(u64 gap)
{
	unsigned int i, kept = 0;

	sort(reads, read_count, sizeof(reads[0]), range_order, NULL);
	for (i = 0; i < read_count; i++) {
		struct page_range *last = kept ? &reads[kept - 1] : NULL;

		if (last && reads[i].first <= last->last + 1 + gap)
			last->last = max(last->last, reads[i].last);
		else
			reads[kept++] = reads[i];
	}
	read_count = kept;
}

/* Notes the pages of a read of len bytes at byte at.  When the ranges fill
 * their table, those apart by the fewest pages are joined: the pages noted
 * may be more than those read, never fewer. */
static void note_read(loff_t at, size_t len)
{
	const u32 first = at >> PAGE_SHIFT_BYTES;
	const u32 last = (at + len - 1) >> PAGE_SHIFT_BYTES;
	struct page_range *before = read_count ? &reads[read_count - 1] : NULL;
	u64 gap = 0;

	if (len == 0)
		return;
	if (before && first <= (u64)before->last + 1 &&
	    (u64)last + 1 >= before->first) {
		before->first = min(before->first, first);
		before->last = max(before->last, last);
		return;
	}
	if (read_count == MAX_READ_RANGES) {
		join_reads(0);
		while (read_count > MAX_READ_RANGES / 2) {
			gap = gap ? 2 * gap : 1;
			join_reads(gap);
		}
	}
	reads[read_count].first = first;
	reads[read_count].last = last;
	read_count++;
}

/* Whether a page is in the ranges read, sorted and joined. */
static bool was_read(u32 page)
{
	unsigned int low = 0, high = read_count;

	while (low < high) {
		const unsigned int mid = low + (high - low) / 2;

		if (page < reads[mid].first)
			high = mid;
		else if (page > reads[mid].last)
			low = mid + 1;
		else
			return true;
	}
	return false;
}

/* Whether the states of the models that reads_until covers, from entry n's
 * torn ones to the one after it, may show a page read in the cut state
 * otherwise than the state does, by their hashes.  Those after the first
 * entry show a page that no entry since changed as the state does, and so
 * do their torn pages but the erased and unreadable ones; at the first
 * entry of a torn state, its other torn states also mix in the page as it
 * was before the entry. */
static bool changes_a_read_page(u32 n, bool first)
{
	const struct log_entry *entry = log_entry(n);
	const u32 page = entry_page(entry);
	const bool erased = until_models & BIT(ERASED_PAGE);
	const bool unreadable = until_models & BIT(UNREADABLE);
	u64 now;
	u32 i;

	if (entry_kind(entry) == ERASE) {
		for (i = 0; i < erase_pages; i++) {
			if (!was_read(page + i))
				continue;
			now = shown_hash(page + i);
			if (now != erased_hash(page + i) ||
			    (unreadable && now != unreadable_hash(page + i)))
				return true;
		}
		return false;
	}
	if (!was_read(page))
		return false;
	now = shown_hash(page);
	return entry->hash != now || (erased && now != erased_hash(page)) ||
	       (unreadable && now != unreadable_hash(page)) ||
	       (first && (until_models & BIT(PREFIX)) &&
		entry->hash != version_hash(page, log_page(page)->shown));
}

/* The ranges read, sorted and joined, and those no more than gap pages
 * apart as one: "A-B,C,..." and a newline, or -1 when they do not fit. */
static int print_reads(char *buffer, u64 gap)
{
	unsigned int i = 0;
	int len = 0;

	while (i < read_count) {
		const u32 first = reads[i].first;
		u32 last = reads[i].last;

		for (i++; i < read_count && reads[i].first <= last + 1 + gap;
		     i++)
			last = reads[i].last;
		/* room for ",A-B", a newline and the string's end */
		if (PAGE_SIZE - len < 24)
			return -1;
		if (first == last)
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%u",
					 len ? "," : "", first);
		else
			len += scnprintf(buffer + len, PAGE_SIZE - len,
					 "%s%u-%u", len ? "," : "", first,
					 last);
	}
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	return len;
}

/* ------------------------------------------------ reads and writes */

/* A write in a cut state changes the state's pages in memory only. */
static int cut_write(loff_t at, size_t len, const u_char *buf)
{
	unsigned long page;
	size_t from, till, done;

	for_each_page(at, len, page, from, till, done) {
		u8 *content = xa_load(&cut_scratch, page);
		const loff_t page_at = (loff_t)page << PAGE_SHIFT_BYTES;
		bool unreadable = false;
		int err = 0;

		if (!content) {
			content = kmalloc(PAGE_BYTES, GFP_KERNEL);
			if (!content)
				return -ENOMEM;
			/* A page written in part keeps the rest as read. */
			if (till - from < PAGE_BYTES) {
				note_read(page_at, PAGE_BYTES);
				err = view_read(page_at, PAGE_BYTES, content,
						&unreadable);
				if (!err && unreadable)
					err = -EBADMSG;
			}
			if (!err)
				err = xa_err(xa_store(&cut_scratch, page,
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

	mutex_lock(&cut_lock);
	note_read(from, len);
	if (!shown) {
		err = disk_transfer(from, len, retlen, buf, false);
	} else {
		err = view_read(from, len, buf, &unreadable);
		*retlen = err ? 0 : len;
		if (!err && unreadable) {
			mtd->ecc_stats.failed++;
			err = -EBADMSG;
		}
	}
	mutex_unlock(&cut_lock);
	return err;
}

int flash_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen,
		const u_char *buf)
{
	int err = 0;

	mutex_lock(&cut_lock);
	if (shown) {
		/* The second level's writes are logged; past its room, and
		 * when it is not recording, they are the cut state's. */
		if (recording)
			err = record_write(to, len, buf);
		if (!err && !recording)
			err = cut_write(to, len, buf);
		*retlen = err ? 0 : len;
	} else {
		if (recording)
			err = record_write(to, len, buf);
		if (err)
			*retlen = 0;
		else
			err = disk_transfer(to, len, retlen, (u_char *)buf,
					    true);
	}
	mutex_unlock(&cut_lock);
	return err;
}

/* ------------------------------------------------------- the states */

/* Drops what a state adds to the view: the pages written in it, the pages
 * read, the torn pages. */
static void clear_state(void)
{
	drop_pages(&cut_scratch);
	read_count = 0;
	recording = RECORD_OFF;
	view_digest -= torn_change;
	drop_torn();
	torn_change = 0;
}

/* The second level undone and dropped from the log: the view shows the
 * first level's state, without its torn pages. */
static void drop_level2(void)
{
	if (!boot)
		return;
	clear_state();
	move_to(&boot_at, level_one);
	recorded = level_one;
	boot = false;
	boot_overflow = false;
}

/* Shows the first level's state s. */
static int set_level1(const struct state *s)
{
	int err;

	if (s->k > level_one || (s->model != WHOLE && s->k == level_one))
		return -EINVAL;
	drop_level2();
	clear_state();
	shown = false;
	move_to(&view_at, s->k);
	if (s->model != WHOLE) {
		err = tear(s->k, s, &view_at);
		if (err)
			return err;
		view_digest += torn_change;
	}
	level1 = *s;
	shown = true;
	return 0;
}

/* Shows the second level's state s over the first level's. */
static int set_level2(const struct state *s)
{
	const u32 count = recorded - boot_base;
	int err;

	if (boot_overflow)
		return -EFBIG;
	if (s->k > count || (s->model != WHOLE && s->k == count))
		return -EINVAL;
	clear_state();
	move_to(&boot_at, boot_base + s->k);
	if (s->model != WHOLE) {
		err = tear(boot_base + s->k, s, &boot_at);
		if (err)
			return err;
		view_digest += torn_change;
	}
	level2 = *s;
	return 0;
}

/* Starts the second level in the cut state shown: its torn pages become
 * entries of the log, under the second level's. */
static int start_level2(enum record_mode how)
{
	const struct state s = level1;
	u32 i;
	int err;

	if (!shown) {
		pr_err("record2: needs a cut state, and none is set\n");
		return -EINVAL;
	}
	if (record_overflow)
		return -EFBIG;
	err = set_level1(&s);
	if (err)
		return err;
	if (store_capacity() - recorded < torn_count) {
		pr_err("record2: the log has no room for the cut state's torn page\n");
		return -EFBIG;
	}
	err = torn_count ? make_room(torn_first, torn_count, torn_count) : 0;
	for (i = 0; !err && i < torn_count; i++) {
		const u32 page = torn_first + i;
		struct log_entry *entry = log_entry(recorded);

		err = store_write(entry_slot(recorded), 1,
				  torn_count == 1 ? torn_page : erased_page);
		if (err)
			break;
		entry->page = page |
			      (torn_unreadable ? UNREADABLE_PAGE : WRITTEN)
				      << KIND_SHIFT;
		entry->prev = log_page(page)->shown;
		entry->hash = torn_unreadable ? unreadable_hash(page) :
						torn_hash;
		log_page(page)->shown = recorded++;
	}
	/* The torn pages' change to the digest stays, now the entries'. */
	torn_count = 0;
	torn_change = 0;
	torn_unreadable = false;
	boot = true;
	boot_base = recorded;
	boot_at = recorded;
	if (err) {
		drop_level2();
		set_level1(&s);
		return err;
	}
	level2 = (struct state){ .k = 0 };
	recording = how;
	mode = how;
	return 0;
}

/* Writes the cut state, as it reads, onto the disk and flushes it, and drops
 * the log.  An unreadable page gets the bytes that its read gives. */
static int keep_cut(void)
{
	unsigned long page;
	void *entry;
	u32 first = 0;
	size_t moved;
	bool unreadable;
	int err = 0, flushed;

	if (!shown) {
		pr_err("cut: 'keep' needs a cut state, and none is set\n");
		return -EINVAL;
	}
	/* The logged pages, a run of them at a time. */
	while (!err && first < flash_pages) {
		const loff_t at = (loff_t)first << PAGE_SHIFT_BYTES;
		u32 count = 0;

		if (!page_chunks[first / PAGES_PER_CHUNK]) {
			first = (first / PAGES_PER_CHUNK + 1) * PAGES_PER_CHUNK;
			continue;
		}
		while (count < GROUP_PAGES && first + count < flash_pages &&
		       logged(log_page(first + count)))
			count++;
		if (count)
			err = view_read(at, count * PAGE_BYTES, group_after, &unreadable) ?:
				      disk_transfer(at, count * PAGE_BYTES,
						    &moved, group_after, true);
		first += count ? count : 1;
	}
	xa_for_each(&cut_scratch, page, entry) {
		if (!err)
			err = disk_transfer((loff_t)page << PAGE_SHIFT_BYTES,
					    PAGE_BYTES, &moved, entry, true);
	}
	drop_log();
	flushed = disk_flush();
	return err ? err : flushed;
}

/* ------------------------------------------------ load and unload */

int cut_states_init(u64 flash_bytes, u32 erase_bytes)
{
	int err;

	if (flash_bytes >> PAGE_SHIFT_BYTES > PAGE_MASK_BITS) {
		pr_err("the flash's %llu bytes are more than the power cut log can count\n",
		       flash_bytes);
		return -EINVAL;
	}
	err = store_init(flash_bytes);
	if (err)
		return err;
	memset(erased_page, 0xff, sizeof(erased_page));
	flash_pages = flash_bytes >> PAGE_SHIFT_BYTES;
	erase_pages = erase_bytes >> PAGE_SHIFT_BYTES;
	entry_chunks =
		kvcalloc(DIV_ROUND_UP(store_capacity(), ENTRIES_PER_CHUNK),
			 sizeof(*entry_chunks), GFP_KERNEL);
	page_chunks = kvcalloc(DIV_ROUND_UP(flash_pages, PAGES_PER_CHUNK),
			       sizeof(*page_chunks), GFP_KERNEL);
	if (!entry_chunks || !page_chunks) {
		cut_states_exit();
		return -ENOMEM;
	}
	entry_chunk_count = DIV_ROUND_UP(store_capacity(), ENTRIES_PER_CHUNK);
	page_chunk_count = DIV_ROUND_UP(flash_pages, PAGES_PER_CHUNK);
	return 0;
}

void cut_states_exit(void)
{
	drop_log();
	kvfree(entry_chunks);
	kvfree(page_chunks);
	entry_chunks = NULL;
	page_chunks = NULL;
	entry_chunk_count = 0;
	page_chunk_count = 0;
	store_exit();
}

/* ------------------------------------------------------ the parameters */

/* 1 (or another true word), erase-blocks, or 0 (or another false one). */
static int record_mode_of(const char *value, enum record_mode *how)
{
	bool on;
	int err;

	if (sysfs_streq(value, "erase-blocks")) {
		*how = RECORD_ERASE_BLOCKS;
		return 0;
	}
	err = kstrtobool(value, &on);
	*how = on ? RECORD_PAGES : RECORD_OFF;
	return err;
}

static int print_mode(char *buffer, enum record_mode how)
{
	return scnprintf(buffer, PAGE_SIZE, "%s\n",
			 how == RECORD_ERASE_BLOCKS ? "erase-blocks" :
			 how == RECORD_PAGES	    ? "1" :
						      "0");
}

static int record_set(const char *value, const struct kernel_param *kp)
{
	enum record_mode how;
	int err = record_mode_of(value, &how);

	if (err)
		return err;
	mutex_lock(&cut_lock);
	if (how != RECORD_OFF) {
		drop_log();
		recording = how;
		mode = how;
	} else {
		if (!shown)
			recording = RECORD_OFF;
		if (record_overflow) {
			pr_err("record: more than %u pages were written; the log holds the first %u\n",
			       store_capacity(), store_capacity());
			err = -EFBIG;
		}
	}
	mutex_unlock(&cut_lock);
	return err;
}

static int record_get(char *buffer, const struct kernel_param *kp)
{
	return print_mode(buffer, shown ? RECORD_OFF : recording);
}

static const struct kernel_param_ops record_ops = {
	.set = record_set,
	.get = record_get,
};
module_param_cb(record, &record_ops, NULL, 0644);
MODULE_PARM_DESC(record,
		 "1 or erase-blocks: log the writes from now on; 0: stop");

static int record2_set(const char *value, const struct kernel_param *kp)
{
	enum record_mode how;
	int err = record_mode_of(value, &how);

	if (err)
		return err;
	mutex_lock(&cut_lock);
	if (how != RECORD_OFF) {
		err = start_level2(how);
	} else {
		if (shown)
			recording = RECORD_OFF;
		if (boot_overflow) {
			pr_err("record2: more pages were written in the cut state than the log has room for (%u)\n",
			       store_capacity() - level_one);
			err = -EFBIG;
		}
	}
	mutex_unlock(&cut_lock);
	return err;
}

static int record2_get(char *buffer, const struct kernel_param *kp)
{
	return print_mode(buffer, shown ? recording : RECORD_OFF);
}

static const struct kernel_param_ops record2_ops = {
	.set = record2_set,
	.get = record2_get,
};
module_param_cb(record2, &record2_ops, NULL, 0644);
MODULE_PARM_DESC(
	record2,
	"1 or erase-blocks: log the writes in the cut state shown; 0: stop");

static int record_limit_get(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%u\n", store_capacity());
}

static const struct kernel_param_ops record_limit_ops = {
	.get = record_limit_get,
};
module_param_cb(record_limit, &record_limit_ops, NULL, 0444);
MODULE_PARM_DESC(record_limit, "the most pages the log holds");

static int recorded_get(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%u\n", level_one);
}

static const struct kernel_param_ops recorded_ops = {
	.get = recorded_get,
};
module_param_cb(recorded, &recorded_ops, NULL, 0444);
MODULE_PARM_DESC(recorded, "the pages logged");

static int recorded2_get(char *buffer, const struct kernel_param *kp)
{
	int len;

	mutex_lock(&cut_lock);
	if (boot)
		len = scnprintf(buffer, PAGE_SIZE, "%u\n",
				recorded - boot_base);
	else
		len = scnprintf(buffer, PAGE_SIZE, "\n");
	mutex_unlock(&cut_lock);
	return len;
}

static const struct kernel_param_ops recorded2_ops = {
	.get = recorded2_get,
};
module_param_cb(recorded2, &recorded2_ops, NULL, 0444);
MODULE_PARM_DESC(recorded2, "the entries logged in the cut state");

/* K, K-torn, K-prefixB, K-erased or K-unreadable. */
static int parse_state(char *text, struct state *s)
{
	char *dash = strchr(text, '-');
	enum model m = WHOLE;
	unsigned long k;
	unsigned int bytes = 0;

	if (dash) {
		*dash++ = '\0';
		for (m = HALF; m < MODELS; m++)
			if (m != PREFIX && !strcmp(dash, model_names[m]))
				break;
		if (m == MODELS) {
			m = PREFIX;
			if (strncmp(dash, "prefix", 6) ||
			    kstrtouint(dash + 6, 10, &bytes) ||
			    bytes % PREFIX_STEP || bytes == 0 ||
			    bytes >= PAGE_BYTES || dash[6] == '0' ||
			    dash[6] == '+')
				return -EINVAL;
		}
	}
	if (!*text || !isdigit(*text) || kstrtoul(text, 10, &k) || k > U32_MAX)
		return -EINVAL;
	s->k = k;
	s->model = m;
	s->bytes = bytes;
	return 0;
}

static int print_state(char *buffer, int len, const struct state *s)
{
	len += scnprintf(buffer + len, PAGE_SIZE - len, "%u", s->k);
	if (s->model == PREFIX)
		len += scnprintf(buffer + len, PAGE_SIZE - len, "-prefix%u",
				 s->bytes);
	else if (s->model != WHOLE)
		len += scnprintf(buffer + len, PAGE_SIZE - len, "-%s",
				 model_names[s->model]);
	return len;
}

static bool same_state(const struct state *a, const struct state *b)
{
	return a->k == b->k && a->model == b->model && a->bytes == b->bytes;
}

/* S or S/J, each a state's name; keep; or nothing for the disk itself. */
static int cut_set(const char *value, const struct kernel_param *kp)
{
	size_t len = strcspn(value, "\n");
	char text[MAX_NAME];
	char *second;
	struct state s1 = { 0 }, s2 = { 0 };
	int err;

	if (len >= sizeof(text))
		return -EINVAL;
	memcpy(text, value, len);
	text[len] = '\0';
	second = strchr(text, '/');
	if (second)
		*second++ = '\0';
	mutex_lock(&cut_lock);
	if (len == 0) {
		drop_level2();
		clear_state();
		shown = false;
		err = 0;
	} else if (!strcmp(text, "keep") && !second) {
		err = keep_cut();
	} else if (record_overflow) {
		err = -EFBIG;
	} else {
		err = parse_state(text, &s1) ?:
			      (second ? parse_state(second, &s2) : 0);
		if (!err && !second) {
			err = set_level1(&s1);
		} else if (!err && (!boot || !same_state(&s1, &level1))) {
			pr_err("cut: '%.*s': the writes of no cut state %.*s were recorded (record2)\n",
			       (int)len, value, (int)(second - text - 1),
			       value);
			err = -ENOENT;
		} else if (!err) {
			err = set_level2(&s2);
		}
		if (err == -EINVAL && second)
			pr_err("cut: '%.*s' is no cut point of the %u pages logged and the %u logged in its cut state\n",
			       (int)len, value, level_one,
			       boot ? recorded - boot_base : 0);
		else if (err == -EINVAL)
			pr_err("cut: '%.*s' is no cut point of the %u pages logged\n",
			       (int)len, value, level_one);
		if (err == -ENOENT)
			err = -EINVAL;
	}
	mutex_unlock(&cut_lock);
	return err;
}

static int cut_get(char *buffer, const struct kernel_param *kp)
{
	int len = 0;

	mutex_lock(&cut_lock);
	if (shown) {
		len = print_state(buffer, 0, &level1);
		if (boot) {
			len += scnprintf(buffer + len, PAGE_SIZE - len, "/");
			len = print_state(buffer, len, &level2);
		}
	}
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	mutex_unlock(&cut_lock);
	return len;
}

static const struct kernel_param_ops cut_ops = {
	.set = cut_set,
	.get = cut_get,
};
module_param_cb(cut, &cut_ops, NULL, 0644);
MODULE_PARM_DESC(
	cut,
	"K, K-MODEL or S/J: the flash after a power cut (doc/page-device.md)");

/* half, prefix, erased, unreadable: the models reads_until covers. */
static int models_set(const char *value, const struct kernel_param *kp)
{
	char *text = kstrdup(value, GFP_KERNEL), *rest = text, *word;
	unsigned int set = 0;
	enum model m;
	int err = 0;

	if (!text)
		return -ENOMEM;
	while (!err && (word = strsep(&rest, " ,\t\n")) != NULL) {
		if (!*word)
			continue;
		for (m = HALF; m < MODELS; m++)
			if (!strcmp(word, m == HALF ? "half" : model_names[m]))
				break;
		if (m == MODELS) {
			pr_err("models: '%s' is none of half, prefix, erased, unreadable\n",
			       word);
			err = -EINVAL;
		}
		set |= BIT(m);
	}
	kfree(text);
	if (err)
		return err;
	mutex_lock(&cut_lock);
	until_models = set;
	mutex_unlock(&cut_lock);
	return 0;
}

static int models_get(char *buffer, const struct kernel_param *kp)
{
	enum model m;
	int len = 0;

	for (m = HALF; m < MODELS; m++)
		if (until_models & BIT(m))
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%s",
					 len ? "," : "",
					 m == HALF ? "half" : model_names[m]);
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	return len;
}

static const struct kernel_param_ops models_ops = {
	.set = models_set,
	.get = models_get,
};
module_param_cb(models, &models_ops, NULL, 0644);
MODULE_PARM_DESC(models, "the flash models whose states reads_until covers");

static int state_digest_get(char *buffer, const struct kernel_param *kp)
{
	u64 digest;

	mutex_lock(&cut_lock);
	digest = shown ? view_digest : recorded_digest;
	mutex_unlock(&cut_lock);
	return scnprintf(buffer, PAGE_SIZE, "%016llx\n", digest);
}

static const struct kernel_param_ops state_digest_ops = {
	.get = state_digest_get,
};
module_param_cb(state_digest, &state_digest_ops, NULL, 0444);
MODULE_PARM_DESC(state_digest,
		 "a digest of the cut state's flash (doc/page-device.md)");

static int reads_get(char *buffer, const struct kernel_param *kp)
{
	u64 gap = 0;
	int len;

	mutex_lock(&cut_lock);
	join_reads(0);
	while ((len = print_reads(buffer, gap)) < 0)
		gap = gap ? 2 * gap : 1;
	mutex_unlock(&cut_lock);
	return len;
}

static const struct kernel_param_ops reads_ops = {
	.get = reads_get,
};
module_param_cb(reads, &reads_ops, NULL, 0444);
MODULE_PARM_DESC(reads, "the pages read since the cut state was set");

/* The first entry from the state's level's view on that changes a page read
 * in it, counted in that level. */
static int reads_until_get(char *buffer, const struct kernel_param *kp)
{
	const struct state *s = boot ? &level2 : &level1;
	u32 n, start, end, base;
	int len;

	mutex_lock(&cut_lock);
	if (!shown) {
		len = scnprintf(buffer, PAGE_SIZE, "\n");
	} else {
		join_reads(0);
		start = boot ? boot_at : view_at;
		end = boot ? recorded : level_one;
		base = boot ? boot_base : 0;
		/* A torn state of an erase shows the state after it, but the
		 * erase's unreadable state still follows it. */
		if (s->model != WHOLE && !torn_count)
			start = base + s->k;
		n = start;
		while (n < end &&
		       !changes_a_read_page(n, n == start && torn_count))
			n++;
		len = scnprintf(buffer, PAGE_SIZE, "%u\n", n - base);
	}
	mutex_unlock(&cut_lock);
	return len;
}

static const struct kernel_param_ops reads_until_ops = {
	.get = reads_until_get,
};
module_param_cb(reads_until, &reads_until_ops, NULL, 0444);
MODULE_PARM_DESC(
	reads_until,
	"the last cut state up to which the pages read keep their content");
