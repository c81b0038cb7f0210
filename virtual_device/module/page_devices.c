// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * page_flash: a flash partition driver whose character devices count in
 * 512-byte pages, for the virtual ARM device (scripts/device.sh).  What it
 * offers, its parameters and its messages are in doc/page-device.md.
 *
 * This part is the top of the driver, and its loading: one MTD device over
 * the disk, with the partitions of the parts parameter, so that /proc/mtd
 * is the kernel's own text; and the page devices, one minor per MTD
 * number, which count their calls for the faults of faults.c.
 */

#include "page_flash.h"

#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

/* the most moved through one bounce buffer */
#define CHUNK_BYTES (32 * PAGE_BYTES)
#define MAX_PARTS 32
#define MINORS 256 /* page devices for MTD numbers 0 to 255 */

static unsigned int erasesize = 0x20000;
module_param(erasesize, uint, 0444);
MODULE_PARM_DESC(erasesize, "erase block size in bytes, a multiple of 512");

static char *parts = "";
module_param(parts, charp, 0444);
MODULE_PARM_DESC(parts, "partitions: SIZE(NAME)[ro],...");

/* ------------------------------------------------------- the MTD device */

/* The flash, set up at loading: the MTD device over the disk, its
 * partitions and the page devices over them. */
static struct page_flash {
	struct mtd_info master; /* the whole flash, over the disk */
	struct mtd_partition table[MAX_PARTS]; /* the partitions of parts */
	char *names; /* the partitions' names, one allocation */
	int count; /* the partitions in table */
	dev_t first_devt; /* the page devices' first number */
	struct cdev cdev; /* the page devices, MINORS of them */
} flash;

static void disk_sync(struct mtd_info *mtd)
{
	disk_flush();
}

/* parts: SIZE(NAME)[ro],... into flash.table; the offsets follow each other. */
static int parse_parts(void)
{
	size_t names_len = strlen(parts) + 1;
	const char *p = parts;
	char *name_out;
	u64 offset = 0;

	flash.names = kmalloc(names_len, GFP_KERNEL);
	if (!flash.names)
		return -ENOMEM;
	name_out = flash.names;
	while (*p) {
		struct mtd_partition *part = &flash.table[flash.count];
		const char *open = strchr(p, '(');
		const char *close = open ? strchr(open, ')') : NULL;
		char number[24];
		u64 size;
		u32 rest;

		if (flash.count == MAX_PARTS || !open || !close || open == p ||
		    open - p >= sizeof(number) || close == open + 1)
			return -EINVAL;
		memcpy(number, p, open - p);
		number[open - p] = '\0';
		if (kstrtou64(number, 0, &size) || size == 0 ||
		    (div_u64_rem(size, erasesize, &rest), rest))
			return -EINVAL;
		memcpy(name_out, open + 1, close - open - 1);
		name_out[close - open - 1] = '\0';
		part->name = name_out;
		name_out += close - open;
		part->offset = offset;
		part->size = size;
		offset += size;
		p = close + 1;
		if (!strncmp(p, "ro", 2)) {
			part->mask_flags = MTD_WRITEABLE;
			p += 2;
		}
		if (*p == ',')
			p++;
		else if (*p)
			return -EINVAL;
		flash.count++;
	}
	if (flash.count == 0)
		return -EINVAL;
	flash.master.size = offset;
	return 0;
}

/* ----------------------------------------------------- the page devices */

static int page_open(struct inode *inode, struct file *file)
{
	const enum fault_kind kind =
		(file->f_mode & FMODE_READ) && (file->f_mode & FMODE_WRITE) ?
			FAULT_OPEN_RW :
		(file->f_mode & FMODE_WRITE) ? FAULT_OPEN_WO :
					       FAULT_OPEN_RO;
	struct mtd_info *mtd;
	bool fault;

	next_call(kind, &fault);
	if (fault)
		return -EACCES;
	mtd = get_mtd_device(NULL, iminor(inode));
	if (IS_ERR(mtd))
		return -ENXIO;
	if (mtd->parent != &flash.master) {
		put_mtd_device(mtd);
		return -ENXIO;
	}
	/* As the kernel's own MTD character devices do. */
	if ((file->f_mode & FMODE_WRITE) && !(mtd->flags & MTD_WRITEABLE)) {
		put_mtd_device(mtd);
		return -EACCES;
	}
	file->private_data = mtd;
	return 0;
}

static int page_release(struct inode *inode, struct file *file)
{
	struct mtd_info *mtd = file->private_data;

	if (file->f_mode & FMODE_WRITE)
		mtd_sync(mtd);
	put_mtd_device(mtd);
	return 0;
}

/* The pages from *ppos on that a transfer of count pages may move. */
static size_t pages_there(const struct mtd_info *mtd, size_t count, loff_t pos)
{
	const u64 pages = mtd->size >> PAGE_SHIFT_BYTES;

	/* A count whose bytes do not fit a size_t cannot have a buffer. */
	count = min_t(size_t, count, SIZE_MAX / PAGE_BYTES);
	return pos < 0 || (u64)pos >= pages ? 0 :
					      min_t(u64, count, pages - pos);
}

/* Moves up to count pages between the caller's buffer and the partition from
 * the device position on; the pages moved, or what a fault set says. */
static ssize_t page_transfer(struct file *file, char __user *buf, size_t count,
			     loff_t *ppos, enum fault_kind kind)
{
	struct mtd_info *mtd = file->private_data;
	size_t move = pages_there(mtd, count, *ppos);
	ssize_t result = move;
	size_t done = 0;
	u_char *bounce;
	bool fault;
	long value = next_call(kind, &fault);
	int err = 0;

	if (fault && value == FAULT_FAIL)
		return -EIO;
	if (fault) {
		move = min_t(size_t, move, value);
		result = value;
	}
	bounce = kmalloc(CHUNK_BYTES, GFP_KERNEL);
	if (!bounce)
		return -ENOMEM;
	while (!err && done < move * PAGE_BYTES) {
		size_t piece =
			min_t(size_t, move * PAGE_BYTES - done, CHUNK_BYTES);
		loff_t at = *ppos * PAGE_BYTES + done;
		size_t moved = 0;

		if (kind == FAULT_READ) {
			err = mtd_read(mtd, at, piece, &moved, bounce);
			if (!err && moved == piece &&
			    copy_to_user(buf + done, bounce, piece))
				err = -EFAULT;
		} else if (copy_from_user(bounce, buf + done, piece)) {
			err = -EFAULT;
		} else {
			err = mtd_write(mtd, at, piece, &moved, bounce);
		}
		if (!err && moved != piece)
			err = -EIO;
		done += piece;
	}
	kfree(bounce);
	if (err)
		return err;
	*ppos += move;
	return result;
}

static ssize_t page_read(struct file *file, char __user *buf, size_t count,
			 loff_t *ppos)
{
	return page_transfer(file, buf, count, ppos, FAULT_READ);
}

static ssize_t page_write(struct file *file, const char __user *buf,
			  size_t count, loff_t *ppos)
{
	return page_transfer(file, (char __user *)buf, count, ppos,
			     FAULT_WRITE);
}

static loff_t page_llseek(struct file *file, loff_t offset, int whence)
{
	struct mtd_info *mtd = file->private_data;
	loff_t base, target;
	bool fault;

	next_call(FAULT_SEEK, &fault);
	if (fault)
		return -EINVAL;
	if (whence == SEEK_SET)
		base = 0;
	else if (whence == SEEK_CUR)
		base = file->f_pos;
	else if (whence == SEEK_END)
		base = mtd->size >> PAGE_SHIFT_BYTES;
	else
		return -EINVAL;
	if (check_add_overflow(base, offset, &target) || target < 0)
		return -EINVAL;
	file->f_pos = target;
	return target;
}

static const struct file_operations page_fops = {
	.owner = THIS_MODULE,
	.open = page_open,
	.release = page_release,
	.read = page_read,
	.write = page_write,
	.llseek = page_llseek,
};

/* --------------------------------------------------------- load, unload */

static int __init page_flash_init(void)
{
	int err;

	if (erasesize == 0 || erasesize % PAGE_BYTES) {
		pr_err("erasesize %u is not a whole number of 512-byte pages\n",
		       erasesize);
		return -EINVAL;
	}
	err = disk_open();
	if (err)
		return err;
	err = parse_parts();
	if (err) {
		pr_err("parts: not SIZE(NAME)[ro],... with sizes in whole erase blocks: %s\n",
		       parts);
		goto fail;
	}
	err = disk_holds(flash.master.size);
	if (err)
		goto fail;
	err = cut_states_init(flash.master.size, erasesize);
	if (err)
		goto fail;
	err = cut_params_init();
	if (err)
		goto fail_states;

	flash.master.name = "page_flash";
	flash.master.type = MTD_RAM;
	flash.master.flags = MTD_CAP_RAM; /* no erase needed before a write */
	flash.master.erasesize = erasesize;
	flash.master.writesize = PAGE_BYTES;
	flash.master.writebufsize = PAGE_BYTES;
	flash.master.owner = THIS_MODULE;
	flash.master._read = flash_read;
	flash.master._write = flash_write;
	flash.master._sync = disk_sync;
	err = mtd_device_register(&flash.master, flash.table, flash.count);
	if (err)
		goto fail_log;

	err = alloc_chrdev_region(&flash.first_devt, 0, MINORS, "page_flash");
	if (err)
		goto fail_mtd;
	cdev_init(&flash.cdev, &page_fops);
	flash.cdev.owner = THIS_MODULE;
	err = cdev_add(&flash.cdev, flash.first_devt, MINORS);
	if (err)
		goto fail_region;
	return 0;

fail_region:
	unregister_chrdev_region(flash.first_devt, MINORS);
fail_mtd:
	mtd_device_unregister(&flash.master);
fail_log:
	cut_params_exit();
fail_states:
	cut_states_exit();
fail:
	kfree(flash.names);
	disk_close();
	return err;
}

static void __exit page_flash_exit(void)
{
	cdev_del(&flash.cdev);
	unregister_chrdev_region(flash.first_devt, MINORS);
	mtd_device_unregister(&flash.master);
	cut_params_exit();
	cut_states_exit();
	runs_exit();
	disk_flush();
	kfree(flash.names);
	disk_close();
}

module_init(page_flash_init);
module_exit(page_flash_exit);

MODULE_DESCRIPTION(
	"MTD partitions on a block device, with character devices that count in 512-byte pages");
MODULE_LICENSE("Dual MIT/GPL");
