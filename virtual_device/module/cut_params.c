// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The power cut parameters: each one's text read and written, and the
 * calls of the cut states (cut_states.c) that they make, with its lock
 * held.  What the parameters do is in doc/page-device.md ("Power cut
 * states").
 *
 * record and record2 are one parameter for each level of the log, and so
 * are recorded and recorded2: their callbacks are shared, and the level is
 * the parameter's argument.  So are the files /proc/page_flash/writers and
 * writers2, who wrote each level's entries: a parameter's text ends at a
 * page, and their lines do not.
 */

#include "page_flash.h"

#include <linux/ctype.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#define PREFIX_STEP 64 /* the boundaries of the prefix model's states */
#define MAX_NAME 64 /* the room for the cut parameter's text and its end */

/* The models in a state's name; the models parameter calls HALF "half". */
static const char *const model_names[MODELS] = {
	"", "torn", "prefix", "erased", "unreadable",
};

/* The arguments of the parameters of a level (not const: a parameter's
 * argument is a plain pointer). */
static enum cut_level levels[LEVELS] = { LEVEL1, LEVEL2 };

static enum cut_level level_of(const struct kernel_param *kp)
{
	return *(const enum cut_level *)kp->arg;
}

/* -------------------------------------------------- record, record2 */

/* 1 (or another true word), erase-blocks, or 0 (or another false one). */
static int record_mode_of(const char *value, enum record_mode *how)
{
	bool on;
	int err;

	if (sysfs_streq(value, "erase-blocks")) {
		*how = RECORD_ERASE_BLOCKS;
		return 0;
	}
	err = kstrtobool(value, &on);
	*how = on ? RECORD_PAGES : RECORD_OFF;
	return err;
}

static int record_set(const char *value, const struct kernel_param *kp)
{
	enum record_mode how;
	int err;

	if (level_of(kp) == LEVEL2 && sysfs_streq(value, "again")) {
		cut_lock();
		err = cut_record_again();
		cut_unlock();
		return err;
	}
	err = record_mode_of(value, &how);
	if (err)
		return err;
	cut_lock();
	err = cut_record(level_of(kp), how);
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
module_param_cb(record2, &record_ops, &levels[LEVEL2], 0644);
MODULE_PARM_DESC(
	record2,
	"1 or erase-blocks: log the writes in the cut state shown; 0: stop; again: the last one's writes, where they are the same");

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

/* A level's entries; an empty line for a level 2 not logged. */
static int recorded_get(char *buffer, const struct kernel_param *kp)
{
	const enum cut_level which = level_of(kp);
	int len;

	cut_lock();
	if (which == LEVEL1 || cut_view_state(LEVEL2))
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
module_param_cb(recorded2, &recorded_ops, &levels[LEVEL2], 0444);
MODULE_PARM_DESC(recorded2, "the entries logged in the cut state");

/* A digest of level 2's writes, 16 hexadecimal digits; an empty line for a
 * level 2 not logged. */
static int recorded2_digest_get(char *buffer, const struct kernel_param *kp)
{
	u64 digest;
	int len;

	cut_lock();
	if (cut_level2_digest(&digest))
		len = scnprintf(buffer, PAGE_SIZE, "%016llx\n", digest);
	else
		len = scnprintf(buffer, PAGE_SIZE, "\n");
	cut_unlock();
	return len;
}

static const struct kernel_param_ops recorded2_digest_ops = {
	.get = recorded2_digest_get,
};
module_param_cb(recorded2_digest, &recorded2_digest_ops, NULL, 0444);
MODULE_PARM_DESC(recorded2_digest,
		 "a digest of the writes that level 2 logged, in order");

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

static int print_state(char *buffer, int len, const struct cut_state *s)
{
	len += scnprintf(buffer + len, PAGE_SIZE - len, "%u", s->k);
	if (s->model == PREFIX)
		len += scnprintf(buffer + len, PAGE_SIZE - len, "-prefix%u",
				 s->bytes);
	else if (s->model != WHOLE)
		len += scnprintf(buffer + len, PAGE_SIZE - len, "-%s",
				 model_names[s->model]);
	return len;
}

static bool same_state(const struct cut_state *a, const struct cut_state *b)
{
	return a->k == b->k && a->model == b->model && a->bytes == b->bytes;
}

/* Whether level 2 is logged in the state s of level 1, the one shown. */
static bool level2_in(const struct cut_state *s)
{
	return cut_view_state(LEVEL2) && same_state(s, cut_view_state(LEVEL1));
}

/* S or S/J, each a state's name; keep; or nothing for the disk itself. */
static int cut_set(const char *value, const struct kernel_param *kp)
{
	size_t len = strcspn(value, "\n");
	char text[MAX_NAME];
	char *second;
	struct cut_state s1 = { 0 }, s2 = { 0 };
	int err;

	if (len >= sizeof(text))
		return -EINVAL;
	memcpy(text, value, len);
	text[len] = '\0';
	second = strchr(text, '/');
	if (second)
		*second++ = '\0';
	cut_lock();
	if (len == 0) {
		cut_show_disk();
		err = 0;
	} else if (!strcmp(text, "keep") && !second) {
		err = cut_keep();
	} else if (cut_overflowed()) {
		err = -EFBIG;
	} else {
		err = parse_state(text, &s1) ?:
			      (second ? parse_state(second, &s2) : 0);
		if (!err && !second) {
			err = cut_show(LEVEL1, &s1);
		} else if (!err && !level2_in(&s1)) {
			pr_err("cut: '%.*s': the writes of no cut state %.*s were recorded (record2)\n",
			       (int)len, value, (int)(second - text - 1),
			       value);
			err = -ENOENT;
		} else if (!err) {
			err = cut_show(LEVEL2, &s2);
		}
		if (err == -EINVAL && second)
			pr_err("cut: '%.*s' is no cut point of the %u pages logged and the %u logged in its cut state\n",
			       (int)len, value, cut_entries(LEVEL1),
			       cut_entries(LEVEL2));
		else if (err == -EINVAL)
			pr_err("cut: '%.*s' is no cut point of the %u pages logged\n",
			       (int)len, value, cut_entries(LEVEL1));
		if (err == -ENOENT)
			err = -EINVAL;
	}
	cut_unlock();
	return err;
}

static int cut_get(char *buffer, const struct kernel_param *kp)
{
	const struct cut_state *s;
	int len = 0;

	cut_lock();
	s = cut_view_state(LEVEL1);
	if (s) {
		len = print_state(buffer, 0, s);
		s = cut_view_state(LEVEL2);
		if (s) {
			len += scnprintf(buffer + len, PAGE_SIZE - len, "/");
			len = print_state(buffer, len, s);
		}
	}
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
	"K, K-MODEL or S/J: the flash after a power cut (doc/page-device.md)");

/* ---------------------------------------------------------- models */

/* half, prefix, erased, unreadable: the models reads_until covers. */
static int models_set(const char *value, const struct kernel_param *kp)
{
	char *text = kstrdup(value, GFP_KERNEL), *rest = text, *word;
	unsigned int set = 0;
	enum flash_model m;
	int err = 0;

	if (!text)
		return -ENOMEM;
	while (!err && (word = strsep(&rest, " ,\t\n")) != NULL) {
		if (!*word)
			continue;
		for (m = HALF; m < MODELS; m++)
			if (!strcmp(word, m == HALF ? "half" : model_names[m]))
				break;
		if (m == MODELS) {
			pr_err("models: '%s' is none of half, prefix, erased, unreadable\n",
			       word);
			err = -EINVAL;
		}
		set |= BIT(m);
	}
	kfree(text);
	if (err)
		return err;
	cut_lock();
	cut_set_models(set);
	cut_unlock();
	return 0;
}

static int models_get(char *buffer, const struct kernel_param *kp)
{
	const unsigned int models = cut_models();
	enum flash_model m;
	int len = 0;

	for (m = HALF; m < MODELS; m++)
		if (models & BIT(m))
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%s%s",
					 len ? "," : "",
					 m == HALF ? "half" : model_names[m]);
	len += scnprintf(buffer + len, PAGE_SIZE - len, "\n");
	return len;
}

static const struct kernel_param_ops models_ops = {
	.set = models_set,
	.get = models_get,
};
module_param_cb(models, &models_ops, NULL, 0644);
MODULE_PARM_DESC(models, "the flash models whose states reads_until covers");

/* -------------------------------- state_digest, reads, reads_until */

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

/* reads_until, same_until and family_until: the call that gives L, which
 * kp's arg points to; an empty line when it gives none. */
typedef bool(until_call)(u32 *until);
static until_call *const reads_until_call = cut_reads_until;
static until_call *const same_until_call = cut_same_until;
static until_call *const family_until_call = cut_family_until;

static int until_get(char *buffer, const struct kernel_param *kp)
{
	until_call *const *call = kp->arg;
	u32 until;
	int len;

	cut_lock();
	if ((*call)(&until))
		len = scnprintf(buffer, PAGE_SIZE, "%u\n", until);
	else
		len = scnprintf(buffer, PAGE_SIZE, "\n");
	cut_unlock();
	return len;
}

static const struct kernel_param_ops until_ops = {
	.get = until_get,
};

/* The first entry from the view on that changes a page read in the cut
 * state, counted in the view's level; an empty line without a cut state. */
module_param_cb(reads_until, &until_ops, (void *)&reads_until_call, 0444);
MODULE_PARM_DESC(
	reads_until,
	"the last cut state up to which the pages read keep their content");

/* The first entry from the view on that changes a page, counted in the
 * view's level; an empty line without a cut state. */
module_param_cb(same_until, &until_ops, (void *)&same_until_call, 0444);
MODULE_PARM_DESC(same_until,
		 "the last cut state up to which every page keeps its content");

/* ----------------------------------------------- family, family_until */

/* The family's pages as reads shows the pages read, an empty line without
 * a family. */
static int family_get(char *buffer, const struct kernel_param *kp)
{
	const struct page_range *ranges;
	unsigned int count;
	u64 gap = 0;
	int len;

	cut_lock();
	if (!cut_family(&ranges, &count))
		len = scnprintf(buffer, PAGE_SIZE, "\n");
	else
		while ((len = print_reads(buffer, ranges, count, gap)) < 0)
			gap = gap ? 2 * gap : 1;
	cut_unlock();
	return len;
}

/* "view": the family depends on every page of level 1's log that the
 * state of level 2 shows otherwise than as level 2 wrote it. */
static int family_set(const char *val, const struct kernel_param *kp)
{
	bool done;

	if (!sysfs_streq(val, "view"))
		return -EINVAL;
	cut_lock();
	done = cut_family_view();
	cut_unlock();
	if (!done) {
		pr_err("family: 'view' needs a cut state of level 2, and none is set\n");
		return -EINVAL;
	}
	return 0;
}

static const struct kernel_param_ops family_ops = {
	.set = family_set,
	.get = family_get,
};
module_param_cb(family, &family_ops, NULL, 0644);
MODULE_PARM_DESC(family,
		 "the pages of level 1 that level 2's states depend on");

/* The first entry of level 1 from the state shown on that changes a page of
 * the family; an empty line without a state of level 1 or a family. */
module_param_cb(family_until, &until_ops, (void *)&family_until_call, 0444);
MODULE_PARM_DESC(
	family_until,
	"the last state of level 1 up to which the family's pages keep their content");

/* After record2 "again": the state of level 2 before which its family
 * takes the last family's states, or an empty line. */
static int family_part_get(char *buffer, const struct kernel_param *kp)
{
	struct cut_state s;
	int len = 0;

	cut_lock();
	if (cut_family_part(&s))
		len = print_state(buffer, 0, &s);
	cut_unlock();
	return len + scnprintf(buffer + len, PAGE_SIZE - len, "\n");
}

static const struct kernel_param_ops family_part_ops = {
	.get = family_part_get,
};
module_param_cb(family_part, &family_part_ops, NULL, 0444);
MODULE_PARM_DESC(
	family_part,
	"the state of level 2 before which the last family's states are taken");

/* ----------------------------------- /proc/page_flash/writers, writers2 */

/* A level's runs of one writer, a line each: FIRST COUNT PAGE PID CMDLINE.
 * A read takes them in pieces, each under the lock from start to stop. */
static enum cut_level writers_level(struct seq_file *m)
{
	return *(const enum cut_level *)pde_data(file_inode(m->file));
}

static void *writers_start(struct seq_file *m, loff_t *pos)
{
	cut_lock();
	return *pos < cut_writer_runs(writers_level(m)) ? pos : NULL;
}

static void *writers_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return *pos < cut_writer_runs(writers_level(m)) ? pos : NULL;
}

static void writers_stop(struct seq_file *m, void *v)
{
	cut_unlock();
}

static int writers_show(struct seq_file *m, void *v)
{
	struct writer_info info;

	cut_writer_run(writers_level(m), *(loff_t *)v, &info);
	seq_printf(m, "%u %u %u %d ", info.first, info.count, info.page,
		   info.pid);
	seq_write(m, info.cmdline, info.len);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations writers_ops = {
	.start = writers_start,
	.next = writers_next,
	.stop = writers_stop,
	.show = writers_show,
};

/* ------------------------------------------ /proc/page_flash/index */

/* Level 1's index, read out after a recording and written back in another
 * boot over copies of the disk and the log device; a page at a time, each
 * under the lock. */
static ssize_t index_read(struct file *file, char __user *to, size_t count,
			  loff_t *at)
{
	u8 *buf = (u8 *)__get_free_page(GFP_KERNEL);
	ssize_t len;

	if (!buf)
		return -ENOMEM;
	cut_lock();
	len = cut_index_read(*at, min_t(size_t, count, PAGE_SIZE), buf);
	cut_unlock();
	if (len > 0 && copy_to_user(to, buf, len))
		len = -EFAULT;
	if (len > 0)
		*at += len;
	free_page((unsigned long)buf);
	return len;
}

static ssize_t index_write(struct file *file, const char __user *from,
			   size_t count, loff_t *at)
{
	const size_t len = min_t(size_t, count, PAGE_SIZE);
	u8 *buf = (u8 *)__get_free_page(GFP_KERNEL);
	int err = 0;

	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, from, len))
		err = -EFAULT;
	if (!err) {
		cut_lock();
		err = cut_index_write(*at, buf, len);
		cut_unlock();
	}
	free_page((unsigned long)buf);
	if (err)
		return err;
	*at += len;
	return len;
}

static const struct proc_ops index_ops = {
	.proc_read = index_read,
	.proc_write = index_write,
	.proc_lseek = default_llseek,
};

static struct proc_dir_entry *proc_dir;

int cut_params_init(void)
{
	proc_dir = proc_mkdir("page_flash", NULL);
	if (!proc_dir ||
	    !proc_create_seq_data("writers", 0444, proc_dir, &writers_ops,
				  &levels[LEVEL1]) ||
	    !proc_create_seq_data("writers2", 0444, proc_dir, &writers_ops,
				  &levels[LEVEL2]) ||
	    !proc_create("index", 0600, proc_dir, &index_ops)) {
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
