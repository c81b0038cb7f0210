// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * Where the power cut log keeps the contents of the pages it logs: on the
 * block device that the log parameter names (a sparse scratch disk of the
 * host's), or without it in kmalloc'd pages, up to MEMORY_ENTRIES entries.
 *
 * The store is a row of page slots: slot P holds page P's content before
 * the log's first write of it, and slot entry_base + N the content that
 * the log's entry N left, so that the pages of one write are consecutive
 * slots, moved in one transfer (disk.c).
 */

#include "page_flash.h"

#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/xarray.h>

#define MEMORY_ENTRIES 32768 /* 16 MiB written: up to 32 MiB of memory */
/* The in-memory index takes 16 bytes an entry: 64 MiB at most. */
#define MAX_ENTRIES (1U << 22)

static char *log_device = "";
module_param_named(log, log_device, charp, 0444);
MODULE_PARM_DESC(log,
		 "block device that takes the power cut log's page contents");

static struct file *log_file; /* or NULL: the slots are in memory */
static DEFINE_XARRAY(memory_slots); /* slot -> its page, kmalloc'd */
static unsigned long entry_base; /* entry 0's slot, after the originals' */
static u32 entries_held; /* the entries that the slots after it hold */

unsigned long original_slot(u32 page)
{
	return page;
}

unsigned long entry_slot(u32 n)
{
	return entry_base + n;
}

u32 store_capacity(void)
{
	return entries_held;
}

bool store_on_disk(void)
{
	return log_file;
}

static loff_t slot_byte(unsigned long slot)
{
	return (loff_t)slot << PAGE_SHIFT_BYTES;
}

/* The count slots from slot on take count pages of buf. */
int store_write(unsigned long slot, unsigned int count, const u8 *buf)
{
	unsigned int i;
	size_t moved;

	if (log_file)
		return file_transfer(log_file, slot_byte(slot),
				     (size_t)count * PAGE_BYTES, &moved,
				     (u_char *)buf, true);
	for (i = 0; i < count; i++) {
		u8 *page = xa_load(&memory_slots, slot + i);

		if (!page) {
			int err;

			page = kmalloc(PAGE_BYTES, GFP_KERNEL);
			if (!page)
				return -ENOMEM;
			err = xa_err(xa_store(&memory_slots, slot + i, page,
					      GFP_KERNEL));
			if (err) {
				kfree(page);
				return err;
			}
		}
		memcpy(page, buf + (size_t)i * PAGE_BYTES, PAGE_BYTES);
	}
	return 0;
}

/* len bytes of the slots, from byte from of slot on, into buf. */
int store_read(unsigned long slot, size_t from, size_t len, u8 *buf)
{
	size_t done = 0, moved;

	if (log_file)
		return file_transfer(log_file, slot_byte(slot) + from, len,
				     &moved, buf, false);
	while (done < len) {
		const u8 *page = xa_load(&memory_slots, slot);
		size_t piece = min_t(size_t, len - done, PAGE_BYTES - from);

		if (!page)
			return -EIO;
		memcpy(buf + done, page + from, piece);
		done += piece;
		from = 0;
		slot++;
	}
	return 0;
}

/* Forgets every slot: the memory's are freed. */
void store_drop(void)
{
	unsigned long slot;
	void *page;

	xa_for_each(&memory_slots, slot, page)
		kfree(page);
	xa_destroy(&memory_slots);
}

/* For a flash of flash_bytes, opens the log device when one is named.  The
 * cut states have checked that the log can count the flash's pages. */
int store_init(u64 flash_bytes)
{
	u64 slots;

	entry_base = flash_bytes >> PAGE_SHIFT_BYTES;
	if (!*log_device) {
		entries_held = MEMORY_ENTRIES;
		return 0;
	}
	log_file = filp_open(log_device, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(log_file)) {
		int err = PTR_ERR(log_file);

		pr_err("cannot open %s (%d)\n", log_device, err);
		log_file = NULL;
		return err;
	}
	slots = i_size_read(log_file->f_mapping->host) >> PAGE_SHIFT_BYTES;
	if (slots <= entry_base) {
		pr_err("log: %s holds %lld bytes; it needs more than the flash's %llu\n",
		       log_device, i_size_read(log_file->f_mapping->host),
		       flash_bytes);
		store_exit();
		return -ENOSPC;
	}
	entries_held = min_t(u64, slots - entry_base, MAX_ENTRIES);
	return 0;
}

void store_exit(void)
{
	store_drop();
	if (log_file)
		filp_close(log_file, NULL);
	log_file = NULL;
}
