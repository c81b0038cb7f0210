// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * page_flash: a flash partition driver whose character devices count in
 * 512-byte pages, for the virtual ARM device (scripts/device.sh).
 *
 * It registers one MTD device, backed by a block device (the virtual
 * machine's disk, which is a flash image file on the host), with the named
 * partitions it is given, so "/proc/mtd" is the kernel's own text.  Beside
 * the kernel's byte-counted /dev/mtdN it offers character devices of its own,
 * one minor per MTD number, that count in pages.  What they do, and the
 * faults that the faults parameter injects, are in doc/page-device.md.
 *
 *   insmod page_flash.ko disk=/dev/vda erasesize=0x20000 \
 *          parts='0x40000(boot loader),0x20000(misc)ro,...'
 *   mknod /dev/mtdN c MAJOR N     (MAJOR: "page_flash" in /proc/devices)
 *
 * Parameters:
 *   disk       the block device that holds the flash (default /dev/vda)
 *   erasesize  the erase block size, a multiple of 512 (default 0x20000)
 *   parts      the partitions in order, each SIZE(NAME), followed by "ro"
 *              for a read-only one, separated by commas; each begins where
 *              the one before it ends, the first at byte 0 of the disk, and
 *              SIZE (decimal, or hexadecimal after 0x) is a whole number of
 *              erase blocks.  A NAME holds no ')'.  scripts/device.sh
 *              makes it from its partition table.
 *   faults     writable at /sys/module/page_flash/parameters/faults
 *   record, recorded, record_limit, cut
 *              the recording of the pages written and the power cut states
 *              shown from it (below, and doc/page-device.md)
 */

#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/xarray.h>

#define PAGE_SHIFT_BYTES 9
#define PAGE_BYTES (1 << PAGE_SHIFT_BYTES)
/* the most moved through one bounce buffer */
#define CHUNK_BYTES (32 * PAGE_BYTES)
#define MAX_PARTS 32
#define MAX_FAULTS 32
#define MINORS 256 /* page devices for MTD numbers 0 to 255 */

static char *disk = "/dev/vda";
module_param(disk, charp, 0444);
MODULE_PARM_DESC(disk, "block device that holds the flash");

static unsigned int erasesize = 0x20000;
module_param(erasesize, uint, 0444);
MODULE_PARM_DESC(erasesize, "erase block size in bytes, a multiple of 512");

static char *parts = "";
module_param(parts, charp, 0444);
MODULE_PARM_DESC(parts, "partitions: SIZE(NAME)[ro],...");

/* ------------------------------------------------------------------ faults */

enum fault_kind {
	FAULT_READ,
	FAULT_WRITE,
	FAULT_SEEK,
	FAULT_OPEN_RO,
	FAULT_OPEN_WO,
	FAULT_OPEN_RW,
	FAULT_KINDS
};

static const char *const fault_names[FAULT_KINDS] = {
	"read", "write", "seek", "open-ro", "open-wo", "open-rw",
};

#define FAULT_FAIL (-1L)

struct fault {
	enum fault_kind kind;
	unsigned long call; /* K: the call it acts on, counted from 1 */
	long value; /* the page count to return, or FAULT_FAIL */
};

static DEFINE_MUTEX(fault_lock);
static struct fault fault_table[MAX_FAULTS];
static int fault_count;
static unsigned long calls[FAULT_KINDS];

/* Counts a call of its kind; the result is the value of a fault set for it,
 * or 0 with *found false. */
static long next_call(enum fault_kind kind, bool *found)
{
	unsigned long call;
	long value = 0;
	int i;

	*found = false;
	mutex_lock(&fault_lock);
	call = ++calls[kind];
	for (i = 0; i < fault_count; i++) {
		if (fault_table[i].kind == kind &&
		    fault_table[i].call == call) {
			*found = true;
			value = fault_table[i].value;
			break;
		}
	}
	mutex_unlock(&fault_lock);
	return value;
}

/* One fault in the form KIND:K=N or KIND:K=fail. */
static int parse_fault(char *word, struct fault *f)
{
	char *colon = strchr(word, ':');
	char *equals = strchr(word, '=');
	int kind;

	if (!colon || !equals || equals < colon)
		return -EINVAL;
	*colon = '\0';
	*equals = '\0';
	for (kind = 0; kind < FAULT_KINDS; kind++)
		if (!strcmp(word, fault_names[kind]))
			break;
	if (kind == FAULT_KINDS || kstrtoul(colon + 1, 10, &f->call) ||
	    f->call == 0)
		return -EINVAL;
	f->kind = kind;
	if (!strcmp(equals + 1, "fail")) {
		f->value = FAULT_FAIL;
		return 0;
	}
	/* Only reads and writes can return a count. */
	if (kind != FAULT_READ && kind != FAULT_WRITE)
		return -EINVAL;
	return kstrtol(equals + 1, 10, &f->value) || f->value < 0 ? -EINVAL : 0;
}

static int faults_set(const char *value, const struct kernel_param *kp)
{
	struct fault parsed[MAX_FAULTS];
	char *text, *rest, *word;
	int n = 0, err = 0;

	text = kstrdup(value, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	rest = text;
	while ((word = strsep(&rest, " ,\t\n")) != NULL) {
		char shown[48]; /* the word as given, for the messages */
		int i;

		if (!*word)
			continue;
		if (n == MAX_FAULTS) {
			pr_err("page_flash: faults: more than %d faults\n",
			       MAX_FAULTS);
			err = -EINVAL;
			goto out;
		}
		strscpy(shown, word, sizeof(shown));
		if (parse_fault(word, &parsed[n])) {
			pr_err("page_flash: faults: bad fault '%s'\n", shown);
			err = -EINVAL;
			goto out;
		}
		/* A call has one fault: a second one for it is refused. */
		for (i = 0; i < n; i++) {
			if (parsed[i].kind == parsed[n].kind &&
			    parsed[i].call == parsed[n].call) {
				pr_err("page_flash: faults: fault '%s' repeats a call that already has a fault\n",
				       shown);
				err = -EINVAL;
				goto out;
			}
		}
		n++;
	}
out:
	kfree(text);
	if (err)
		return err;
	mutex_lock(&fault_lock);
	memcpy(fault_table, parsed, sizeof(parsed[0]) * n);
	fault_count = n;
	memset(calls, 0, sizeof(calls));
	mutex_unlock(&fault_lock);
	return 0;
}

static int faults_get(char *buffer, const struct kernel_param *kp)
{
	int i, len = 0;

	mutex_lock(&fault_lock);
	for (i = 0; i < fault_count; i++) {
		const struct fault *f = &fault_table[i];

		if (f->value == FAULT_FAIL)
			len += scnprintf(buffer + len, PAGE_SIZE - len,
					 "%s%s:%lu=fail", i ? " " : "",
					 fault_names[f->kind], f->call);
		else
			len += scnprintf(buffer + len, PAGE_SIZE - len,
					 "%s%s:%lu=%ld", i ? " " : "",
					 fault_names[f->kind], f->call,
					 f->value);
	}
	mutex_unlock(&fault_lock);
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	return len;
}

static const struct kernel_param_ops faults_ops = {
	.set = faults_set,
	.get = faults_get,
};
module_param_cb(faults, &faults_ops, NULL, 0644);
MODULE_PARM_DESC(faults, "faults to inject (doc/page-device.md)");

/* ------------------------------------------------------- the MTD device */

static struct file *backing; /* the disk */
static struct mtd_info master;
static struct mtd_partition part_table[MAX_PARTS];
static char *part_names; /* the names, one allocation */
static int part_count;

/* The disk moves bytes; a short transfer before its end is completed. */
static int disk_transfer(loff_t at, size_t len, size_t *retlen, u_char *buf,
			 bool write)
{
	size_t done = 0;

	while (done < len) {
		loff_t pos = at + done;
		ssize_t n = write ? kernel_write(backing, buf + done,
						 len - done, &pos) :
				    kernel_read(backing, buf + done, len - done,
						&pos);

		if (n <= 0) {
			*retlen = done;
			return n < 0 ? (int)n : -EIO;
		}
		done += n;
	}
	*retlen = done;
	return 0;
}

/* ------------------------------------------------------------- cut points */

/*
 * From "echo 1 >record" on, each page that reaches the disk is logged, in
 * order, with its content before and after the write, and the write goes on
 * to the disk.  "echo K >cut" then shows the flash as a power cut after the
 * first K logged pages would leave it: a logged page reads as the last of
 * those K wrote it, or, when only later ones wrote it, as it was before the
 * first of them; "K-torn" also shows page K+1 torn, its first half new and
 * the rest as at K.  Other pages read from the disk.  What is written in a
 * cut state goes to pages in memory, dropped when the next state is set, and
 * never to the disk: the disk stays as the writes left it.  "echo keep >cut"
 * writes the cut state onto the disk instead and drops the log; "echo >cut"
 * shows the disk again.
 */
#define MAX_RECORDED 32768 /* pages: 32 MiB of log for 16 MiB written */
#define TORN_BYTES (PAGE_BYTES / 2)
#define LIVE (-1L) /* no cut state: the disk as it is */

static DEFINE_MUTEX(cut_lock); /* everything below, and the disk's use */
static bool recording;
static bool record_overflow; /* more pages were written than the log holds */
static unsigned long recorded; /* the pages logged */
static DEFINE_XARRAY(log_pages); /* n -> the Nth page's before and after */
static DEFINE_XARRAY(log_where); /* n -> the Nth page's number, a value */
static long cut_at = LIVE; /* K, the pages of the log that are shown */
static bool cut_torn;
static DEFINE_XARRAY(cut_view); /* page number -> its content at the cut */
static DEFINE_XARRAY(cut_scratch); /* page number -> written at the cut */
static u8 torn_page[PAGE_BYTES];

static u8 *logged(unsigned long n)
{
	return xa_load(&log_pages, n);
}

static unsigned long logged_page(unsigned long n)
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

static int disk_read(struct mtd_info *mtd, loff_t from, size_t len,
		     size_t *retlen, u_char *buf)
{
	int err;

	mutex_lock(&cut_lock);
	err = disk_transfer(from, len, retlen, buf, false);
	if (!err && cut_at != LIVE)
		cut_read(from, len, buf);
	mutex_unlock(&cut_lock);
	return err;
}

static int disk_write(struct mtd_info *mtd, loff_t to, size_t len,
		      size_t *retlen, const u_char *buf)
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
		err = xa_err(xa_store(&cut_view, logged_page(n - 1),
				      logged(n - 1), GFP_KERNEL));
	for (n = 0; !err && n < k; n++)
		err = xa_err(xa_store(&cut_view, logged_page(n),
				      logged(n) + PAGE_BYTES, GFP_KERNEL));
	if (!err && torn) {
		memcpy(torn_page, logged(k) + PAGE_BYTES, TORN_BYTES);
		memcpy(torn_page + TORN_BYTES, logged(k) + TORN_BYTES,
		       PAGE_BYTES - TORN_BYTES);
		err = xa_err(xa_store(&cut_view, logged_page(k), torn_page,
				      GFP_KERNEL));
	}
	if (err) {
		drop_view();
		return err;
	}
	cut_at = k;
	cut_torn = torn;
	return 0;
}

/* Writes the cut state, as it reads, onto the disk, and drops the log. */
static int keep_cut(void)
{
	unsigned long page;
	void *entry;
	int err = 0;

	if (cut_at == LIVE)
		return -EINVAL;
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
	drop_view();
	drop_log();
	vfs_fsync(backing, 0);
	return err;
}

static int record_set(const char *value, const struct kernel_param *kp)
{
	bool on;
	int err = kstrtobool(value, &on);

	if (err)
		return err;
	mutex_lock(&cut_lock);
	if (on) {
		drop_view();
		drop_log();
		recording = true;
	} else {
		recording = false;
		if (record_overflow) {
			pr_err("page_flash: record: more than %d pages were written; the log holds the first %d\n",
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
	}
	mutex_unlock(&cut_lock);
	if (err == -EINVAL)
		pr_err("page_flash: cut: '%.*s' is no cut point of the %lu pages logged\n",
		       (int)len, value, recorded);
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

static void disk_sync(struct mtd_info *mtd)
{
	vfs_fsync(backing, 0);
}

/* parts: SIZE(NAME)[ro],... into part_table; the offsets follow each other. */
static int parse_parts(void)
{
	size_t names_len = strlen(parts) + 1;
	const char *p = parts;
	char *name_out;
	u64 offset = 0;

	part_names = kmalloc(names_len, GFP_KERNEL);
	if (!part_names)
		return -ENOMEM;
	name_out = part_names;
	while (*p) {
		struct mtd_partition *part = &part_table[part_count];
		const char *open = strchr(p, '(');
		const char *close = open ? strchr(open, ')') : NULL;
		char number[24];
		u64 size;
		u32 rest;

		if (part_count == MAX_PARTS || !open || !close || open == p ||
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
		part_count++;
	}
	if (part_count == 0)
		return -EINVAL;
	master.size = offset;
	return 0;
}

/* ----------------------------------------------------- the page devices */

static dev_t first_devt;
static struct cdev page_cdev;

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
	if (mtd->parent != &master) {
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
 * the device position on, a chunk at a time through a bounce buffer.  The
 * result is the pages moved, or what a fault set for this call says. */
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
	switch (whence) {
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_CUR:
		base = file->f_pos;
		break;
	case SEEK_END:
		base = mtd->size >> PAGE_SHIFT_BYTES;
		break;
	default:
		return -EINVAL;
	}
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

static void release_disk(void)
{
	kfree(part_names);
	filp_close(backing, NULL);
}

static int __init page_flash_init(void)
{
	loff_t disk_size;
	int err;

	if (erasesize == 0 || erasesize % PAGE_BYTES) {
		pr_err("page_flash: erasesize %u is not a whole number of 512-byte pages\n",
		       erasesize);
		return -EINVAL;
	}
	backing = filp_open(disk, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(backing)) {
		pr_err("page_flash: cannot open %s (%ld)\n", disk,
		       PTR_ERR(backing));
		return PTR_ERR(backing);
	}
	err = parse_parts();
	if (err) {
		pr_err("page_flash: parts: not SIZE(NAME)[ro],... with sizes in whole erase blocks: %s\n",
		       parts);
		goto fail;
	}
	disk_size = i_size_read(backing->f_mapping->host);
	if (master.size > disk_size) {
		pr_err("page_flash: the partitions need %llu bytes, %s holds %lld\n",
		       master.size, disk, disk_size);
		err = -ENOSPC;
		goto fail;
	}

	master.name = "page_flash";
	master.type = MTD_RAM;
	master.flags = MTD_CAP_RAM; /* no erase needed before a write */
	master.erasesize = erasesize;
	master.writesize = PAGE_BYTES;
	master.writebufsize = PAGE_BYTES;
	master.owner = THIS_MODULE;
	master._read = disk_read;
	master._write = disk_write;
	master._sync = disk_sync;
	err = mtd_device_register(&master, part_table, part_count);
	if (err)
		goto fail;

	err = alloc_chrdev_region(&first_devt, 0, MINORS, "page_flash");
	if (err)
		goto fail_mtd;
	cdev_init(&page_cdev, &page_fops);
	page_cdev.owner = THIS_MODULE;
	err = cdev_add(&page_cdev, first_devt, MINORS);
	if (err)
		goto fail_region;
	return 0;

fail_region:
	unregister_chrdev_region(first_devt, MINORS);
fail_mtd:
	mtd_device_unregister(&master);
fail:
	release_disk();
	return err;
}

static void __exit page_flash_exit(void)
{
	cdev_del(&page_cdev);
	unregister_chrdev_region(first_devt, MINORS);
	mtd_device_unregister(&master);
	drop_view();
	drop_log();
	vfs_fsync(backing, 0);
	release_disk();
}

module_init(page_flash_init);
module_exit(page_flash_exit);

MODULE_DESCRIPTION(
	"MTD partitions on a block device, with character devices that count in 512-byte pages");
MODULE_LICENSE("Dual MIT/GPL");
