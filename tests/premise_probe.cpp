// premise_probe - the sweep's premise (virtual_device/guest/premise.h) on the
// host, for tests/test_premise.py: a log described a line at a time on
// standard input, as the driver would index it, and for each query the
// first entry at which a page of a set may change, on standard output.
//
//   flash PAGES ERASE_PAGES MODELS      the flash, and the models swept
//   page PAGE SHOWN HEX                 a page logged: the version the
//                                       recorded state shows, its original
//                                       content
//   entry PAGE KIND PREV HEX            an entry, in order; HEX "-" for an
//                                       erase
//   query K MODEL BYTES TORN_FIRST TORN_COUNT UNREADABLE HEX RANGES
//                                       a state of level 1, its torn pages
//                                       (HEX "-" for none) and the pages
//                                       read, "A-B,C" or "-" for every page
//
// Each query prints the premise's next_change there.

#include "premise.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t page_bytes = 512;

std::vector<uint8_t> unhex(const char *text)
{
    std::vector<uint8_t> bytes(page_bytes, 0);
    if (strcmp(text, "-") == 0)
        return bytes;
    for (size_t i = 0; i < page_bytes && text[2 * i] != '\0'; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        bytes[i] = uint8_t(strtoul(pair, nullptr, 16));
    }
    return bytes;
}

void append(std::vector<uint8_t> &index, const void *record, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(record);
    index.insert(index.end(), bytes, bytes + size);
}

premise::Set ranges_of(const char *text)
{
    premise::Set set{};
    for (const char *at = text; *at != '\0';) {
        char *end = nullptr;
        unsigned long first = strtoul(at, &end, 10);
        unsigned long last = first;
        if (*end == '-')
            last = strtoul(end + 1, &end, 10);
        premise::add(set, uint32_t(first), uint32_t(last));
        at = *end == ',' ? end + 1 : end;
    }
    premise::join(set);
    return set;
}

unsigned models_of(const std::string &text)
{
    unsigned bits = 0;
    const char *names[] = {"", "half", "prefix", "erased", "unreadable"};
    for (unsigned m = 1; m < 5; ++m)
        if (("," + text + ",").find("," + std::string(names[m]) + ",") != std::string::npos)
            bits |= 1U << m;
    return bits;
}

}  // namespace

int main()
{
    std::vector<cut_entry> entries;
    std::vector<cut_page_line> lines;
    cut_index_header header{};
    header.magic = CUT_INDEX_MAGIC;
    header.version = CUT_INDEX_VERSION;
    header.level = 1;
    premise::Log log{};
    unsigned models = 0;
    bool loaded = false;
    char word[32];
    while (scanf("%31s", word) == 1) {
        std::string what = word;
        if (what == "flash") {
            char list[128];
            if (scanf("%u %u %127s", &header.flash_pages, &header.erase_pages, list) != 3)
                return 2;
            models = models_of(list);
        } else if (what == "page") {
            cut_page_line line{};
            static char hex[2 * page_bytes + 2];
            if (scanf("%u %u %1025s", &line.page, &line.shown, hex) != 3)
                return 2;
            line.original_hash = premise::page_hash(line.page, unhex(hex).data());
            lines.push_back(line);
        } else if (what == "entry") {
            unsigned page = 0, kind = 0, prev = 0;
            static char hex[2 * page_bytes + 2];
            if (scanf("%u %u %u %1025s", &page, &kind, &prev, hex) != 4)
                return 2;
            cut_entry entry{};
            entry.page = page | kind << CUT_KIND_SHIFT;
            entry.prev = prev;
            entry.hash = strcmp(hex, "-") == 0 ? 0 : premise::page_hash(page, unhex(hex).data());
            entries.push_back(entry);
        } else if (what == "query") {
            if (!loaded) {
                header.entries = uint32_t(entries.size());
                header.lines = uint32_t(lines.size());
                std::vector<uint8_t> index;
                append(index, &header, sizeof(header));
                for (const auto &e : entries)
                    append(index, &e, sizeof(e));
                for (const auto &l : lines)
                    append(index, &l, sizeof(l));
                if (!premise::load_level(log, 0, index.data(), index.size()))
                    return 1;
                log.models = models;
                loaded = true;
            }
            unsigned k = 0, model = 0, bytes = 0, first = 0, count = 0, unreadable = 0;
            static char hex[2 * page_bytes + 2];
            static char reads[65536];
            if (scanf("%u %u %u %u %u %u %1025s %65535s", &k, &model, &bytes, &first, &count, &unreadable, hex,
                      reads) != 8)
                return 2;
            premise::Torn torn{first, count, 0, unreadable != 0};
            if (count == 1 && strcmp(hex, "-") != 0)
                torn.hash = premise::page_hash(first, unhex(hex).data());
            premise::show(log, 0, premise::Cut{k, premise::Model(model), bytes}, torn);
            premise::Set set = ranges_of(reads);
            bool every = strcmp(reads, "-") == 0;
            printf("%u\n", premise::next_change(log, every ? nullptr : &set));
            premise::release(set);
        } else {
            return 2;
        }
    }
    return 0;
}
