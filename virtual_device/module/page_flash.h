/* SPDX-License-Identifier: MIT OR GPL-2.0 */
/*
 * The parts of the page_flash module, from the top down.  Each part calls
 * only the parts below it:
 *
 *   page_devices.c  the page devices over one MTD device, and the loading
 *   faults.c        the faults that the page devices' calls may meet
 *   cut_params.c    the power cut parameters, and the files of the log's
 *                   indexes and view (cut_index.h)
 *   cut_states.c    the MTD device's reads and writes through the power
 *                   cut log, and the cut states that it shows
 *   log_store.c     the store of the pages that the log keeps
 *   writers.c       who wrote the log's entries, in runs of one writer
 *   runs.c          the runs' cgroup, outside which no process writes the
 *                   flash while it is set
 *   disk.c          the disk under the flash, and the transfers of a block
 *                   device's bytes
 *
 * A write of a page device, or of the kernel's own MTD character devices,
 * comes through the MTD core to flash_write (cut_states.c), which refuses
 * it from a process outside the runs' cgroup (runs.c), logs it while a
 * recording is on (the store and the writers), and writes the disk; in a
 * cut state it goes no further than the log of level 2, or the state's own
 * pages.  A read goes down to flash_read, and on to the disk, or in a cut
 * state to the store and the disk.  Each part includes this first, so that
 * its messages carry the module's name.
 */
#ifndef PAGE_FLASH_H
#define PAGE_FLASH_H

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/types.h>

#include "cut_index.h"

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

/* cut_states.c: the MTD device's reads and writes, loading and unloading */
int flash_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen,
	       u_char *buf);
int flash_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen,
		const u_char *buf);
int cut_states_init(u64 flash_bytes, u32 erase_bytes);
void cut_states_exit(void);

/* cut_states.c: the log's levels, level 1 (index 0) of the writes on the
 * disk and each level above of those in a cut state of the level below */
#define LEVEL1 0U
#define LEVELS CUT_LEVELS

enum record_mode { RECORD_OFF, RECORD_PAGES, RECORD_ERASE_BLOCKS };

/* cut_states.c: the flash models, what a cut leaves of the page written */
enum flash_model { WHOLE, HALF, PREFIX, ERASED_PAGE, UNREADABLE, MODELS };

/* cut_states.c: a state of one level, k entries whole and entry k + 1 as
 * the model leaves it (bytes: a prefix's length) */
struct cut_state {
	u32 k;
	enum flash_model model;
	u32 bytes;
};

/* cut_states.c: pages first to last, read in a cut state */
struct page_range {
	u32 first, last;
};

/* cut_states.c: the parameters' calls, between cut_lock and cut_unlock */
void cut_lock(void);
void cut_unlock(void);
int cut_record(u32 which, enum record_mode how);
int cut_record_again(u32 which);
enum record_mode cut_recording(u32 which);
u32 cut_entries(u32 which);
const struct cut_state *cut_view_state(u32 which);
bool cut_overflowed(void);
int cut_show(u32 which, const struct cut_state *s);
void cut_show_disk(void);
int cut_keep(void);
u64 cut_digest(void);
unsigned int cut_reads(const struct page_range **ranges);
ssize_t cut_index_read(u32 which, u64 at, size_t len, u8 *buf);
ssize_t cut_view_read(u64 at, size_t len, u8 *buf);
int cut_index_write(u64 at, const u8 *buf, size_t len);
struct writer_info;
u32 cut_writer_runs(u32 which);
void cut_writer_run(u32 which, u32 i, struct writer_info *info);

/* cut_params.c: the files of the parameters that are no sysfs parameter */
int cut_params_init(void);
void cut_params_exit(void);

/* log_store.c: the logged pages' contents, in slots of a page */
int store_init(u64 flash_bytes);
void store_exit(void);
u32 store_capacity(void); /* the entries the log holds */
bool store_on_disk(void); /* on the log device, which outlives a boot */
unsigned long original_slot(u32 page); /* a page before its first write */
unsigned long entry_slot(u32 n); /* the page after entry n */
int store_write(unsigned long slot, unsigned int count, const u8 *buf);
int store_read(unsigned long slot, size_t from, size_t len, u8 *buf);
void store_drop(void);

/* writers.c: who wrote the log's entries.  A writer: its pid and command
 * line, at most WRITER_BYTES of it, read with a byte more to see past. */
#define WRITER_BYTES 256

struct writer_id {
	pid_t pid;
	u16 len;
	char cmdline[WRITER_BYTES + 1];
};

/* A run of entries of one writer: entries first to first + count - 1, on
 * the pages from page on, and the writer's len bytes of cmdline. */
struct writer_info {
	u32 first, count, page;
	pid_t pid;
	const char *cmdline;
	u16 len;
};

void writer_of_current(struct writer_id *who);
int writer_number(const struct writer_id *who, u32 *number);
int writers_room(u32 count);
void writers_note(u32 first_run, u32 n, u32 count, u32 page, u32 number,
		  bool alone);
u32 writers_runs(void);
u32 writers_kept(void);
void writers_run(u32 i, struct writer_info *info);
void writers_drop(u32 run_count, u32 kept);
void writers_set_aside(u32 run_count, u32 kept);
bool writers_take_back(u32 run_count, u32 kept);
int writers_init(u32 entries);
void writers_exit(void);

/* runs.c: whether the writing process may write the flash; unloading */
bool writer_in_runs(void);
void runs_exit(void);

/* disk.c: the disk, and the transfers of a block device's bytes */
int disk_open(void);
int disk_holds(u64 flash_bytes);
void disk_close(void);
int disk_transfer(loff_t at, size_t len, size_t *retlen, u_char *buf,
		  bool write);
int disk_flush(void);
int file_transfer(struct file *file, loff_t at, size_t len, size_t *retlen,
		  u_char *buf, bool write);

#endif
