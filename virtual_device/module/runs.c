// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The runs' cgroup: while the runs_cgroup parameter names a cgroup of the
 * cgroup2 hierarchy, the flash refuses writes from processes outside it,
 * and counts them in the refused parameter, so that a process that left
 * its run's cgroup cannot write into a later state (doc/page-device.md,
 * "The runs' cgroup").
 */

#include "page_flash.h"

#include <linux/cgroup.h>
#include <linux/err.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

static DEFINE_MUTEX(runs_lock); /* the three below */
static struct cgroup *runs; /* the runs' cgroup, a reference held; or NULL */
static char *runs_path; /* its path as it was given, kmalloc'd */
static unsigned long refused; /* the writes refused since it was set */

/* Whether the current process may write the flash: it is in the runs'
 * cgroup or below it, or there is none.  A refusal is counted and logged. */
bool writer_in_runs(void)
{
	bool inside = true;

	mutex_lock(&runs_lock);
	if (runs) {
		rcu_read_lock();
		inside = cgroup_is_descendant(task_dfl_cgroup(current), runs);
		rcu_read_unlock();
		if (!inside) {
			refused++;
			pr_warn_ratelimited(
				"refused a write of pid %d (%s), which is outside the runs' cgroup %s\n",
				task_tgid_nr(current), current->comm,
				runs_path);
		}
	}
	mutex_unlock(&runs_lock);
	return inside;
}

/* A path in the cgroup2 hierarchy (/run), which counts refusals anew; or
 * nothing, which lets every process write again, and keeps the count. */
static int runs_cgroup_set(const char *value, const struct kernel_param *kp)
{
	const size_t len = strcspn(value, "\n");
	struct cgroup *found = NULL, *old;
	char *path = NULL;

	if (len) {
		path = kstrndup(value, len, GFP_KERNEL);
		if (!path)
			return -ENOMEM;
		found = cgroup_get_from_path(path);
		if (IS_ERR(found)) {
			pr_err("runs_cgroup: '%s' is no cgroup of the cgroup2 hierarchy (%ld)\n",
			       path, PTR_ERR(found));
			kfree(path);
			return PTR_ERR(found);
		}
	}
	mutex_lock(&runs_lock);
	old = runs;
	runs = found;
	kfree(runs_path);
	runs_path = path;
	if (found)
		refused = 0;
	mutex_unlock(&runs_lock);
	if (old)
		cgroup_put(old);
	return 0;
}

static int runs_cgroup_get(char *buffer, const struct kernel_param *kp)
{
	int len;

	mutex_lock(&runs_lock);
	len = scnprintf(buffer, PAGE_SIZE, "%s\n", runs_path ?: "");
	mutex_unlock(&runs_lock);
	return len;
}

static const struct kernel_param_ops runs_cgroup_ops = {
	.set = runs_cgroup_set,
	.get = runs_cgroup_get,
};
module_param_cb(runs_cgroup, &runs_cgroup_ops, NULL, 0644);
MODULE_PARM_DESC(
	runs_cgroup,
	"a cgroup2 path: only its processes and those below it write the flash; empty: all");

static int refused_get(char *buffer, const struct kernel_param *kp)
{
	unsigned long count;

	mutex_lock(&runs_lock);
	count = refused;
	mutex_unlock(&runs_lock);
	return scnprintf(buffer, PAGE_SIZE, "%lu\n", count);
}

static const struct kernel_param_ops refused_ops = {
	.get = refused_get,
};
module_param_cb(refused, &refused_ops, NULL, 0444);
MODULE_PARM_DESC(
	refused,
	"the writes refused, from outside the runs' cgroup, since it was set");

/* At unloading: the reference to the runs' cgroup dropped. */
void runs_exit(void)
{
	mutex_lock(&runs_lock);
	if (runs)
		cgroup_put(runs);
	runs = NULL;
	kfree(runs_path);
	runs_path = NULL;
	mutex_unlock(&runs_lock);
}
