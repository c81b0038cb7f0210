// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The disk under the flash: the block device that the disk parameter names
 * (the virtual machine's disk, a flash image file on the host), opened at
 * loading, and the transfers of its bytes, which the log store's block
 * device's go through too.
 */

#include "page_flash.h"

#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>

static char *disk = "/dev/vda";
module_param(disk, charp, 0444);
MODULE_PARM_DESC(disk, "block device that holds the flash");

static struct file *backing; /* the disk, open from loading to unloading */

/* Moves len bytes between buf and a block device from byte at on.  A block
 * device may move fewer bytes than asked before its end: the rest is asked
 * for again. */
int file_transfer(struct file *file, loff_t at, size_t len, size_t *retlen,
		  u_char *buf, bool write)
{
	size_t done = 0;

	while (done < len) {
		loff_t pos = at + done;
		ssize_t n =
			write ? kernel_write(file, buf + done, len - done,
					     &pos) :
				kernel_read(file, buf + done, len - done, &pos);

		if (n <= 0) {
			*retlen = done;
			return n < 0 ? (int)n : -EIO;
		}
		done += n;
	}
	*retlen = done;
	return 0;
}

int disk_transfer(loff_t at, size_t len, size_t *retlen, u_char *buf,
		  bool write)
{
	return file_transfer(backing, at, len, retlen, buf, write);
}

int disk_flush(void)
{
	return vfs_fsync(backing, 0);
}

int disk_open(void)
{
	backing = filp_open(disk, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(backing)) {
		pr_err("cannot open %s (%ld)\n", disk, PTR_ERR(backing));
		return PTR_ERR(backing);
	}
	return 0;
}

/* Whether the disk holds the flash_bytes that the partitions need. */
int disk_holds(u64 flash_bytes)
{
	const loff_t disk_size = i_size_read(backing->f_mapping->host);

	if (flash_bytes > disk_size) {
		pr_err("the partitions need %llu bytes, %s holds %lld\n",
		       flash_bytes, disk, disk_size);
		return -ENOSPC;
	}
	return 0;
}

void disk_close(void)
{
	filp_close(backing, NULL);
}
