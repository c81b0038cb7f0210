// sweep_sim - the guest's walk (virtual_device/guest/walk.cpp) on the host,
// over a flash driver and runs simulated here, for tests/test_sweep_sim.py:
// a whole sweep of one or two cuts with no device and no kernel.
//
//   sweep_sim SCENARIO sweep|every RESULTS
//
// SCENARIO is lines of words:
//
//   flash PAGES                the flash's pages (all 0xff at first)
//   models LIST                the flash models, by commas (half, prefix,
//                              erased)
//   depth N                    1 or 2 cuts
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
// indexes and the view (the module's cut_index.h) and record2's words.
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

struct Sim {
    uint32_t pages = 0;
    std::vector<Page> disk;  // the flash before SCRIPT
    std::vector<Step> boot, check;
    std::vector<Entry> log;   // level 1's entries, then level 2's
    uint32_t level1_end = 0;  // level 1's entries
    bool level2 = false;      // level 2 is logged
    uint32_t base = 0;        // its first recorded entry
    std::vector<Page> kept;   // BOOT's last recorded writes, for "again"
    std::vector<uint32_t> kept_pages;
    bool kept_valid = false;
    bool state_set = false;
    premise::Cut state1{}, state2{};  // the states shown
    bool second = false;              // a state of level 2 is shown
    bool recording = false;           // level 2 is being recorded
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

// The view at level 1's state c, then (when second) level 2's state c2.
void view(premise::Cut c, bool second, premise::Cut c2)
{
    sim.shown = sim.disk;
    sim.version.assign(sim.pages, CUT_ORIGINAL);
    sim.torn = false;
    auto apply = [](uint32_t n) {
        const Entry &e = sim.log[n];
        sim.shown[e.page] = e.content;
        sim.version[e.page] = n;
    };
    auto tear = [](uint32_t n, const premise::Cut &cut) {
        const Entry &e = sim.log[n];
        sim.shown[e.page] = torn_content(sim.shown[e.page], e.content, cut);
        sim.torn = true;
        sim.torn_page = e.page;
    };
    for (uint32_t n = 0; n < c.k; ++n)
        apply(n);
    if (c.model != premise::whole)
        tear(c.k, c);
    if (!second)
        return;
    // Level 2's first entry holds the torn page, or keeps its place.
    if (sim.torn)
        sim.version[sim.torn_page] = sim.level1_end;
    sim.torn = false;
    for (uint32_t n = sim.base; n < sim.base + c2.k; ++n)
        apply(n);
    if (c2.model != premise::whole)
        tear(sim.base + c2.k, c2);
}

void set_state()
{
    view(sim.state1, sim.second, sim.state2);
    sim.scratch.assign(sim.pages, Page{});
    sim.written.assign(sim.pages, false);
    sim.read.assign(sim.pages, false);
    sim.state_set = true;
}

void drop_level2()
{
    sim.log.resize(sim.level1_end);
    sim.level2 = false;
    sim.second = false;
}

// Level 2 started in level 1's state: its torn page, or an entry that keeps
// its place, then the writes.
void start_level2()
{
    drop_level2();
    set_state();
    if (sim.torn) {
        uint32_t page = sim.torn_page;
        sim.log.push_back(Entry{page, sim.shown[page], sim.version[page]});
    } else if (sim.level1_end != 0) {
        uint32_t page = sim.log[sim.level1_end - 1].page;
        sim.log.push_back(Entry{page, sim.shown[page], sim.version[page]});
    }
    sim.base = uint32_t(sim.log.size());
    sim.level2 = true;
    sim.second = true;
    sim.state2 = premise::Cut{0, premise::whole, 0};
    set_state();
}

void level2_write(uint32_t page, const Page &content)
{
    sim.log.push_back(Entry{page, content, sim.version[page]});
    sim.version[page] = uint32_t(sim.log.size() - 1);
    sim.shown[page] = content;
}

void level2_end() { sim.state2 = premise::Cut{uint32_t(sim.log.size()) - sim.base, premise::whole, 0}; }

bool record2(const char *word)
{
    if (strcmp(word, "0") == 0) {
        if (sim.recording) {
            sim.recording = false;
            level2_end();
            sim.kept.clear();
            sim.kept_pages.clear();
            for (uint32_t n = sim.base; n < sim.log.size(); ++n) {
                sim.kept.push_back(sim.log[n].content);
                sim.kept_pages.push_back(sim.log[n].page);
            }
            sim.kept_valid = sim.base == sim.level1_end + 1;
        }
        return true;
    }
    if (!sim.state_set || sim.second)
        return false;
    if (strcmp(word, "again") == 0) {
        if (!sim.kept_valid)
            return false;
        start_level2();
        for (size_t i = 0; i < sim.kept.size(); ++i)
            level2_write(sim.kept_pages[i], sim.kept[i]);
        level2_end();
        return true;
    }
    start_level2();
    sim.kept_valid = false;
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

bool show(const char *name)
{
    std::string text = name;
    if (text.empty()) {
        drop_level2();
        sim.state_set = false;
        return true;
    }
    size_t slash = text.find('/');
    premise::Cut c1{}, c2{};
    if (!cut_of(text.substr(0, slash), c1))
        return false;
    if (slash == std::string::npos) {
        if (c1.k > sim.level1_end || (c1.model != premise::whole && c1.k == sim.level1_end))
            return false;
        drop_level2();
        sim.state1 = c1;
        set_state();
        return true;
    }
    uint32_t count = uint32_t(sim.log.size()) - sim.base;
    if (!sim.level2 || !cut_of(text.substr(slash + 1), c2) || c1.k != sim.state1.k ||
        c1.model != sim.state1.model || c1.bytes != sim.state1.bytes || c2.k > count ||
        (c2.model != premise::whole && c2.k == count))
        return false;
    sim.second = true;
    sim.state2 = c2;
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

std::vector<uint8_t> index_of(bool second)
{
    cut_index_header header{};
    header.magic = CUT_INDEX_MAGIC;
    header.version = CUT_INDEX_VERSION;
    header.level = second ? 2 : 1;
    header.flash_pages = sim.pages;
    header.erase_pages = 8;
    header.first = second ? sim.level1_end : 0;
    uint32_t end = second ? uint32_t(sim.log.size()) : sim.level1_end;
    header.entries = end - header.first;
    header.base = second ? sim.base : 0;
    std::vector<uint32_t> last(sim.pages, CUT_UNLOGGED);
    std::vector<cut_page_line> lines;
    if (second) {
        // As the level's last state shows each page of its entries.
        view(sim.state1, true, premise::Cut{end - sim.base, premise::whole, 0});
        for (uint32_t n = header.first; n < end; ++n)
            lines.push_back(line_of(sim.log[n].page, sim.version[sim.log[n].page]));
        view(sim.state1, sim.second, sim.state2);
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
    bool own = sim.written[page] ||
               (sim.recording && sim.version[page] >= sim.base && sim.version[page] < sim.log.size());
    if (!own)
        sim.read[page] = true;
    return sim.written[page] ? sim.scratch[page] : sim.shown[page];
}

void write_page(uint32_t page, const Page &content)
{
    if (sim.recording) {
        level2_write(page, content);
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
    sim.level1_end = uint32_t(sim.log.size());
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

bool put(const Driver &, const char *parameter, const char *text)
{
    if (strcmp(parameter, "cut") == 0)
        return show(text);
    if (strcmp(parameter, "record2") == 0)
        return record2(text);
    return false;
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
    else if (strcmp(name, "index") == 0 || strcmp(name, "index2") == 0)
        file = index_of(name[5] == '2');
    else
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

Answer run_one(Runner &, const Request &request)
{
    bool boot = strcmp(request.file, sweep.options.boot) == 0;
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
    if (o.depth == 2 && sim.boot.empty()) {
        fputs("sweep_sim: two cuts need a BOOT\n", stderr);
        return 2;
    }
    sweep.every = strcmp(o.mode, "every") == 0;
    o.pages = sim.level1_end;
    o.total = o.pages * (sweep.kinds_count + 1) + 1;
    std::string states = std::string(o.results) + "/states";
    sweep.states_fd = open(states.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sweep.states_fd < 0)
        return 2;
    load_index("index", false);
    sweep.start = now_centis();
    sweep.next = sweep.start + progress_every;
    sweep.first = 0;
    sweep.last = o.pages;
    sweep.swept = o.total;
    points();
    sweep_ended();
    return 0;
}
