// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The power cut states of the flash: the MTD device's reads and writes, the
 * log of the pages written that the record parameter starts, and the views
 * of the flash after a cut that the cut parameter shows.  What the
 * parameters do is in doc/page-device.md ("Power cut states").
 *
 * The log is an index in memory over page contents that log_store.c keeps:
 * an entry a page written, naming the page, the entry that wrote it last
 * before (or its original content), and a hash of the page's number and new
 * content; and a table of the pages written, with the hash of each one's
 * original content and the version of it that the view shows.  16 bytes an
 * entry and 16 a page, so that a recording of the whole flash fits the
 * guest's memory.
 *
 * The view is the state after the first view_at entries.  Moving it to
 * another state applies or undoes the entries between the two, a look-up
 * each: a sweep of the states in order costs one entry a state, whatever
 * the log's length.  A torn state puts its one torn page over the view.
 * The digest moves with the view: the sum, over the pages logged, of the
 * hash of the content shown less that of the original content.  It depends
 * on the flash shown alone, not on the way the view came there, and the
 * hashes of a move are in the index, so that a move reads no page.
 *
 * A cut state takes no copy of the flash: its reads take each logged page
 * from the store, as the version the view shows; the pages written in the
 * state from copies of their own, kept apart so that the next state drops
 * them; and the other pages from the disk, which a cut state never writes
 * until it is kept.  Every read of the flash is noted, as ranges of pages,
 * from the moment a state is set.
 */

#include "page_flash.h"

#include <linux/jhash.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/sort.h>
#include <linux/string.h>
#include <linux/xarray.h>

#define TORN_BYTES (PAGE_BYTES / 2)
#define LIVE (-1L) /* no cut state: the disk as it is */
#define ORIGINAL U32_MAX /* a page's version before the log's first write */
#define UNLOGGED (U32_MAX - 1) /* a page that the log has not written */
#define GROUP_PAGES 32 /* the pages logged, or kept, in one transfer */
#define MAX_READ_RANGES 1024

struct log_entry {
	u64 hash; /* of the page's number and its content after the write */
	u32 page; /* the page written */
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

static DEFINE_MUTEX(cut_lock); /* everything below, and the disk's use */
static bool recording;
static bool record_overflow; /* more pages were written than the log holds */
static u32 recorded; /* the entries logged */
static u32 flash_pages;
/* The entries, and the table of the flash's pages, in chunks of a page. */
static struct log_entry **entry_chunks;
static u32 entry_chunk_count;
static struct log_page **page_chunks;
static u32 page_chunk_count;
static u32 view_at; /* the state that the pages' shown versions make */
static u64 view_digest; /* its digest */
static u64 recorded_digest; /* the digest of the state after every entry */
static long cut_at = LIVE; /* K, the state shown */
static bool cut_torn;
static u32 torn_number; /* the page torn, in a torn state */
static u64 torn_hash; /* the torn page's */
static u64 torn_change; /* what the torn page adds to the view's digest */
static u8 torn_page[PAGE_BYTES] __aligned(8);
static DEFINE_XARRAY(cut_scratch); /* page number -> written at the cut */
static struct page_range reads[MAX_READ_RANGES]; /* the pages read */
static unsigned int read_count;
static u8 group_before[GROUP_PAGES * PAGE_BYTES] __aligned(8);
static u8 group_after[GROUP_PAGES * PAGE_BYTES] __aligned(8);

/* A hash of a page's number and content: two 32-bit hashes, each with a
 * seed of its own. */
static u64 page_hash(u32 page, const u8 *content)
{
	const u32 *words = (const u32 *)content;
	const u32 count = PAGE_BYTES / sizeof(u32);

	return (u64)jhash2(words, count, 2 * page + 1) << 32 |
	       jhash2(words, count, 2 * page);
}

static struct log_entry *log_entry(u32 n)
{
	return &entry_chunks[n / ENTRIES_PER_CHUNK][n % ENTRIES_PER_CHUNK];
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

/* The hash of a version of a page: an entry's, or the original's. */
static u64 version_hash(u32 page, u32 version)
{
	return version == ORIGINAL ? log_page(page)->original_hash :
				     log_entry(version)->hash;
}

static unsigned long version_slot(u32 page, u32 version)
{
	return version == ORIGINAL ? original_slot(page) : entry_slot(version);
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
	recorded = 0;
	record_overflow = false;
	view_at = 0;
	view_digest = 0;
	recorded_digest = 0;
	cut_at = LIVE;
	cut_torn = false;
	read_count = 0;
}

/* ------------------------------------------------------------ the log */

/* The table's lines of count pages from first on, and the entries from
 * recorded on for them, allocated. */
static int make_room(u32 first, u32 count)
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
	     c <= (recorded + count - 1) / ENTRIES_PER_CHUNK; c++) {
		if (entry_chunks[c])
			continue;
		entry_chunks[c] = kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!entry_chunks[c])
			return -ENOMEM;
	}
	return 0;
}

/* Logs count pages from page on, of a write of len bytes at byte at: their
 * original contents, for those logged for the first time, and their new
 * ones, each in one transfer of a run of slots. */
static int record_group(u32 page, u32 count, loff_t at, size_t len,
			const u_char *buf)
{
	const loff_t group_at = (loff_t)page << PAGE_SHIFT_BYTES;
	const size_t group_len = (size_t)count * PAGE_BYTES;
	const loff_t from = max_t(loff_t, at, group_at);
	const loff_t till = min_t(loff_t, at + len, group_at + group_len);
	size_t moved;
	u32 i, run;
	int err;

	err = make_room(page, count) ?:
		      disk_transfer(group_at, group_len, &moved, group_before,
				    false);
	if (err)
		return err;
	memcpy(group_after, group_before, group_len);
	memcpy(group_after + (from - group_at), buf + (from - at), till - from);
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
		err = store_write(entry_slot(recorded), count, group_after);
	if (err)
		return err;
	for (i = 0; i < count; i++) {
		struct log_page *line = log_page(page + i);
		struct log_entry *entry = log_entry(recorded);

		if (line->shown == UNLOGGED) {
			line->original_hash = page_hash(
				page + i, group_before + i * PAGE_BYTES);
			line->shown = ORIGINAL;
		}
		entry->page = page + i;
		entry->prev = line->shown;
		entry->hash = page_hash(page + i, group_after + i * PAGE_BYTES);
		recorded_digest +=
			entry->hash - version_hash(entry->page, entry->prev);
		line->shown = recorded++;
	}
	view_at = recorded;
	view_digest = recorded_digest;
	return 0;
}

/* Logs the pages a write of len bytes at byte at changes, before it goes to
 * the disk.  A page past the log's size stops the recording. */
static int record_write(loff_t at, size_t len, const u_char *buf)
{
	u32 page = at >> PAGE_SHIFT_BYTES;
	const u32 end = (at + len + PAGE_BYTES - 1) >> PAGE_SHIFT_BYTES;
	int err = 0;

	while (!err && page < end) {
		const u32 room = store_capacity() - recorded;
		const u32 count = min3(end - page, (u32)GROUP_PAGES, room);

		if (room == 0) {
			record_overflow = true;
			recording = false;
			return 0;
		}
		err = record_group(page, count, at, len, buf);
		page += count;
	}
	return err;
}

/* ----------------------------------------------------------- the view */

static void apply(u32 n)
{
	const struct log_entry *entry = log_entry(n);

	view_digest += entry->hash - version_hash(entry->page, entry->prev);
	log_page(entry->page)->shown = n;
}

static void undo(u32 n)
{
	const struct log_entry *entry = log_entry(n);

	view_digest -= entry->hash - version_hash(entry->page, entry->prev);
	log_page(entry->page)->shown = entry->prev;
}

/* The view moved to state k: the entries between the two applied or
 * undone. */
static void move_view(u32 k)
{
	while (view_at < k)
		apply(view_at++);
	while (view_at > k)
		undo(--view_at);
}

/* Page k + 1 of the log torn over state k: its first half as entry k wrote
 * it, the rest as before. */
static int tear(u32 k)
{
	const struct log_entry *entry = log_entry(k);
	int err;

	err = store_read(entry_slot(k), 0, TORN_BYTES, torn_page) ?:
		      store_read(version_slot(entry->page, entry->prev),
				 TORN_BYTES, PAGE_BYTES - TORN_BYTES,
				 torn_page + TORN_BYTES);
	if (err)
		return err;
	torn_number = entry->page;
	torn_hash = page_hash(entry->page, torn_page);
	torn_change = torn_hash - version_hash(entry->page, entry->prev);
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

/* A read in a cut state: the pages written in it, the torn page, the
 * logged pages as the view shows them, and the disk's. */
static int view_read(loff_t at, size_t len, u_char *buf)
{
	struct run run = { .source = NO_RUN };
	unsigned long page;
	size_t from, till, done;
	int err = 0;

	for_each_page(at, len, page, from, till, done) {
		const u8 *content = xa_load(&cut_scratch, page);
		const struct log_page *line;
		enum source source;
		u64 where; /* the page, or the slot */

		if (!content && cut_torn && page == torn_number)
			content = torn_page;
		if (content) {
			err = end_run(&run);
			if (err)
				return err;
			memcpy(buf + done, content + from, till - from);
			continue;
		}
		line = log_page(page);
		if (logged(line)) {
			source = FROM_STORE;
			where = version_slot(page, line->shown);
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

/* Whether the Nth entry writes a page read in the cut state, and another
 * content than the state shows there, by their hashes. */
static bool changes_a_read_page(u32 n)
{
	const struct log_entry *entry = log_entry(n);
	const u32 page = entry->page;

	if (!was_read(page))
		return false;
	if (cut_torn && page == torn_number)
		return entry->hash != torn_hash;
	return entry->hash != version_hash(page, log_page(page)->shown);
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
		int err = 0;

		if (!content) {
			content = kmalloc(PAGE_BYTES, GFP_KERNEL);
			if (!content)
				return -ENOMEM;
			/* A page written in part keeps the rest as read. */
			if (till - from < PAGE_BYTES) {
				note_read(page_at, PAGE_BYTES);
				err = view_read(page_at, PAGE_BYTES, content);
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

int flash_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen,
	       u_char *buf)
{
	int err;

	mutex_lock(&cut_lock);
	note_read(from, len);
	if (cut_at == LIVE) {
		err = disk_transfer(from, len, retlen, buf, false);
	} else {
		err = view_read(from, len, buf);
		*retlen = err ? 0 : len;
	}
	mutex_unlock(&cut_lock);
	return err;
}

int flash_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen,
		const u_char *buf)
{
	int err = 0;

	mutex_lock(&cut_lock);
	if (cut_at != LIVE) {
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

/* Shows the flash after the first k logged pages, and page k+1 torn. */
static int set_cut(unsigned long k, bool torn)
{
	int err = 0;

	if (k > recorded || (torn && k == recorded))
		return -EINVAL;
	drop_pages(&cut_scratch);
	read_count = 0;
	recording = false;
	cut_at = LIVE;
	cut_torn = false;
	move_view(k);
	if (torn)
		err = tear(k);
	if (err)
		return err;
	cut_at = k;
	cut_torn = torn;
	return 0;
}

/* Writes the cut state, as it reads, onto the disk and flushes it, and drops
 * the log. */
static int keep_cut(void)
{
	unsigned long page;
	void *entry;
	u32 first = 0;
	size_t moved;
	int err = 0, flushed;

	if (cut_at == LIVE) {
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
			err = view_read(at, count * PAGE_BYTES, group_after) ?:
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

int cut_states_init(u64 flash_bytes)
{
	int err = store_init(flash_bytes);

	if (err)
		return err;
	flash_pages = flash_bytes >> PAGE_SHIFT_BYTES;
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

static int record_set(const char *value, const struct kernel_param *kp)
{
	bool on;
	int err = kstrtobool(value, &on);

	if (err)
		return err;
	mutex_lock(&cut_lock);
	if (on) {
		drop_log();
		recording = true;
	} else {
		recording = false;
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
	return scnprintf(buffer, PAGE_SIZE, "%d\n", recording);
}

static const struct kernel_param_ops record_ops = {
	.set = record_set,
	.get = record_get,
};
module_param_cb(record, &record_ops, NULL, 0644);
MODULE_PARM_DESC(record, "1: log the pages written from now on; 0: stop");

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
	return scnprintf(buffer, PAGE_SIZE, "%u\n", recorded);
}

static const struct kernel_param_ops recorded_ops = {
	.get = recorded_get,
};
module_param_cb(recorded, &recorded_ops, NULL, 0444);
MODULE_PARM_DESC(recorded, "the pages logged");

/* K, K-torn, keep, or nothing for the disk itself. */
static int cut_set(const char *value, const struct kernel_param *kp)
{
	size_t len = strcspn(value, "\n");
	char text[24];
	char *torn;
	unsigned long k;
	int err;

	if (len >= sizeof(text))
		return -EINVAL;
	memcpy(text, value, len);
	text[len] = '\0';
	torn = strstr(text, "-torn");
	if (torn && torn[5] == '\0')
		*torn = '\0';
	else
		torn = NULL;
	mutex_lock(&cut_lock);
	if (len == 0) {
		drop_pages(&cut_scratch);
		read_count = 0;
		cut_at = LIVE;
		cut_torn = false;
		err = 0;
	} else if (!torn && !strcmp(text, "keep")) {
		err = keep_cut();
	} else if (record_overflow) {
		err = -EFBIG;
	} else {
		err = kstrtoul(text, 10, &k) ?: set_cut(k, torn != NULL);
		if (err == -EINVAL)
			pr_err("cut: '%.*s' is no cut point of the %u pages logged\n",
			       (int)len, value, recorded);
	}
	mutex_unlock(&cut_lock);
	return err;
}

static int cut_get(char *buffer, const struct kernel_param *kp)
{
	int len;

	mutex_lock(&cut_lock);
	if (cut_at == LIVE)
		len = scnprintf(buffer, PAGE_SIZE, "\n");
	else
		len = scnprintf(buffer, PAGE_SIZE, "%ld%s\n", cut_at,
				cut_torn ? "-torn" : "");
	mutex_unlock(&cut_lock);
	return len;
}

static const struct kernel_param_ops cut_ops = {
	.set = cut_set,
	.get = cut_get,
};
module_param_cb(cut, &cut_ops, NULL, 0644);
MODULE_PARM_DESC(
	cut, "K or K-torn: the flash after a power cut (doc/page-device.md)");

static int state_digest_get(char *buffer, const struct kernel_param *kp)
{
	u64 digest;

	mutex_lock(&cut_lock);
	if (cut_at == LIVE)
		digest = recorded_digest;
	else
		digest = view_digest + (cut_torn ? torn_change : 0);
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

/* The first entry from the cut state on that changes a page read in it. */
static int reads_until_get(char *buffer, const struct kernel_param *kp)
{
	u32 n;
	int len;

	mutex_lock(&cut_lock);
	if (cut_at == LIVE) {
		len = scnprintf(buffer, PAGE_SIZE, "\n");
	} else {
		join_reads(0);
		n = cut_at;
		while (n < recorded && !changes_a_read_page(n))
			n++;
		len = scnprintf(buffer, PAGE_SIZE, "%u\n", n);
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
