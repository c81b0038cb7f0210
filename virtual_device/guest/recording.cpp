// The sweep's recording: SCRIPT run with its writes recorded, a recording
// carried between boots (handed over to the host on the disk "index", or
// taken from it by a part), and -k's state kept onto the flash.

#include "sweep.h"

#include "streams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr unsigned watch_seconds = 10; // between the lines of a long script
constexpr size_t sector =
	512; // the index disk's first, which says what it holds
constexpr int stopped_status = 143; // a stop before the states: SIGTERM's

HostAnswer given; // "FIRST LAST LEFT": the first run a part asks for

uint32_t recorded(const char *parameter)
{
	uint32_t value = 0;
	if (!driver::number(sweep.driver, parameter, value))
		fail("the driver gave no ", parameter);
	return value;
}

// A line every 10 s of how many pages the script has written, from a
// process of its own; its pid.
pid_t watched()
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	for (;;) {
		sleep(watch_seconds);
		uint32_t written = 0;
		if (!driver::number(sweep.driver, "recorded", written))
			_exit(0);
		Line line{};
		say(add(add(add(line, "the script has written "), written),
			" pages"));
	}
}

void unwatched(pid_t pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGKILL);
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
	}
}

// The first sector of the index disk, at most size - 1 bytes of its text.
bool first_sector(int fd, char *text, size_t size)
{
	std::array<char, sector> bytes{};
	if (pread(fd, bytes.data(), bytes.size(), 0) != long(bytes.size()))
		return false;
	size_t n = strnlen(bytes.data(), std::min(bytes.size(), size - 1));
	memcpy(text, bytes.data(), n);
	text[n] = '\0';
	return true;
}

int index_disk(int flags)
{
	const Options &o = sweep.options;
	if (o.index[0] == '\0' || o.index_at == 0)
		return -1;
	return open(o.index, flags | O_CLOEXEC);
}

// A part booted beside the recording's boot asks for its first run of cut
// points at once: the host answers once the recording is handed over, and
// the index's first sector then says its bytes and SCRIPT's pages, read
// past the blocks of the disks that this boot read before.  Without a
// recording the sweep was not shared: the part ends with nothing swept.
void awaited()
{
	Options &o = sweep.options;
	if (!asked_host(given)) {
		result_file("states", "");
		result_file("centiseconds", "0\n");
		_exit(0);
	}
	o.given = given.data();
	sync();
	int caches = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
	if (caches >= 0) {
		(void)!write(caches, "3\n", 2);
		close(caches);
	}
	int fd = index_disk(O_RDONLY);
	std::array<char, sector> text{};
	if (fd < 0 || !first_sector(fd, text.data(), text.size()))
		fail("no recording on the disk index");
	close(fd);
	// "index BYTES PARTS PAGES"
	std::array<unsigned long, 3> words{};
	const char *at = text.data();
	bool parsed = strncmp(at, "index ", 6) == 0;
	at += 6;
	for (unsigned long &word : words) {
		char *end = nullptr;
		word = strtoul(at, &end, 10);
		parsed = parsed && end != at && word <= UINT32_MAX;
		at = end;
	}
	if (!parsed)
		fail("no recording on the disk index");
	unsigned long bytes = words[0], pages = words[2];
	o.index_bytes = uint32_t(bytes);
	o.index_pages = uint32_t(pages);
}

// The recording that another boot made, from the disk "index" into the
// driver, which checks it against this flash and log.
void imported()
{
	const Options &o = sweep.options;
	int from = index_disk(O_RDONLY);
	if (from < 0)
		fail("no disk with the recording's index");
	Line path{};
	add(add(path, o.proc), "/index");
	int to = open(c_str(path), O_WRONLY | O_CLOEXEC);
	std::array<char, 4096> bytes{};
	bool done = to >= 0;
	for (uint64_t at = 0; done && at < o.index_bytes;) {
		size_t want = size_t(
			std::min<uint64_t>(bytes.size(), o.index_bytes - at));
		long got =
			pread(from, bytes.data(), want, off_t(o.index_at + at));
		done = got == long(want) &&
		       write_fully(to, bytes.data(), want) == long(want);
		at += want;
	}
	if (to >= 0)
		done = close(to) == 0 && done;
	close(from);
	if (!done)
		fail("the driver refused the recording's index (dmesg)");
	sweep.options.pages = recorded("recorded");
	if (sweep.options.pages != o.index_pages)
		fail("the recording's index was not taken whole");
}

} // namespace

void recorded_script()
{
	Options &o = sweep.options;
	long begun = now_centis();
	if (!driver::put(sweep.driver, "record", o.record))
		fail("the driver does not record");
	// What the script left running may still write: the run ends it, and
	// what it wrote until then is recorded, before the recording stops.
	pid_t watcher = watched();
	run::Answer answer = run_in("-", o.script, "-");
	unwatched(watcher);
	if (stop_now())
		_exit(stopped_status);
	if (!driver::put(sweep.driver, "record", "0"))
		fail("the script wrote more pages than the driver's log holds (dmesg)");
	long now = now_centis();
	o.pages = recorded("recorded");
	writers_of("-", "writers");
	Line line{};
	if (strcmp(o.limit, "0") != 0 && answer.status == 124)
		say(add(add(add(line, "the script ran past the time limit of "),
			    o.limit),
			" s; its cut points are checked all the same"));
	else if (answer.status != 0)
		say(add(add(add(line, "the script exited with status "),
			    uint64_t(answer.status)),
			"; its cut points are checked all the same"));
	if (sweep.left != 0)
		say(add(line = Line{},
			"the script left processes running; they were ended before the cut states"));
	sweep.left = 0;
	Line centis{};
	add(add(centis, uint64_t(now - begun)), "\n");
	result_file("script_centiseconds",
		    std::string_view(centis.text.data(), centis.size));
}

void taken_recording()
{
	if (sweep.options.index_pages == 0)
		awaited();
	imported();
}

int keep(const char *state)
{
	const Options &o = sweep.options;
	Name shown{};
	size_t n = strcspn(state, "/");
	memcpy(shown.data(), state, std::min(n, shown.size() - 1));
	Line line{};
	if (!driver::put(sweep.driver, "cut", shown.data())) {
		add(add(add(add(line, "no cut point "), shown.data()),
			": the script wrote "),
		    o.pages);
		add(add(add(line, " pages (cut points 0 to "), o.pages), ")");
		say(line);
		return 2;
	}
	// Each cut of the path after the first: BOOT recorded at the state
	// shown so far, then its cut shown.
	for (uint32_t level = 1; state[n] == '/'; ++level) {
		Line record = level_file("record", level);
		if (!driver::put(sweep.driver, c_str(record), o.record))
			fail("the driver does not record at ", shown.data());
		run_in("-", o.boot, shown.data());
		if (!driver::put(sweep.driver, c_str(record), "0"))
			fail("BOOT at ", shown.data(),
			     " wrote more pages than the driver's log holds (dmesg)");
		Line count = level_file("recorded", level);
		uint32_t entries = recorded(c_str(count));
		Line writers = level_file("writers", level);
		writers_of(shown.data(), c_str(writers));
		Name at = shown;
		n += 1 + strcspn(state + n + 1, "/");
		memcpy(shown.data(), state, std::min(n, shown.size() - 1));
		if (!driver::put(sweep.driver, "cut", shown.data())) {
			add(add(add(add(line, "no cut point "), shown.data()),
				": BOOT at "),
			    at.data());
			add(add(add(add(line, " wrote "), entries),
				" pages (cut points "),
			    at.data());
			add(add(add(add(line, "/0 to "), at.data()), "/"),
			    entries);
			say(add(line, ")"));
			return 2;
		}
	}
	if (!driver::put(sweep.driver, "cut", "keep"))
		fail("the cut state ", state,
		     " could not be written to the flash");
	result_file("kept", "");
	say(add(add(add(add(add(line, "the flash is as after cut point "),
			    state),
			" of "),
		    o.pages),
		" pages"));
	int status = 0;
	if (access(o.check, F_OK) == 0)
		status = judge(state, "-").status;
	said_left();
	return status;
}

void handed_over(uint32_t split)
{
	Options &o = sweep.options;
	driver::Bytes bytes{};
	int fd = index_disk(O_WRONLY);
	if (fd < 0)
		fail("no disk to hand the recording over on");
	if (!driver::read_proc(sweep.driver, "index", bytes))
		fail("the driver did not give the recording's index");
	Line said{};
	add(add(add(add(add(add(add(said, "index "), uint64_t(bytes.size)), " "),
			split),
		    " "),
		o.pages),
	    "\n");
	// The flash's and the log's disks too reach the host before the
	// sector that says the recording is there: the other parts boot on
	// copies of them.
	bool done = pwrite(fd, bytes.data, bytes.size, off_t(o.index_at)) ==
		    long(bytes.size);
	sync();
	done = done &&
	       pwrite(fd, said.text.data(), said.size, 0) == long(said.size) &&
	       fsync(fd) == 0;
	close(fd);
	driver::release(bytes);
	if (!done)
		fail("the recording could not be handed over");
	o.part = 1;
	o.parts = split;
	told_as_part(o.part, o.parts);
}

void kept_for_parts(uint32_t split)
{
	driver::Bytes bytes{};
	if (!driver::read_proc(sweep.driver, "index", bytes))
		fail("the driver did not give the recording's index");
	result_file("index",
		    std::string_view(reinterpret_cast<char *>(bytes.data),
				     bytes.size));
	driver::release(bytes);
	Line parts{};
	add(add(add(add(parts, split), " "), sweep.options.pages), "\n");
	result_file("parts", std::string_view(parts.text.data(), parts.size));
	said_left();
	_exit(0);
}
