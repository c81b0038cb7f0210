// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The power cut parameters: each one's text read and written, and the
 * calls of the cut states that they make, with their lock held (what they
 * do: doc/page-device.md, "Power cut states").  The parameters and files
 * of each level share their callbacks, the level their argument.
 */

#include "page_flash.h"
#include "cut_index.h"

#include <linux/ctype.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#define PREFIX_STEP 64 /* the boundaries of the prefix model's states */
#define MAX_NAME 256 /* the room for the cut parameter's text and its end */

/* The models in a state's name. */
static const char *const model_names[MODELS] = {
	"", "torn", "prefix", "erased", "unreadable",
};

/* The levels' parameters' arguments (not const: an argument is void *). */
static u32 levels[LEVELS] = { 0, 1, 2, 3, 4, 5, 6, 7 };
static_assert(LEVELS == 8, "a number and parameters for each level");

static u32 level_of(const struct kernel_param *kp)
{
	return *(const u32 *)kp->arg;
}

/* -------------------------------------------- record, record2 ... recordN */

/* 1 (or another true word), erase-blocks, 0 (or another false one), or
 * above level 1 again. */
static int record_set(const char *value, const struct kernel_param *kp)
{
	const bool again = level_of(kp) != LEVEL1 &&
			   sysfs_streq(value, "again");
	enum record_mode how = RECORD_ERASE_BLOCKS;
	bool on = false;
	int err = 0;

	if (!again && !sysfs_streq(value, "erase-blocks")) {
		err = kstrtobool(value, &on);
		how = on ? RECORD_PAGES : RECORD_OFF;
	}
	if (err)
		return err;
	cut_lock();
	err = again ? cut_record_again(level_of(kp)) :
		      cut_record(level_of(kp), how);
	cut_unlock();
	return err;
}

static int record_get(char *buffer, const struct kernel_param *kp)
{
	enum record_mode how;

	cut_lock();
	how = cut_recording(level_of(kp));
	cut_unlock();
	return scnprintf(buffer, PAGE_SIZE, "%s\n",
			 how == RECORD_ERASE_BLOCKS ? "erase-blocks" :
			 how == RECORD_PAGES	    ? "1" :
						      "0");
}

static const struct kernel_param_ops record_ops = {
	.set = record_set,
	.get = record_get,
};
module_param_cb(record, &record_ops, &levels[LEVEL1], 0644);
MODULE_PARM_DESC(record,
		 "1 or erase-blocks: log the writes from now on; 0: stop");

/* ------------------------------------- record_limit, recorded, recorded2 */

static int record_limit_get(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PAGE_SIZE, "%u\n", store_capacity());
}

static const struct kernel_param_ops record_limit_ops = {
	.get = record_limit_get,
};
module_param_cb(record_limit, &record_limit_ops, NULL, 0444);
MODULE_PARM_DESC(record_limit, "the most pages the log holds");

/* A level's entries; an empty line for a level above 1 not logged. */
static int recorded_get(char *buffer, const struct kernel_param *kp)
{
	const u32 which = level_of(kp);
	int len;

	cut_lock();
	if (which == LEVEL1 || cut_view_state(which))
		len = scnprintf(buffer, PAGE_SIZE, "%u\n", cut_entries(which));
	else
		len = scnprintf(buffer, PAGE_SIZE, "\n");
	cut_unlock();
	return len;
}

static const struct kernel_param_ops recorded_ops = {
	.get = recorded_get,
};
module_param_cb(recorded, &recorded_ops, &levels[LEVEL1], 0444);
MODULE_PARM_DESC(recorded, "the pages logged");

/* The parameters of level N above 1: recordN, and recordedN. */
#define LEVEL_PARAMS(N)                                                                                             \
	module_param_cb(record##N, &record_ops, &levels[N - 1], 0644);                                              \
	MODULE_PARM_DESC(                                                                                           \
		record##N,                                                                                          \
		"1 or erase-blocks: log the writes in the cut state shown; 0: stop; again: the last one's writes"); \
	module_param_cb(recorded##N, &recorded_ops, &levels[N - 1], 0444);                                          \
	MODULE_PARM_DESC(recorded##N, "the entries logged in the cut state")
LEVEL_PARAMS(2);
LEVEL_PARAMS(3);
LEVEL_PARAMS(4);
LEVEL_PARAMS(5);
LEVEL_PARAMS(6);
LEVEL_PARAMS(7);
LEVEL_PARAMS(8);

/* ------------------------------------------------------------- cut */

/* K, K-torn, K-prefixB, K-erased or K-unreadable. */
static int parse_state(char *text, struct cut_state *s)
{
	char *dash = strchr(text, '-');
	enum flash_model m = WHOLE;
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

/* The state s's name after len bytes of buffer and a separator. */
static int print_state(char *buffer, int len, const char *separator,
		       const struct cut_state *s)
{
	len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%u", separator,
			 s->k);
	if (s->model == PREFIX)
		len += scnprintf(buffer + len, PAGE_SIZE - len, "-prefix%u",
				 s->bytes);
	else if (s->model != WHOLE)
		len += scnprintf(buffer + len, PAGE_SIZE - len, "-%s",
				 model_names[s->model]);
	return len;
}

/* Whether level which is logged in the state s of the level below, the
 * one shown. */
static bool level_in(u32 which, const struct cut_state *s)
{
	const struct cut_state *shown = cut_view_state(which - 1);

	return cut_view_state(which) && s->k == shown->k &&
	       s->model == shown->model && s->bytes == shown->bytes;
}

/* A path of states' names, S/J/..., into its states; their number, or 0. */
static u32 parse_path(char *text, struct cut_state *s)
{
	u32 n = 0;
	char *part;

	while ((part = strsep(&text, "/"))) {
		if (n == LEVELS || parse_state(part, &s[n]))
			return 0;
		n++;
	}
	return n;
}

/* S, S/J, S/J/K ..., each a state's name; keep; or nothing for the disk
 * itself. */
static int cut_set(const char *value, const struct kernel_param *kp)
{
	size_t len = strcspn(value, "\n");
	char text[MAX_NAME];
	struct cut_state s[LEVELS] = { { 0 } };
	u32 n, i;
	int err = 0;

	if (len >= sizeof(text))
		return -EINVAL;
	memcpy(text, value, len);
	text[len] = '\0';
	cut_lock();
	if (len == 0) {
		cut_show_disk();
	} else if (!strcmp(text, "keep")) {
		err = cut_keep();
	} else if (cut_overflowed()) {
		err = -EFBIG;
	} else {
		n = parse_path(text, s);
		for (i = 1; i < n && level_in(i, &s[i - 1]); i++)
			;
		if (n == 0) {
			err = -EINVAL;
		} else if (i < n) {
			pr_err("cut: '%.*s': the writes of no cut state of its first %u were recorded (record%u)\n",
			       (int)len, value, i, i + 1);
			err = -ENOENT;
		} else {
			err = cut_show(n - 1, &s[n - 1]);
		}
		if (err == -EINVAL)
			pr_err("cut: '%.*s' is no cut point of the %u pages logged at its level\n",
			       (int)len, value, n ? cut_entries(n - 1) : 0);
		if (err == -ENOENT)
			err = -EINVAL;
	}
	cut_unlock();
	return err;
}

static int cut_get(char *buffer, const struct kernel_param *kp)
{
	int len = 0;
	u32 i;

	cut_lock();
	/* A state of a level is shown in one of each level below it. */
	for (i = 0; i < LEVELS && cut_view_state(i); i++)
		len = print_state(buffer, len, i ? "/" : "", cut_view_state(i));
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	cut_unlock();
	return len;
}

static const struct kernel_param_ops cut_ops = {
	.set = cut_set,
	.get = cut_get,
};
module_param_cb(cut, &cut_ops, NULL, 0644);
MODULE_PARM_DESC(
	cut,
	"K, K-MODEL, S/J or S/J/K ...: the flash after a power cut (doc/page-device.md)");

/* ------------------------------------------------ state_digest, reads */

static int state_digest_get(char *buffer, const struct kernel_param *kp)
{
	u64 digest;

	cut_lock();
	digest = cut_digest();
	cut_unlock();
	return scnprintf(buffer, PAGE_SIZE, "%016llx\n", digest);
}

static const struct kernel_param_ops state_digest_ops = {
	.get = state_digest_get,
};
module_param_cb(state_digest, &state_digest_ops, NULL, 0444);
MODULE_PARM_DESC(state_digest,
		 "a digest of the cut state's flash (doc/page-device.md)");

/* The ranges read, those no more than gap pages apart as one: "A-B,C,..."
 * and a newline, or -1 when they do not fit. */
static int print_reads(char *buffer, const struct page_range *reads,
		       unsigned int count, u64 gap)
{
	unsigned int i = 0;
	int len = 0;

	while (i < count) {
		const u32 first = reads[i].first;
		u32 last = reads[i].last;

		for (i++; i < count && reads[i].first <= last + 1 + gap; i++)
			last = reads[i].last;
		/* room for ",A-B", a newline and the string's end */
		if (PAGE_SIZE - len < 24)
			return -1;
		len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%u",
				 len ? "," : "", first);
		if (first != last)
			len += scnprintf(buffer + len, PAGE_SIZE - len, "-%u",
					 last);
	}
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	return len;
}

/* The ranges read, joined more and more until their text fits the page. */
static int reads_get(char *buffer, const struct kernel_param *kp)
{
	const struct page_range *reads;
	unsigned int count;
	u64 gap = 0;
	int len;

	cut_lock();
	count = cut_reads(&reads);
	while ((len = print_reads(buffer, reads, count, gap)) < 0)
		gap = gap ? 2 * gap : 1;
	cut_unlock();
	return len;
}

static const struct kernel_param_ops reads_ops = {
	.get = reads_get,
};
module_param_cb(reads, &reads_ops, NULL, 0444);
MODULE_PARM_DESC(reads, "the pages read since the cut state was set");

/* --------------------------- /proc/page_flash/writers, writers2 ... writersN */

/* The level of a file of /proc/page_flash, or NULL for the view. */
static const u32 *file_level(const struct file *file)
{
	return pde_data(file_inode(file));
}

/* A level's runs of one writer, a line each: FIRST COUNT PAGE PID CMDLINE,
 * more than a parameter's page holds, read under the lock in pieces. */
static void *writers_start(struct seq_file *m, loff_t *pos)
{
	cut_lock();
	return *pos < cut_writer_runs(*file_level(m->file)) ? pos : NULL;
}

static void *writers_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return *pos < cut_writer_runs(*file_level(m->file)) ? pos : NULL;
}

static void writers_stop(struct seq_file *m, void *v)
{
	cut_unlock();
}

/* A run's line, its command's arguments apart by spaces (page-device.md). */
static int writers_show(struct seq_file *m, void *v)
{
	struct writer_info w;
	u32 i;

	cut_writer_run(*file_level(m->file), *(loff_t *)v, &w);
	seq_printf(m, "%u %u %u %d ", w.first, w.count, w.page, w.pid);
	for (i = 0; i < w.len; i++) {
		const u8 c = w.cmdline[i];

		if (c > ' ' && c != '\\' && c != 0x7f)
			seq_putc(m, c);
		else
			seq_printf(m, c ? "\\%03o" : " ", c);
	}
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations writers_ops = {
	.start = writers_start,
	.next = writers_next,
	.stop = writers_stop,
	.show = writers_show,
};

/* ------------------------- /proc/page_flash/index, index2 ... indexN and view */

/* The most bytes of a read of an index: a sweep reads one of a long
 * recording in a few reads. */
#define INDEX_READ (16 * PAGE_SIZE)

/* The most bytes of the view: its record and every range. */
#define VIEW_BYTES \
	(sizeof(struct cut_view) + CUT_VIEW_RANGES * sizeof(struct cut_range))

/* A level's index (cut_index.h) up to INDEX_READ bytes at a time, or the
 * view whole in one read that has room for it; each under the lock. */
static ssize_t records_read(struct file *file, char __user *to, size_t count,
			    loff_t *at)
{
	const u32 *which = file_level(file);
	const size_t size = which ? INDEX_READ : VIEW_BYTES;
	u8 *buf = kvmalloc(size, GFP_KERNEL);
	ssize_t len;

	if (!buf)
		return -ENOMEM;
	count = min(count, size);
	cut_lock();
	len = which ? cut_index_read(*which, *at, count, buf) :
		      cut_view_read(*at, count, buf);
	cut_unlock();
	if (len > 0 && copy_to_user(to, buf, len))
		len = -EFAULT;
	if (len > 0)
		*at += len;
	kvfree(buf);
	return len;
}

static ssize_t index_write(struct file *file, const char __user *from,
			   size_t count, loff_t *at)
{
	const size_t len = min_t(size_t, count, PAGE_SIZE);
	u8 *buf;
	int err;

	if (*file_level(file) != LEVEL1)
		return -EPERM;
	buf = memdup_user(from, len);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	cut_lock();
	err = cut_index_write(*at, buf, len);
	cut_unlock();
	kfree(buf);
	if (err)
		return err;
	*at += len;
	return len;
}

static const struct proc_ops index_ops = {
	.proc_read = records_read,
	.proc_write = index_write,
	.proc_lseek = default_llseek,
};

static const struct proc_ops view_ops = {
	.proc_read = records_read,
	.proc_lseek = default_llseek,
};

static struct proc_dir_entry *proc_dir;

/* The files of each level: writers and index, then writersN and indexN. */
static bool level_files(u32 which)
{
	char writers[16] = "writers", index[16] = "index";

	if (which != LEVEL1) {
		snprintf(writers, sizeof(writers), "writers%u", which + 1);
		snprintf(index, sizeof(index), "index%u", which + 1);
	}
	return proc_create_seq_data(writers, 0444, proc_dir, &writers_ops,
				    &levels[which]) &&
	       proc_create_data(index, which == LEVEL1 ? 0600 : 0400, proc_dir,
				&index_ops, &levels[which]);
}

int cut_params_init(void)
{
	u32 i;
	bool made;

	proc_dir = proc_mkdir("page_flash", NULL);
	made = proc_dir && proc_create("view", 0400, proc_dir, &view_ops);
	for (i = 0; made && i < LEVELS; i++)
		made = level_files(i);
	if (!made) {
		proc_remove(proc_dir);
		pr_err("cannot make /proc/page_flash\n");
		return -ENOMEM;
	}
	return 0;
}

void cut_params_exit(void)
{
	proc_remove(proc_dir);
	proc_dir = NULL;
}
