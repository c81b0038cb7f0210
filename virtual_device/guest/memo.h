// The sweep's memos: what a run, or a walk of a family, gave, by a digest
// of the contents it depended on, and the names of the states they were
// of.  Both grow in memory mapped for them (no allocator of the C++
// library on the device), and neither does any other I/O.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace memo
{

// A key of two 64-bit digests; (a, 0) where one is enough.
struct Key {
	uint64_t a, b;
};

struct Slot {
	Key key;
	uint32_t value;
	uint32_t used; // 1 for a slot that holds a key
};

// An open-addressed table of keys and 32-bit values, at most half full.
struct Table {
	Slot *slots; // capacity slots, mapped
	size_t capacity; // a power of 2, or 0 before the first key
	size_t count; // the keys held
};

inline size_t slot_of(const Table &table, Key key)
{
	uint64_t h = (key.a ^ (key.b * 0x9e3779b97f4a7c15ULL)) *
		     0xff51afd7ed558ccdULL;
	return size_t(h >> 17) & (table.capacity - 1);
}

inline Slot *find_slot(const Table &table, Key key)
{
	size_t i = slot_of(table, key);
	while (table.slots[i].used != 0 &&
	       (table.slots[i].key.a != key.a || table.slots[i].key.b != key.b))
		i = (i + 1) & (table.capacity - 1);
	return &table.slots[i];
}

// The value of key, or nullptr.
inline const uint32_t *find(const Table &table, Key key)
{
	if (table.capacity == 0)
		return nullptr;
	const Slot *slot = find_slot(table, key);
	return slot->used != 0 ? &slot->value : nullptr;
}

// Room for one more key; false when no memory is left.
inline bool room(Table &table)
{
	if (2 * (table.count + 1) <= table.capacity)
		return true;
	size_t capacity = table.capacity != 0 ? 2 * table.capacity : 4096;
	void *mapped = mmap(nullptr, capacity * sizeof(Slot),
			    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			    -1, 0);
	if (mapped == MAP_FAILED)
		return false;
	Table grown = { static_cast<Slot *>(mapped), capacity, table.count };
	for (size_t i = 0; i < table.capacity; ++i)
		if (table.slots[i].used != 0)
			*find_slot(grown, table.slots[i].key) = table.slots[i];
	if (table.capacity != 0)
		munmap(table.slots, table.capacity * sizeof(Slot));
	table = grown;
	return true;
}

// Key's value set to value, or kept when it has one (keep_first); false
// when no memory is left.
inline bool put(Table &table, Key key, uint32_t value, bool keep_first)
{
	if (!room(table))
		return false;
	Slot *slot = find_slot(table, key);
	if (slot->used != 0 && keep_first)
		return true;
	if (slot->used == 0)
		table.count++;
	*slot = { key, value, 1 };
	return true;
}

// Names one after another, each ended by a NUL, by their offsets.
struct Names {
	char *bytes; // mapped
	size_t size; // the bytes used
	size_t capacity; // the bytes mapped
};

// Adds name; its offset, or UINT32_MAX when no memory is left.
inline uint32_t add(Names &names, const char *name)
{
	size_t length = strlen(name) + 1;
	if (names.size + length > names.capacity) {
		size_t capacity = names.capacity != 0 ? 2 * names.capacity :
							1 << 20;
		void *mapped = mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
				    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (mapped == MAP_FAILED || capacity > UINT32_MAX)
			return UINT32_MAX;
		if (names.capacity != 0) {
			memcpy(mapped, names.bytes, names.size);
			munmap(names.bytes, names.capacity);
		}
		names.bytes = static_cast<char *>(mapped);
		names.capacity = capacity;
	}
	memcpy(names.bytes + names.size, name, length);
	auto offset = uint32_t(names.size);
	names.size += length;
	return offset;
}

inline const char *at(const Names &names, uint32_t offset)
{
	return names.bytes + offset;
}

} // namespace memo
