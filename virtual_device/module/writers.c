// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * Who wrote the entries of the power cut log: the pid and the command line
 * of each recorded write's process, read from its memory as the kernel's
 * get_cmdline does (which modules cannot call).
 *
 * Consecutive entries on consecutive pages of the same writer are one run
 * of 16 bytes, kept in chunks of a page allocated as they are first
 * written; each distinct writer is kept once.  A level's runs and writers
 * follow those of the level before it, so that dropping a level drops them
 * from its first ones on.  The cut states call this under their lock.
 */

#include "page_flash.h"

#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/sched/mm.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/xarray.h>

/* A run's writer number with this bit is a run of its own: an erase entry,
 * which no other entry joins. */
#define RUN_ALONE BIT(31)
/* The distinct writers that a write's writer is looked for among, the
 * newest first; past them it is kept again. */
#define WRITERS_LOOKED_AT 16

struct writer_run {
	u32 first; /* the run's first entry, in the log */
	u32 count; /* the entries of the run */
	u32 page; /* the first entry's page; entry first + i is at page + i */
	u32 writer; /* the writer's number, and RUN_ALONE */
};

struct writer {
	pid_t pid;
	u16 len;
	char cmdline[]; /* len bytes, as writer_id's */
};

#define RUNS_PER_CHUNK (PAGE_SIZE / sizeof(struct writer_run))

static struct writer_run **run_chunks; /* run_chunk_count chunks of runs */
static u32 run_chunk_count;
static u32 runs; /* the runs noted */
static DEFINE_XARRAY(writers); /* number -> its struct writer */
static u32 writer_count;
/* Writers from writer_count up to this one were set aside with the runs
 * after runs (writers_set_aside), for writers_take_back. */
static u32 writer_high;

/* The writing process's pid and command line, cut at WRITER_BYTES, without
 * the cut states' lock: the read takes the writer's memory map's lock. */
void writer_of_current(struct writer_id *who)
{
	struct mm_struct *mm = get_task_mm(current);
	unsigned long arg_start, arg_end, env_start, env_end;
	const int room = sizeof(who->cmdline);
	char *raw = who->cmdline;
	int res = 0, len;

	who->pid = task_tgid_nr(current);
	if (mm && mm->arg_end) {
		spin_lock(&mm->arg_lock);
		arg_start = mm->arg_start;
		arg_end = mm->arg_end;
		env_start = mm->env_start;
		env_end = mm->env_end;
		spin_unlock(&mm->arg_lock);
		len = min_t(unsigned long, arg_end - arg_start, room);
		res = access_process_vm(current, arg_start, raw, len,
					FOLL_FORCE);
		/* Arguments whose last NUL was written over run on into the
		 * environment (setproctitle), up to a NUL there. */
		if (res > 0 && raw[res - 1] && len < room) {
			len = strnlen(raw, res);
			if (len < res) {
				res = len;
			} else {
				len = min_t(unsigned long, env_end - env_start,
					    room - res);
				res += max(access_process_vm(current, env_start,
							     raw + res, len,
							     FOLL_FORCE),
					   0);
				res = strnlen(raw, res);
			}
		}
	}
	if (mm)
		mmput(mm);
	len = min(max(res, 0), WRITER_BYTES);
	while (len && !raw[len - 1])
		len--;
	who->len = len;
}

static struct writer_run *run_at(u32 i)
{
	return &run_chunks[i / RUNS_PER_CHUNK][i % RUNS_PER_CHUNK];
}

static bool same_writer(const struct writer *w, const struct writer_id *who)
{
	return w->pid == who->pid && w->len == who->len &&
	       !memcmp(w->cmdline, who->cmdline, who->len);
}

/* The number of a writer, among the newest kept, or kept anew. */
int writer_number(const struct writer_id *who, u32 *number)
{
	struct writer *w;
	u32 i;
	int err;

	for (i = writer_count; i > 0 && writer_count - i < WRITERS_LOOKED_AT;
	     i--) {
		if (same_writer(xa_load(&writers, i - 1), who)) {
			*number = i - 1;
			return 0;
		}
	}
	/* A writer noted anew ends what was set aside. */
	for (i = writer_count; i < writer_high; i++)
		kfree(xa_erase(&writers, i));
	writer_high = writer_count;
	w = kmalloc(struct_size(w, cmdline, who->len), GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	w->pid = who->pid;
	w->len = who->len;
	memcpy(w->cmdline, who->cmdline, who->len);
	err = xa_err(xa_store(&writers, writer_count, w, GFP_KERNEL));
	if (err) {
		kfree(w);
		return err;
	}
	*number = writer_count++;
	writer_high = writer_count;
	return 0;
}

/* Room for count more runs, which writers_note then cannot fail to note. */
int writers_room(u32 count)
{
	u32 c;

	if (runs + count > run_chunk_count * RUNS_PER_CHUNK)
		return -EFBIG;
	for (c = runs / RUNS_PER_CHUNK;
	     count && c <= (runs + count - 1) / RUNS_PER_CHUNK; c++) {
		if (run_chunks[c])
			continue;
		run_chunks[c] = kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!run_chunks[c])
			return -ENOMEM;
	}
	return 0;
}

/* Notes the count entries from n on, on the pages from page on, of the
 * writer number: joined to the level's last run when they follow it, of the
 * same writer, unless either is alone.  There is room (writers_room). */
void writers_note(u32 first_run, u32 n, u32 count, u32 page, u32 number,
		  bool alone)
{
	struct writer_run *last = runs > first_run ? run_at(runs - 1) : NULL;

	if (!alone && last && last->writer == number &&
	    last->first + last->count == n &&
	    last->page + last->count == page) {
		last->count += count;
		return;
	}
	*run_at(runs++) = (struct writer_run){
		.first = n,
		.count = count,
		.page = page,
		.writer = number | (alone ? RUN_ALONE : 0),
	};
}

u32 writers_runs(void)
{
	return runs;
}

u32 writers_kept(void)
{
	return writer_count;
}

/* Run i, and its writer. */
void writers_run(u32 i, struct writer_info *info)
{
	const struct writer_run *run = run_at(i);
	const struct writer *w = xa_load(&writers, run->writer & ~RUN_ALONE);

	info->first = run->first;
	info->count = run->count;
	info->page = run->page;
	info->pid = w->pid;
	info->cmdline = w->cmdline;
	info->len = w->len;
}

/* Drops the runs from run_count on and the writers from kept on; all of
 * them frees the runs' chunks too. */
void writers_drop(u32 run_count, u32 kept)
{
	u32 i;

	for (i = kept; i < writer_high; i++)
		kfree(xa_erase(&writers, i));
	writer_count = min(writer_count, kept);
	writer_high = writer_count;
	runs = min(runs, run_count);
	for (i = 0; !runs && run_chunks && i < run_chunk_count; i++) {
		kfree(run_chunks[i]);
		run_chunks[i] = NULL;
	}
}

/* The runs from run_count on and the writers from kept on left out, for
 * writers_take_back until a run or writer is noted. */
void writers_set_aside(u32 run_count, u32 kept)
{
	writer_count = min(writer_count, kept);
	runs = min(runs, run_count);
}

/* The runs and writers set aside, up to run_count and kept; false when
 * they are no longer there. */
bool writers_take_back(u32 run_count, u32 kept)
{
	if (kept > writer_high || run_count > run_chunk_count * RUNS_PER_CHUNK)
		return false;
	writer_count = kept;
	runs = run_count;
	return true;
}

/* Room for the runs of a log of entries entries: at most one an entry. */
int writers_init(u32 entries)
{
	run_chunk_count = DIV_ROUND_UP(entries, RUNS_PER_CHUNK);
	run_chunks = kvcalloc(run_chunk_count, sizeof(*run_chunks), GFP_KERNEL);
	if (!run_chunks) {
		run_chunk_count = 0;
		return -ENOMEM;
	}
	return 0;
}

void writers_exit(void)
{
	writers_drop(0, 0);
	xa_destroy(&writers);
	kvfree(run_chunks);
	run_chunks = NULL;
	run_chunk_count = 0;
}
