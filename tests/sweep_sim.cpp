// sweep_sim - the guest's walk (virtual_device/guest/walk.cpp) on the host,
// over a flash driver and runs simulated here, for tests/test_sweep_sim.py:
// a whole sweep of any number of cuts, or a closure, with no device and no
// kernel.
//
//   sweep_sim SCENARIO sweep|every RESULTS
//
// SCENARIO is lines of words:
//
//   flash PAGES                the flash's pages (all 0xff at first)
//   models LIST                the flash models, by commas (half, prefix,
//                              erased)
//   depth N                    the cuts of a path
//   closure N                  the closure (-n all), of at most N states
//   disk P V                   page P holds the byte V at first
//   script P V                 SCRIPT's next write: page P, all of byte V
//   boot OP A B, check OP A B  the next step of BOOT's or CHECK's program
//
// A program's steps, each on pages of the flash as the run sees them:
//
//   expect P V    read P; status 1 unless it is all V
//   same P Q      read P and Q; status 1 unless they are equal
//   when P V      read P; the program ends (status 0) unless it is all V
//   unless P V    read P; the program ends (status 0) when it is all V
//   write P V     write P, all V
//   copy P Q      read P, write its bytes to Q
//
// The simulated driver keeps the recording of SCRIPT's writes (level 1)
// and of BOOT's in a cut state (level 2), shows a state's flash with its
// torn page, notes the pages each run reads (but those it or the level 2
// being recorded wrote), and answers the files the walk reads: the
// indexes and the view (the module's cut_index.h) and the record words of
// each level above 0 (record2, record3, ...), so that it sweeps any number
// of cuts.
// The states file and the other results go into RESULTS, as in the guest.

#include "sweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t page_bytes = 512;
constexpr size_t torn_bytes = page_bytes / 2;  // what the model half writes

using Page = std::array<uint8_t, page_bytes>;

struct Step {
    std::string op;
    uint32_t a, b;
};

struct Entry {
    uint32_t page;
    Page content;
    uint32_t prev;  // the version of the page before it
};

// A level of the log: its first entry (above level 0, the torn page of the
// state below, or an entry that keeps its place) and its first recorded
// one.
struct Level {
    uint32_t first, base;
};

struct Sim {
    uint32_t pages = 0;
    std::vector<Page> disk;  // the flash before SCRIPT
    std::vector<Step> boot, check;
    std::vector<Entry> log;     // level 0's entries, then each level's above
    std::vector<Level> levels;  // the levels held, level 0 first
    // The writes of the power-up last recorded at a state of each level,
    // for "again".
    std::vector<std::vector<std::pair<uint32_t, Page>>> kept;
    std::vector<bool> kept_valid;
    std::vector<premise::Cut> path;  // the state shown, a cut a level
    bool recording = false;          // the top level is being recorded
    // The view: each page's content and version, the torn page.
    std::vector<Page> shown;
    std::vector<uint32_t> version;
    bool torn = false;
    uint32_t torn_page = 0;
    // A run's own writes in the state, and the pages read since it was set.
    std::vector<Page> scratch;
    std::vector<bool> written, read;
};

Sim sim;

Page filled(uint32_t value)
{
    Page page{};
    page.fill(uint8_t(value));
    return page;
}

Page torn_content(const Page &old, const Page &now, const premise::Cut &c)
{
    if (c.model == premise::erased_page)
        return filled(0xff);
    size_t bytes = c.model == premise::prefix ? c.bytes : torn_bytes;
    Page page = old;
    memcpy(page.data(), now.data(), bytes);
    return page;
}

uint32_t level_end(size_t level)
{
    return level + 1 < sim.levels.size() ? sim.levels[level + 1].first : uint32_t(sim.log.size());
}

// The view at a path of states, one a level from 0 on.
void view(const std::vector<premise::Cut> &path)
{
    sim.shown = sim.disk;
    sim.version.assign(sim.pages, CUT_ORIGINAL);
    sim.torn = false;
    for (size_t level = 0; level < path.size(); ++level) {
        // A level's first entry holds the torn page below, or keeps its
        // place.
        if (sim.torn)
            sim.version[sim.torn_page] = sim.levels[level].first;
        sim.torn = false;
        const premise::Cut &c = path[level];
        uint32_t base = sim.levels[level].base;
        for (uint32_t n = base; n < base + c.k; ++n) {
            const Entry &e = sim.log[n];
            sim.shown[e.page] = e.content;
            sim.version[e.page] = n;
        }
        if (c.model != premise::whole) {
            const Entry &e = sim.log[base + c.k];
            sim.shown[e.page] = torn_content(sim.shown[e.page], e.content, c);
            sim.torn = true;
            sim.torn_page = e.page;
        }
    }
}

void set_state()
{
    view(sim.path);
    sim.scratch.assign(sim.pages, Page{});
    sim.written.assign(sim.pages, false);
    sim.read.assign(sim.pages, false);
}

// The levels above the path's dropped from the log.
void drop_above()
{
    if (sim.levels.size() > sim.path.size()) {
        sim.log.resize(sim.levels[sim.path.size()].first);
        sim.levels.resize(sim.path.size());
    }
}

// A level started at the state shown: its torn page, or an entry that
// keeps its place, then the writes.
void start_level()
{
    drop_above();
    set_state();
    uint32_t first = uint32_t(sim.log.size());
    if (sim.torn) {
        uint32_t page = sim.torn_page;
        sim.log.push_back(Entry{page, sim.shown[page], sim.version[page]});
    } else if (!sim.log.empty()) {
        uint32_t page = sim.log.back().page;
        sim.log.push_back(Entry{page, sim.shown[page], sim.version[page]});
    }
    sim.levels.push_back(Level{first, uint32_t(sim.log.size())});
    sim.path.push_back(premise::Cut{0, premise::whole, 0});
    set_state();
}

void level_write(uint32_t page, const Page &content)
{
    sim.log.push_back(Entry{page, content, sim.version[page]});
    sim.version[page] = uint32_t(sim.log.size() - 1);
    sim.shown[page] = content;
}

// The state shown moved to the end of the top level.
void level_end_shown()
{
    sim.path.back() = premise::Cut{uint32_t(sim.log.size()) - sim.levels.back().base, premise::whole, 0};
}

// A record parameter of the level above level (record2 for level 1, ...).
bool record(size_t level, const char *word)
{
    if (sim.kept.size() <= level) {
        sim.kept.resize(level + 1);
        sim.kept_valid.resize(level + 1, false);
    }
    if (strcmp(word, "0") == 0) {
        if (sim.recording && sim.levels.size() == level + 1) {
            sim.recording = false;
            level_end_shown();
            sim.kept[level - 1].clear();
            for (uint32_t n = sim.levels.back().base; n < sim.log.size(); ++n)
                sim.kept[level - 1].emplace_back(sim.log[n].page, sim.log[n].content);
            sim.kept_valid[level - 1] = sim.levels.back().base == sim.levels.back().first + 1;
        }
        return true;
    }
    if (sim.path.size() != level)
        return false;
    if (strcmp(word, "again") == 0) {
        if (!sim.kept_valid[level - 1])
            return false;
        start_level();
        for (const auto &[page, content] : sim.kept[level - 1])
            level_write(page, content);
        level_end_shown();
        return true;
    }
    start_level();
    sim.kept_valid[level - 1] = false;
    sim.recording = true;
    return true;
}

bool cut_of(const std::string &text, premise::Cut &c)
{
    size_t dash = text.find('-');
    c = premise::Cut{uint32_t(strtoul(text.c_str(), nullptr, 10)), premise::whole, 0};
    if (dash == std::string::npos)
        return true;
    for (uint32_t i = 0; i < sweep.kinds_count; ++i)
        if (text.substr(dash + 1) == sweep.kinds[i]) {
            c.model = sweep.kind_cuts[i].model;
            c.bytes = sweep.kind_cuts[i].bytes;
            return true;
        }
    return false;
}

bool same_cut(const premise::Cut &a, const premise::Cut &b)
{
    return a.k == b.k && a.model == b.model && a.bytes == b.bytes;
}

// The state of a path "S/J/..." shown: each level below its last must be
// held at the state of the path; the levels above its last are dropped.
bool show(const char *name)
{
    std::string text = name;
    std::vector<premise::Cut> path;
    for (size_t at = 0; !text.empty() && at <= text.size();) {
        size_t slash = std::min(text.find('/', at), text.size());
        premise::Cut c{};
        if (!cut_of(text.substr(at, slash - at), c))
            return false;
        path.push_back(c);
        at = slash + 1;
    }
    if (path.empty())
        path.push_back(premise::Cut{level_end(0), premise::whole, 0});
    if (path.size() > sim.levels.size())
        return false;
    for (size_t level = 0; level + 1 < path.size(); ++level)
        if (level >= sim.path.size() || !same_cut(path[level], sim.path[level]))
            return false;
    {
        size_t level = path.size() - 1;
        uint32_t count = level_end(level) - sim.levels[level].base;
        const premise::Cut &c = path.back();
        if (c.k > count || (c.model != premise::whole && c.k == count))
            return false;
    }
    sim.path = path;
    drop_above();
    set_state();
    return true;
}

// ------------------------------------------------------------ files

template <typename T>
void append(std::vector<uint8_t> &bytes, const T &record)
{
    const auto *at = reinterpret_cast<const uint8_t *>(&record);
    bytes.insert(bytes.end(), at, at + sizeof(record));
}

cut_page_line line_of(uint32_t page, uint32_t shown)
{
    return cut_page_line{premise::page_hash(page, sim.disk[page].data()), shown, page};
}

std::vector<uint8_t> index_of(size_t level)
{
    if (level >= sim.levels.size() || (level == 0 && sim.path.size() > 1))
        return {};
    cut_index_header header{};
    header.magic = CUT_INDEX_MAGIC;
    header.version = CUT_INDEX_VERSION;
    header.level = uint32_t(level + 1);
    header.flash_pages = sim.pages;
    header.erase_pages = 8;
    header.first = sim.levels[level].first;
    uint32_t end = level_end(level);
    header.entries = end - header.first;
    header.base = sim.levels[level].base;
    std::vector<uint32_t> last(sim.pages, CUT_UNLOGGED);
    std::vector<cut_page_line> lines;
    if (level != 0) {
        // As the level's last state shows each page of its entries.
        std::vector<premise::Cut> path = sim.path;
        path.resize(level + 1);
        path.back() = premise::Cut{end - header.base, premise::whole, 0};
        view(path);
        for (uint32_t n = header.first; n < end; ++n)
            lines.push_back(line_of(sim.log[n].page, sim.version[sim.log[n].page]));
        view(sim.path);
    } else {
        for (uint32_t n = 0; n < end; ++n)
            last[sim.log[n].page] = n;
        for (uint32_t p = 0; p < sim.pages; ++p)
            if (last[p] != CUT_UNLOGGED)
                lines.push_back(line_of(p, last[p]));
    }
    header.lines = uint32_t(lines.size());
    std::vector<uint8_t> bytes;
    append(bytes, header);
    for (uint32_t n = header.first; n < end; ++n) {
        const Entry &e = sim.log[n];
        append(bytes, cut_entry{premise::page_hash(e.page, e.content.data()),
                                e.page | CUT_WRITTEN << CUT_KIND_SHIFT, e.prev});
    }
    for (const auto &l : lines)
        append(bytes, l);
    return bytes;
}

std::vector<uint8_t> view_of()
{
    cut_view v{};
    for (uint32_t p = 0; p < sim.pages; ++p)
        v.digest += premise::page_hash(p, sim.shown[p].data());
    if (sim.torn) {
        v.torn_first = sim.torn_page;
        v.torn_count = 1;
        v.torn_hash = premise::page_hash(sim.torn_page, sim.shown[sim.torn_page].data());
    }
    std::vector<cut_range> ranges;
    for (uint32_t p = 0; p < sim.pages; ++p)
        if (sim.read[p]) {
            if (!ranges.empty() && ranges.back().last + 1 == p)
                ranges.back().last = p;
            else
                ranges.push_back(cut_range{p, p});
        }
    v.ranges = uint32_t(ranges.size());
    std::vector<uint8_t> bytes;
    append(bytes, v);
    for (const auto &r : ranges)
        append(bytes, r);
    return bytes;
}

// ------------------------------------------------------------ runs

const Page &read_page(uint32_t page)
{
    bool own = sim.written[page] || (sim.recording && sim.version[page] >= sim.levels.back().base &&
                                     sim.version[page] < sim.log.size());
    if (!own)
        sim.read[page] = true;
    return sim.written[page] ? sim.scratch[page] : sim.shown[page];
}

void write_page(uint32_t page, const Page &content)
{
    if (sim.recording) {
        level_write(page, content);
        return;
    }
    sim.scratch[page] = content;
    sim.written[page] = true;
}

int run_program(const std::vector<Step> &program)
{
    for (const Step &s : program) {
        if (s.a >= sim.pages ||
            (s.op != "expect" && s.op != "when" && s.op != "unless" && s.op != "write" && s.b >= sim.pages))
            return 2;
        if (s.op == "expect" && read_page(s.a) != filled(s.b))
            return 1;
        if (s.op == "same" && read_page(s.a) != read_page(s.b))
            return 1;
        if (s.op == "when" && read_page(s.a) != filled(s.b))
            return 0;
        if (s.op == "unless" && read_page(s.a) == filled(s.b))
            return 0;
        if (s.op == "write")
            write_page(s.a, filled(s.b));
        if (s.op == "copy") {
            Page content = read_page(s.a);
            write_page(s.b, content);
        }
    }
    return 0;
}

// ------------------------------------------------------------ the scenario

void scenario(const char *path)
{
    std::ifstream in(path);
    std::string line, models = "half";
    std::vector<std::pair<uint32_t, uint32_t>> script, disk;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "flash")
            words >> sim.pages;
        else if (what == "models")
            words >> models;
        else if (what == "depth")
            words >> sweep.options.depth;
        else if (what == "closure")
            words >> sweep.options.max_states;
        else if (what == "disk" || what == "script") {
            uint32_t p = 0, v = 0;
            words >> p >> v;
            (what == "disk" ? disk : script).emplace_back(p, v);
        } else if (what == "boot" || what == "check") {
            Step s{};
            words >> s.op >> s.a >> s.b;
            (what == "boot" ? sim.boot : sim.check).push_back(s);
        }
    }
    sim.disk.assign(sim.pages, filled(0xff));
    for (auto [p, v] : disk)
        sim.disk[p] = filled(v);
    sim.shown = sim.disk;
    sim.version.assign(sim.pages, CUT_ORIGINAL);
    for (auto [p, v] : script) {
        sim.log.push_back(Entry{p, filled(v), sim.version[p]});
        sim.version[p] = uint32_t(sim.log.size() - 1);
    }
    sim.levels.push_back(Level{0, 0});
    static std::vector<std::string> names;
    static std::vector<std::pair<premise::Model, uint32_t>> cuts;
    std::string list = "," + models + ",";
    if (list.find(",half,") != std::string::npos)
        names.push_back("torn"), cuts.emplace_back(premise::half, 0);
    if (list.find(",prefix,") != std::string::npos)
        for (uint32_t b = 64; b < page_bytes; b += 64)
            names.push_back("prefix" + std::to_string(b)), cuts.emplace_back(premise::prefix, b);
    if (list.find(",erased,") != std::string::npos)
        names.push_back("erased"), cuts.emplace_back(premise::erased_page, 0);
    for (size_t i = 0; i < names.size(); ++i) {
        sweep.kinds[i] = names[i].c_str();
        sweep.kind_cuts[i] = premise::Cut{0, cuts[i].first, cuts[i].second};
        sweep.log.models |= 1U << cuts[i].first;
    }
    sweep.kinds_count = uint32_t(names.size());
}

}  // namespace

// The driver's files, as the simulated driver answers them.
namespace driver {

// The file of a level above 0, "NAMEL" (L its number from 1): the level,
// or 0.
size_t level_of(const char *file, const char *stem)
{
    size_t n = strlen(stem);
    if (strncmp(file, stem, n) != 0 || file[n] < '2' || file[n] > '9' || file[n + 1] != '\0')
        return 0;
    return size_t(file[n] - '1');
}

bool put(const Driver &, const char *parameter, const char *text)
{
    if (strcmp(parameter, "cut") == 0)
        return show(text);
    size_t level = level_of(parameter, "record");
    return level != 0 && record(level, text);
}

bool get(const Driver &, const char *, char *line, size_t size)
{
    if (size != 0)
        line[0] = '\0';
    return false;
}

bool number(const Driver &, const char *, uint32_t &value)
{
    value = 0;
    return false;
}

bool read_proc(const Driver &, const char *name, Bytes &bytes, bool)
{
    std::vector<uint8_t> file;
    if (strcmp(name, "view") == 0)
        file = view_of();
    else if (strcmp(name, "index") == 0 || level_of(name, "index") != 0)
        file = index_of(level_of(name, "index"));
    if (file.empty())
        return false;
    if (file.size() > bytes.capacity) {
        bytes.data = static_cast<uint8_t *>(realloc(bytes.data, file.size()));
        bytes.capacity = file.size();
    }
    memcpy(bytes.data, file.data(), file.size());
    bytes.size = file.size();
    return true;
}

void release(Bytes &bytes)
{
    free(bytes.data);
    bytes = Bytes{};
}

bool copy_writers(const Driver &, const char *, const char *, const char *) { return true; }

}  // namespace driver

namespace run {

// The programs say nothing: there is no earlier output to keep.
void keep_earlier(const Runner &, const char *, const char *) {}

uint32_t boot_runs = 0;  // BOOT's runs, recorded and judged

Answer run_one(Runner &, const Request &request)
{
    bool boot = strcmp(request.file, sweep.options.boot) == 0;
    boot_runs += boot ? 1 : 0;
    int status = run_program(boot ? sim.boot : sim.check);
    return Answer{status, false, false, true};
}

}  // namespace run

int main(int argc, char **argv)
{
    if (argc != 4) {
        fputs("usage: sweep_sim SCENARIO sweep|every RESULTS\n", stderr);
        return 2;
    }
    Options &o = sweep.options;
    o.mode = argv[2];
    o.results = argv[3];
    o.check = "check";
    o.depth = 1;
    scenario(argv[1]);
    if (!sim.boot.empty())
        o.boot = "boot";
    if (o.depth > 1 && sim.boot.empty()) {
        fputs("sweep_sim: more cuts than one need a BOOT\n", stderr);
        return 2;
    }
    sweep.every = strcmp(o.mode, "every") == 0;
    o.pages = uint32_t(sim.log.size());
    o.total = o.pages * (sweep.kinds_count + 1) + 1;
    std::string states = std::string(o.results) + "/states";
    sweep.states_fd = open(states.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sweep.states_fd < 0)
        return 2;
    sweep.closure = o.max_states != 0;
    sweep.levels = sweep.closure ? premise::most_levels : std::max(o.depth, 1U);
    load_index(0);
    sweep.start = now_centis();
    sweep.next = sweep.start + progress_every;
    sweep.first = 0;
    sweep.last = o.pages;
    sweep.swept = o.total;
    if (sweep.closure)
        closure();
    else
        points();
    sweep_ended();
    FILE *count = fopen((std::string(o.results) + "/boot_runs").c_str(), "w");
    if (count == nullptr || fprintf(count, "%u\n", run::boot_runs) < 0 || fclose(count) != 0)
        return 2;
    return 0;
}
