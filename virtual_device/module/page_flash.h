/* SPDX-License-Identifier: MIT OR GPL-2.0 */
/*
 * What the three parts of the page_flash module share: the page, the fault
 * counter (faults.c), the disk under the MTD device (page_devices.c), and
 * the reads and writes of that device, which pass through the power cut
 * recording and its views (cut_states.c).
 *
 * Each part includes this first, so that its messages carry the module's
 * name.
 */
#ifndef PAGE_FLASH_H
#define PAGE_FLASH_H

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/types.h>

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

/* page_devices.c: the disk */
int disk_transfer(loff_t at, size_t len, size_t *retlen, u_char *buf,
		  bool write);
int disk_flush(void);

/* cut_states.c: the MTD device's reads and writes, and its unloading */
int flash_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen,
	       u_char *buf);
int flash_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen,
		const u_char *buf);
void drop_cut_states(void);

#endif
