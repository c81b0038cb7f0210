// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The power cut states of the flash: the MTD device's reads and writes, the
 * log of the pages written that the record parameter starts, and the views
 * of the flash after a cut that the cut parameter shows.  What the
 * parameters do is in doc/page-device.md ("Power cut states").
 *
 * The log holds each page written, in order, with its content before and
 * after the write.  A cut state takes no copy of the flash: its view maps
 * each logged page to the content in the log that it shows, and the pages
 * written in the state to copies of their own, kept apart so that the next
 * state drops them.  Other pages read from the disk, which a cut state
 * never writes until it is kept.
 */

#include "page_flash.h"

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/xarray.h>

#define MAX_RECORDED 32768 /* pages: 32 MiB of log for 16 MiB written */
#define TORN_BYTES (PAGE_BYTES / 2)
#define LIVE (-1L) /* no cut state: the disk as it is */

static DEFINE_MUTEX(cut_lock); /* everything below, and the disk's use */
static bool recording;
static bool record_overflow; /* more pages were written than the log holds */
static unsigned long recorded; /* the pages logged */
/* n -> the Nth page's content before the write, and after it PAGE_BYTES on */
static DEFINE_XARRAY(log_pages);
static DEFINE_XARRAY(log_where); /* n -> the Nth page's number, a value */
static long cut_at = LIVE; /* K, the pages of the log that are shown */
static bool cut_torn;
static DEFINE_XARRAY(cut_view); /* page number -> its content at the cut */
static DEFINE_XARRAY(cut_scratch); /* page number -> written at the cut */
static u8 torn_page[PAGE_BYTES];

/* The Nth logged page's content before its write. */
static u8 *logged_before(unsigned long n)
{
	return xa_load(&log_pages, n);
}

/* The Nth logged page's content after its write. */
static u8 *logged_after(unsigned long n)
{
	return logged_before(n) + PAGE_BYTES;
}

/* The number of the Nth logged page on the flash. */
static unsigned long logged_page_number(unsigned long n)
{
	return xa_to_value(xa_load(&log_where, n));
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

static void drop_view(void)
{
	drop_pages(&cut_scratch);
	xa_destroy(&cut_view); /* its pages are the log's */
	cut_at = LIVE;
	cut_torn = false;
}

static void drop_log(void)
{
	drop_pages(&log_pages);
	xa_destroy(&log_where);
	recorded = 0;
	record_overflow = false;
}

void drop_cut_states(void)
{
	drop_view();
	drop_log();
}

/* A page as the cut state shows it, or NULL for the disk's. */
static u8 *view_page(unsigned long page)
{
	u8 *content = xa_load(&cut_scratch, page);

	return content ? content : xa_load(&cut_view, page);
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

/* Logs the pages a write of len bytes at byte at changes, before it goes to
 * the disk.  A page past the log's size stops the recording. */
static int record_write(loff_t at, size_t len, const u_char *buf)
{
	unsigned long page;
	size_t from, till, done;

	for_each_page(at, len, page, from, till, done) {
		size_t moved;
		u8 *entry;
		int err;

		if (recorded == MAX_RECORDED) {
			record_overflow = true;
			recording = false;
			return 0;
		}
		entry = kmalloc(2 * PAGE_BYTES, GFP_KERNEL);
		if (!entry)
			return -ENOMEM;
		err = disk_transfer((loff_t)page << PAGE_SHIFT_BYTES,
				    PAGE_BYTES, &moved, entry, false);
		if (!err) {
			memcpy(entry + PAGE_BYTES, entry, PAGE_BYTES);
			memcpy(entry + PAGE_BYTES + from, buf + done,
			       till - from);
			err = xa_err(xa_store(&log_where, recorded,
					      xa_mk_value(page), GFP_KERNEL));
		}
		if (!err)
			err = xa_err(xa_store(&log_pages, recorded, entry,
					      GFP_KERNEL));
		if (err) {
			kfree(entry);
			return err;
		}
		recorded++;
	}
	return 0;
}

/* A write in a cut state changes the state's pages in memory only. */
static int cut_write(loff_t at, size_t len, const u_char *buf)
{
	unsigned long page;
	size_t from, till, done;

	for_each_page(at, len, page, from, till, done) {
		u8 *content = xa_load(&cut_scratch, page);

		if (!content) {
			const u8 *shown = xa_load(&cut_view, page);
			size_t moved;
			int err = 0;

			content = kmalloc(PAGE_BYTES, GFP_KERNEL);
			if (!content)
				return -ENOMEM;
			if (shown)
				memcpy(content, shown, PAGE_BYTES);
			else
				err = disk_transfer(
					(loff_t)page << PAGE_SHIFT_BYTES,
					PAGE_BYTES, &moved, content, false);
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

/* A read in a cut state: the disk's bytes with the state's pages over them. */
static void cut_read(loff_t at, size_t len, u_char *buf)
{
	unsigned long page;
	size_t from, till, done;

	for_each_page(at, len, page, from, till, done) {
		const u8 *content = view_page(page);

		if (content)
			memcpy(buf + done, content + from, till - from);
	}
}

int flash_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen,
	       u_char *buf)
{
	int err;

	mutex_lock(&cut_lock);
	err = disk_transfer(from, len, retlen, buf, false);
	if (!err && cut_at != LIVE)
		cut_read(from, len, buf);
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

/* Shows the flash after the first k logged pages, and page k+1 torn. */
static int set_cut(unsigned long k, bool torn)
{
	unsigned long n;
	int err = 0;

	if (k > recorded || (torn && k == recorded))
		return -EINVAL;
	drop_view();
	recording = false;
	/* The earliest write after the cut gives a page's content before it,
	 * the latest one up to the cut its content after. */
	for (n = recorded; !err && n > k; n--)
		err = xa_err(xa_store(&cut_view, logged_page_number(n - 1),
				      logged_before(n - 1), GFP_KERNEL));
	for (n = 0; !err && n < k; n++)
		err = xa_err(xa_store(&cut_view, logged_page_number(n),
				      logged_after(n), GFP_KERNEL));
	if (!err && torn) {
		memcpy(torn_page, logged_after(k), TORN_BYTES);
		memcpy(torn_page + TORN_BYTES, logged_before(k) + TORN_BYTES,
		       PAGE_BYTES - TORN_BYTES);
		err = xa_err(xa_store(&cut_view, logged_page_number(k),
				      torn_page, GFP_KERNEL));
	}
	if (err) {
		drop_view();
		return err;
	}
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
	int err = 0, flushed;

	if (cut_at == LIVE) {
		pr_err("cut: 'keep' needs a cut state, and none is set\n");
		return -EINVAL;
	}
	xa_for_each(&cut_view, page, entry) {
		size_t moved;

		if (!err)
			err = disk_transfer((loff_t)page << PAGE_SHIFT_BYTES,
					    PAGE_BYTES, &moved, view_page(page),
					    true);
	}
	xa_for_each(&cut_scratch, page, entry) {
		size_t moved;

		if (!err)
			err = disk_transfer((loff_t)page << PAGE_SHIFT_BYTES,
					    PAGE_BYTES, &moved, entry, true);
	}
	drop_cut_states();
	flushed = disk_flush();
	return err ? err : flushed;
}

static int record_set(const char *value, const struct kernel_param *kp)
{
	bool on;
	int err = kstrtobool(value, &on);

	if (err)
		return err;
	mutex_lock(&cut_lock);
	if (on) {
		drop_cut_states();
		recording = true;
	} else {
		recording = false;
		if (record_overflow) {
			pr_err("record: more than %d pages were written; the log holds the first %d\n",
			       MAX_RECORDED, MAX_RECORDED);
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

static unsigned int record_limit = MAX_RECORDED;
module_param(record_limit, uint, 0444);
MODULE_PARM_DESC(record_limit, "the most pages the log holds");

static int recorded_get(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%lu\n", recorded);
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
		drop_view();
		err = 0;
	} else if (!torn && !strcmp(text, "keep")) {
		err = keep_cut();
	} else if (record_overflow) {
		err = -EFBIG;
	} else {
		err = kstrtoul(text, 10, &k) ?: set_cut(k, torn != NULL);
		if (err == -EINVAL)
			pr_err("cut: '%.*s' is no cut point of the %lu pages logged\n",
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
