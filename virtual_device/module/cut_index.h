/* SPDX-License-Identifier: MIT OR GPL-2.0 */
/*
 * The power cut log as the driver (cut_states.c) shows it to userspace: the
 * one contract with the sweep that plans from it in the guest, and the
 * host, which carries a recording's index between boots and reads the
 * numbers below from this file (virtual_device/host/index_format.py).
 * Every field is little-endian.
 *
 * An index is records of CUT_INDEX_RECORD bytes: a header, then the
 * level's entries in order, then a line for each page that they write.
 * /proc/page_flash/index is level 1's, after the recording (and written
 * back in another boot over copies of the disk and the log device); index2
 * level 2's, index3 level 3's and so on, each in the cut state of the level
 * below that it was recorded in (or taken again in), from the entry of the
 * state's torn page (or the one in its place) on.
 *
 * /proc/page_flash/view is the state shown: a cut_view record, then its
 * reads, a cut_range each.
 *
 * A page's hash is two jhash2 of its 128 words, seeded 2P+1 (the high
 * half) and 2P, P its number; an unreadable page's is two jhash_2words of
 * P alone, seeded with CUT_UNREADABLE_SEEDS.  A state's digest is the sum,
 * modulo 2^64, over the pages logged, of the hash of the page shown less
 * that of its original content.
 */
#ifndef CUT_INDEX_H
#define CUT_INDEX_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
typedef uint32_t __le32;
typedef uint64_t __le64;
#endif

#define CUT_INDEX_MAGIC 0x3178656469666770ULL /* "pgfidex1" */
#define CUT_INDEX_VERSION 2
#define CUT_INDEX_RECORD 16
/* The most levels of cuts: record, index and writers for level 1, and
 * record2 ... recordN, index2 ... indexN, writers2 ... writersN above. */
#define CUT_LEVELS 8
/* Where a recording's index lies on the disk that carries it between
 * boots, after a sector that says it is there. */
#define CUT_INDEX_DISK_AT 65536

/* An entry's kind, in the top bits of its page.  A program's prev is the
 * version before the erase of its block; an erase's page is its block's
 * first, its prev the entry that programs that page next, and its hash the
 * change of the digest. */
#define CUT_KIND_SHIFT 29
#define CUT_PAGE_MASK ((1U << CUT_KIND_SHIFT) - 1)
#define CUT_WRITTEN 0 /* a page and its new content */
#define CUT_PROGRAMMED 1 /* the same, after an erase of its block */
#define CUT_ERASE 2 /* an erase block */
#define CUT_UNREADABLE_PAGE 3 /* a page whose reads fail */

/* The versions of a page that are no entry. */
#define CUT_ORIGINAL 0xffffffffU /* before the log's first write */
#define CUT_UNLOGGED 0xfffffffeU /* a page that the log has not written */
#define CUT_ERASED 0xfffffffdU /* a page that an erase entry left erased */

/* The seeds of an unreadable page's mark, of a level's digest of an
 * erase (its page and place), and the prime that digests chain hashes. */
#define CUT_UNREADABLE_SEEDS 0x756e7264, 0x61626c65, 0x70616765, 0x6d61726b
#define CUT_ERASE_SEED 0x65726173
#define CUT_FNV_PRIME 0x100000001b3ULL

struct cut_index_header {
	__le64 magic; /* CUT_INDEX_MAGIC */
	__le32 version; /* CUT_INDEX_VERSION */
	__le32 level; /* 1 to CUT_LEVELS */
	__le32 flash_pages; /* the pages of the flash */
	__le32 erase_pages; /* the pages of an erase block */
	__le32 first; /* the number of the first entry that follows */
	__le32 entries; /* the entries that follow */
	__le32 lines; /* the page lines after them */
	__le32 base; /* above level 1: the number of its first recorded entry */
	__le64 digest; /* level 1: the digest of the recorded state */
};

struct cut_entry {
	__le64 hash; /* of the page's number and its content after it */
	__le32 page; /* the page written, and the kind above */
	__le32 prev; /* the entry that wrote the page last before, or
		      * CUT_ORIGINAL (an erase: the entry after it) */
};

struct cut_page_line {
	__le64 original_hash; /* of its content before the log's first write */
	__le32 shown; /* the version that the level's last state shows */
	__le32 page;
};

struct cut_view {
	__le64 digest; /* of the flash shown */
	__le32 torn_first; /* the torn pages over the view: the first, */
	__le32 torn_count; /* how many (0: none), */
	__le64 torn_hash; /* the one torn page's hash, */
	__le32 torn_unreadable; /* 1: they read as unreadable pages */
	__le32 ranges; /* the reads since the state was set: cut_ranges */
};

struct cut_range {
	__le32 first, last; /* pages first to last */
};

/* The most ranges of a view: past them, the driver joins the nearest, so
 * that the pages noted may be more than those read, never fewer.  A read
 * of the view from byte 0 that has room for them gets it whole. */
#define CUT_VIEW_RANGES 1024

#define CUT_HEADER_RECORDS 3 /* the records of a cut_index_header */

#ifdef __cplusplus
#define CUT_ASSERT static_assert
#else
#define CUT_ASSERT _Static_assert
#endif
CUT_ASSERT(sizeof(struct cut_index_header) ==
		   CUT_HEADER_RECORDS * CUT_INDEX_RECORD,
	   "the header is whole records");
CUT_ASSERT(sizeof(struct cut_entry) == CUT_INDEX_RECORD,
	   "an entry is a record");
CUT_ASSERT(sizeof(struct cut_page_line) == CUT_INDEX_RECORD,
	   "a page's line is a record");
CUT_ASSERT(sizeof(struct cut_view) == 32, "the view's record");
CUT_ASSERT(sizeof(struct cut_range) == 8, "a range");

#endif
