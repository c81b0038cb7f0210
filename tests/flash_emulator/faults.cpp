// The fault grammar of doc/page-device.md: KIND:K=N and KIND:K=fail, for
// the command line's --fault and for fault lists written to the faults file.

#include <algorithm>

#include "emulator.h"

namespace emulator {

namespace {

// Indexed by fault_kind, so the order must match the enum; add_fault searches a prefix of it,
// which works because the page device kinds come first.
const char *const fault_names[fault_kinds] = {
    "read", "write", "seek", "open-ro", "open-wo", "open-rw", "file-read", "file-write", "fsync",
};

// The kinds whose faults may return a count rather than fail.
bool counts(int kind)
{
    return kind == fault_read || kind == fault_write || kind == fault_file_read || kind == fault_file_write;
}

}  // namespace

bool parse_number(std::string_view text, int64_t &value)
{
    // Eighteen digits always fit in int64_t, so the loop cannot overflow. Signs are refused, so no
    // parsed count can equal fault_fail.
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::string add_fault(fault_tables &tables, std::string_view text, int kinds)
{
    const std::string bad = "bad fault '" + std::string(text) + "'";
    const size_t colon = text.find(':');
    const size_t equals = text.find('=');
    if (colon == std::string_view::npos || equals == std::string_view::npos || equals < colon)
        return bad;
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = text.substr(equals + 1);
    int kind = 0;
    // Stops at kinds when nothing matches: with device_fault_kinds, "file-read" is as unknown as a
    // misspelt name.
    while (kind < kinds && name != fault_names[kind])
        ++kind;
    int64_t call = 0;
    int64_t result = fault_fail;
    if (kind == kinds || !parse_number(text.substr(colon + 1, equals - colon - 1), call) || call < 1)
        return bad;
    // For "fail" the number is never parsed and result stays fault_fail.
    if (value != "fail" && (!counts(kind) || !parse_number(value, result)))
        return bad;
    // emplace keeps the earlier entry, so a repeated call is reported, not overwritten.
    if (!tables[size_t(kind)].emplace(call, result).second)
        return "fault '" + std::string(text) + "' repeats a call that already has a fault";
    return "";
}

std::string parse_fault_list(std::string_view text, fault_tables &tables)
{
    static constexpr std::string_view separators = " ,\t\n";
    constexpr int most = 32;  // as many as the driver takes
    // Cleared before parsing: an empty list removes all faults, and an error leaves those added
    // before it.
    tables = {};
    size_t at = 0;
    int count = 0;
    while (at < text.size()) {
        // In "read:3=100,,seek:1=fail" the items end at 10, 11 and 23; the second is empty, so it
        // is skipped and not counted.
        const size_t end = std::min(text.find_first_of(separators, at), text.size());
        if (end > at && ++count > most)
            return "more than " + std::to_string(most) + " faults";
        if (end > at) {
            std::string why = add_fault(tables, text.substr(at, end - at), device_fault_kinds);
            if (!why.empty())
                return why;
        }
        at = end + 1;
    }
    return "";
}

}  // namespace emulator
