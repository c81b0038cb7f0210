// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * The faults of the page devices: the faults parameter, the list of faults
 * it sets, and the count of each kind of call that they act on.  The
 * grammar and the counting are in doc/page-device.md.
 */

#include "page_flash.h"

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>

#define MAX_FAULTS 32

static const char *const fault_names[FAULT_KINDS] = {
	"read", "write", "seek", "open-ro", "open-wo", "open-rw",
};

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
long next_call(enum fault_kind kind, bool *found)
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
	while (!err && (word = strsep(&rest, " ,\t\n")) != NULL) {
		char shown[48]; /* the word as given, for the messages */
		int i;

		if (!*word)
			continue;
		strscpy(shown, word, sizeof(shown));
		if (n == MAX_FAULTS) {
			pr_err("faults: more than %d faults\n", MAX_FAULTS);
			err = -EINVAL;
		} else if (parse_fault(word, &parsed[n])) {
			pr_err("faults: bad fault '%s'\n", shown);
			err = -EINVAL;
		}
		/* A call has one fault: a second one for it is refused. */
		for (i = 0; !err && i < n; i++) {
			if (parsed[i].kind == parsed[n].kind &&
			    parsed[i].call == parsed[n].call) {
				pr_err("faults: fault '%s' repeats a call that already has a fault\n",
				       shown);
				err = -EINVAL;
			}
		}
		n++;
	}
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

		len += scnprintf(buffer + len, PAGE_SIZE - len,
				 "%s%s:%lu=", i ? " " : "",
				 fault_names[f->kind], f->call);
		if (f->value == FAULT_FAIL)
			len += scnprintf(buffer + len, PAGE_SIZE - len, "fail");
		else
			len += scnprintf(buffer + len, PAGE_SIZE - len, "%ld",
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
