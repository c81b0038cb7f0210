/* SPDX-License-Identifier: MIT OR GPL-2.0 */
/*
 * What the four parts of the page_flash module share: the page, the fault
 * counter (faults.c), the disk under the MTD device (page_devices.c), the
 * reads and writes of that device, which pass through the power cut
 * recording and its views (cut_states.c), and the store of the pages that
 * the recording logs (log_store.c).
 *
 * Each part includes this first, so that its messages carry the module's
 * name.
 */
#ifndef PAGE_FLASH_H
#define PAGE_FLASH_H

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/types.h>

struct file;
struct mtd_info;

#define PAGE_SHIFT_BYTES 9
#define PAGE_BYTES (1 << PAGE_SHIFT_BYTES)

/* faults.c: the calls of the page devices that a fault can act on */
enum fault_kind {
	FAULT_READ,
	FAULT_WRITE,
	FAULT_SEEK,
	FAULT_OPEN_RO,
	FAULT_OPEN_WO,
	FAULT_OPEN_RW,
	FAULT_KINDS
};

#define FAULT_FAIL (-1L)

long next_call(enum fault_kind kind, bool *found);

/* page_devices.c: the disk, and the transfers of a block device's bytes */
int file_transfer(struct file *file, loff_t at, size_t len, size_t *retlen,
		  u_char *buf, bool write);
int disk_transfer(loff_t at, size_t len, size_t *retlen, u_char *buf,
		  bool write);
int disk_flush(void);

/* cut_states.c: the MTD device's reads and writes, its loading and
 * unloading */
int flash_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen,
	       u_char *buf);
int flash_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen,
		const u_char *buf);
int cut_states_init(u64 flash_bytes, u32 erase_bytes);
void cut_states_exit(void);

/* log_store.c: the logged pages' contents, in slots of a page */
int store_init(u64 flash_bytes);
void store_exit(void);
u32 store_capacity(void); /* the entries the log holds */
unsigned long original_slot(u32 page); /* a page before its first write */
unsigned long entry_slot(u32 n); /* the page after the Nth logged write */
int store_write(unsigned long slot, unsigned int count, const u8 *buf);
int store_read(unsigned long slot, size_t from, size_t len, u8 *buf);
void store_drop(void);

#endif
