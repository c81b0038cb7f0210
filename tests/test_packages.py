"""The manual pages and the Debian package of a build folder.

TOOLS_BUILD_DIR names the build folder (configured and built).  The package
is made from it with cpack into a temporary folder, so the build folder is
left as it was.  PackageContents checks what the package holds, and that
lintian finds no error or warning in it.  InstalledPackage installs the
package with dpkg, uses the tools from the PATH and removes the package
again; it needs root (or sudo without a password) and a package for this
machine's architecture, and leaves alone a machine that already has the
package installed.
"""

import atexit
import glob
import gzip
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from harness import RECORD_AT, RECORD_SIZE, Flash, mtd_table, record

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
BUILD_DIR = os.path.abspath(os.environ.get("TOOLS_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))

PACKAGE = "raw-flash-tools"
TOOLS = ("miscctl", "zq_flash")
PAGES = ("miscctl.8", "zq_flash.8")
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

USAGE = {
    "miscctl": (b"Usage:\nmiscctl [-f device] [-r]\n"
                b"miscctl [-f device] -w [-1 command] [-2 status] [-3 recovery]\n"
                b"See miscctl(8).\n"),
    "zq_flash": (b"Usage:\nzq_flash -r pages -f device [-s pages] > file \n"
                 b"zq_flash -w -f device [-s pages] < file\n"),
}


def usage_lines(tool):
    """The command lines of a tool's usage text."""
    return [line for line in USAGE[tool].decode().splitlines()[1:] if not line.startswith("See ")]


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        m = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read())
    return m.group(1)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=600, **kw)


# --- ELF headers ----------------------------------------------------------

PT_DYNAMIC, PT_INTERP = 2, 3
EM_386, EM_ARM, EM_X86_64, EM_AARCH64 = 3, 40, 62, 183
EF_ARM_EABIMASK, EF_ARM_EABI_VER5, EF_ARM_ABI_FLOAT_HARD = 0xFF000000, 0x05000000, 0x400


def elf_header(path):
    """(machine, flags, program header types) of a little-endian ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[5] != 1:
        raise AssertionError(f"{path} is not a little-endian ELF file")
    if data[4] == 1:
        machine, = struct.unpack_from("<H", data, 18)
        phoff, = struct.unpack_from("<I", data, 28)
        flags, _, phentsize, phnum = struct.unpack_from("<IHHH", data, 36)
    else:
        machine, = struct.unpack_from("<H", data, 18)
        phoff, = struct.unpack_from("<Q", data, 32)
        flags, _, phentsize, phnum = struct.unpack_from("<IHHH", data, 48)
    types = [struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)]
    return machine, flags, types


def debian_architecture(path):
    """The Debian architecture whose code the executable holds, or None."""
    machine, flags, _ = elf_header(path)
    if machine == EM_ARM and flags & EF_ARM_EABIMASK == EF_ARM_EABI_VER5:
        return "armhf" if flags & EF_ARM_ABI_FLOAT_HARD else "armel"
    return {EM_X86_64: "amd64", EM_386: "i386", EM_AARCH64: "arm64"}.get(machine)


# --- the package ----------------------------------------------------------

_package = None


def package():
    """Builds the package once for the run; returns (path of the .deb,
    folder holding its extracted files)."""
    global _package
    if _package is None:
        try:
            _package = make_package()
        except (unittest.SkipTest, AssertionError) as e:
            _package = e
    if isinstance(_package, Exception):
        raise _package
    return _package[1], _package[2]


def make_package():
    for tool in ("cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} is not installed: scripts/install_deps.sh test installs it")
    if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        raise unittest.SkipTest(f"{BUILD_DIR} is not a configured build folder: cmake --preset host configures build/")
    out = tempfile.TemporaryDirectory(prefix="deb-")
    atexit.register(out.cleanup)
    made = run(["cpack", "-G", "DEB", "-B", out.name], cwd=BUILD_DIR)
    if made.returncode != 0:
        log = ""
        for found in glob.glob(os.path.join(out.name, "_CPack_Packages", "*", "DEB", "*.log")):
            with open(found, errors="replace") as f:
                log += f"\n{os.path.basename(found)}:\n" + "".join(f.readlines()[-30:])
        raise AssertionError("cpack failed:\n" + made.stdout.decode() + made.stderr.decode() + log)
    debs = [f for f in os.listdir(out.name) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"cpack made {debs}, not one package")
    deb = os.path.join(out.name, debs[0])
    tree = os.path.join(out.name, "tree")
    subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
    return out, deb, tree


def control_fields(deb):
    text = run(["dpkg-deb", "--field", deb]).stdout.decode()
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and name:
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


class ManualPages(unittest.TestCase):
    """The roff pages that the build made from the scdoc sources."""

    # What each page must tell: the messages of the tool, its options and the
    # record's layout.
    MUST_MENTION = {
        "miscctl.8": ["failed to find misc.", "failed to open /dev/mtdN.", "failed to read misc.",
                      "failed to write misc.", "invalid option -- 'x'",
                      "option requires an argument -- 'x'", "16384", "16416", "16448", "49152",
                      "-1 command", "-2 status", "-3 recovery", "-f device", "EXIT STATUS", "/proc/mtd",
                      "miscctl -w -1 boot-recovery -3 'recovery", "--help", "CAVEATS", "-f /dev/mtdblockN",
                      *usage_lines("miscctl")],
        "zq_flash.8": ["failed to parse number", "failed to open device.", "failed to lseek.",
                       "failed to write.", "failed to read.", "failed to write output.",
                       "failed to read input.", "failed to dump a negative page count.",
                       "invalid option -- 'x'", "option requires an argument -- 'x'",
                       "zq_flash -r 3 -s 32 -f /dev/mtd3", "EXIT STATUS", "255", "--help", "CAVEATS",
                       "-f /dev/mtdblockN",
                       *USAGE["zq_flash"].decode().rstrip("\n").split("\n")],
    }

    def page(self, name):
        path = os.path.join(BUILD_DIR, "doc", name)
        if not os.path.exists(path):
            self.fail(f"{path} was not built")
        return path

    def render(self, path):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        env.pop("MANPAGER", None)
        env.pop("PAGER", None)
        return run(["man", "--warnings", "-l", path], env=env)

    def test_pages_render_without_warnings(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed: scripts/install_deps.sh demo installs it")
        for name in PAGES:
            for path in (self.page(name), self.page(name) + ".gz"):
                with self.subTest(path=path):
                    shown = self.render(path)
                    self.assertEqual(shown.returncode, 0)
                    self.assertEqual(shown.stderr, b"")
                    self.assertIn(b"NAME", shown.stdout)

    def test_pages_tell_the_tools_messages_and_layout(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed: scripts/install_deps.sh demo installs it")
        for name in PAGES:
            # Joined lines, so that a text broken across lines still counts.
            text = " ".join(self.render(self.page(name)).stdout.decode().split())
            for wanted in self.MUST_MENTION[name]:
                with self.subTest(page=name, text=wanted):
                    self.assertIn(" ".join(wanted.split()), text)

    def test_synopsis_is_the_usage_text(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed: scripts/install_deps.sh demo installs it")
        for tool in TOOLS:
            with self.subTest(tool=tool):
                shown = self.render(self.page(tool + ".8")).stdout.decode()
                synopsis = shown[shown.index("SYNOPSIS"):shown.index("DESCRIPTION")]
                lines = [" ".join(line.split()) for line in synopsis.splitlines()[1:] if line.strip()]
                usage = [" ".join(line.split()) for line in usage_lines(tool)]
                self.assertEqual(lines, usage + [tool + " -h"])

    def test_installed_page_is_the_built_page_with_the_project_version(self):
        for name in PAGES:
            with open(self.page(name), "rb") as f:
                roff = f.read()
            with gzip.open(self.page(name) + ".gz") as f:
                self.assertEqual(f.read(), roff, name)
            self.assertIn(f'"raw-flash-tools {project_version()}"'.encode(), roff, name)


class PackageContents(unittest.TestCase):
    """dpkg-deb's view of the package that cpack makes."""

    @classmethod
    def setUpClass(cls):
        cls.deb, cls.tree = package()
        cls.fields = control_fields(cls.deb)

    def expected_architecture(self):
        arch = debian_architecture(os.path.join(BUILD_DIR, "miscctl"))
        self.assertIsNotNone(arch, "the built executable's architecture has no Debian name")
        return arch

    def test_control_fields(self):
        f = self.fields
        self.assertEqual(f.get("Package"), PACKAGE)
        self.assertEqual(f.get("Version"), project_version())
        self.assertEqual(f.get("Architecture"), self.expected_architecture())
        self.assertRegex(f.get("Maintainer", ""), r"^\S.* <[^<>@\s]+@[^<>@\s]+>$")
        self.assertIn("Installed-Size", f)
        summary, _, extended = f.get("Description", "").partition("\n")
        self.assertTrue(summary and len(summary) <= 80, summary)
        self.assertIn("miscctl", extended)
        self.assertIn("zq_flash", extended)
        # Static executables need nothing at run time.
        for name in ("Depends", "Pre-Depends", "Recommends"):
            self.assertNotIn(name, f)

    def test_file_name_names_package_version_and_architecture(self):
        self.assertEqual(os.path.basename(self.deb),
                         f"{PACKAGE}_{project_version()}_{self.expected_architecture()}.deb")

    def test_contents_are_the_tools_their_pages_and_the_package_documents(self):
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout.decode().splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(files, {
            "./usr/bin/miscctl": "-rwxr-xr-x",
            "./usr/bin/zq_flash": "-rwxr-xr-x",
            "./usr/share/man/man8/miscctl.8.gz": "-rw-r--r--",
            "./usr/share/man/man8/zq_flash.8.gz": "-rw-r--r--",
            f"./usr/share/doc/{PACKAGE}/copyright": "-rw-r--r--",
            f"./usr/share/doc/{PACKAGE}/changelog.gz": "-rw-r--r--",
            f"./usr/share/lintian/overrides/{PACKAGE}": "-rw-r--r--",
        })

    def test_lintian_reports_no_error_or_warning(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed: scripts/install_deps.sh test installs it")
        # lintian leaves files of its own in its temporary folder.
        with tempfile.TemporaryDirectory(prefix="lintian-") as scratch:
            checked = run(["lintian", "--fail-on", "error,warning", self.deb], env=dict(os.environ, TMPDIR=scratch))
        report = checked.stdout.decode()
        found = [line for line in report.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(found, [], report)
        self.assertEqual(checked.returncode, 0, report + checked.stderr.decode())

    def test_copyright_file_is_machine_readable_with_the_licence_of_the_source(self):
        with open(os.path.join(self.tree, "usr", "share", "doc", PACKAGE, "copyright")) as f:
            copyright_file = f.read()
        self.assertTrue(copyright_file.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nFiles: *\n", copyright_file)
        # The stand-alone licence paragraph holds LICENSE's text from its
        # first paragraph on, each line indented by one space, "." for a
        # blank line.
        with open(os.path.join(SOURCE_DIR, "LICENSE")) as f:
            licence = f.read()
        self.assertTrue(licence.startswith("MIT License\n"))
        text = licence[licence.index("Permission is hereby granted"):].rstrip("\n").split("\n")
        paragraph = "\nLicense: Expat\n" + "".join(f" {line}\n" if line else " .\n" for line in text)
        self.assertTrue(copyright_file.endswith(paragraph), copyright_file)

    def test_changelog_is_debian_native_with_this_version_on_top(self):
        with gzip.open(os.path.join(self.tree, "usr", "share", "doc", PACKAGE, "changelog.gz")) as f:
            changelog = f.read().decode()
        self.assertRegex(changelog.split("\n", 1)[0],
                         rf"^{re.escape(PACKAGE)} \({re.escape(project_version())}\) \w+; urgency=\w+$")
        self.assertRegex(changelog, r"\n -- \S.* <[^<>@\s]+@[^<>@\s]+>  \w{3}, \d{1,2} \w{3} \d{4} ")

    def test_executables_are_static_and_of_the_build(self):
        for tool in TOOLS:
            packaged = os.path.join(self.tree, "usr", "bin", tool)
            with self.subTest(tool=tool):
                machine, flags, types = elf_header(packaged)
                self.assertEqual((machine, flags), elf_header(os.path.join(BUILD_DIR, tool))[:2])
                self.assertNotIn(PT_INTERP, types)
                self.assertNotIn(PT_DYNAMIC, types)

    def test_pages_are_the_built_pages(self):
        for name in PAGES:
            with gzip.open(os.path.join(self.tree, "usr", "share", "man", "man8", name + ".gz")) as f:
                packaged = f.read()
            with open(os.path.join(BUILD_DIR, "doc", name), "rb") as f:
                self.assertEqual(packaged, f.read(), name)


def sudo_runs(command):
    """Whether sudo runs command for this user without a password."""
    return bool(shutil.which("sudo")) and run(["sudo", "-n", "-l", command]).returncode == 0


def as_root():
    """The command prefix that runs dpkg as root: none for root, sudo for a
    user that may run dpkg with it without a password, else None."""
    if os.geteuid() == 0:
        return []
    if sudo_runs("dpkg"):
        return ["sudo", "-n"]
    return None


class InstalledPackage(unittest.TestCase):
    """dpkg -i, the tools from the PATH, dpkg -r."""

    @classmethod
    def setUpClass(cls):
        cls.as_root = as_root()
        if cls.as_root is None:
            raise unittest.SkipTest("installing a package with dpkg needs root: it runs as root, or for a user"
                                    " whom sudo lets run dpkg without a password")
        if shutil.which("dpkg") is None:
            raise unittest.SkipTest("dpkg is not installed: it runs on Debian")
        status = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout.decode()
        if "installed" in status.split():
            raise unittest.SkipTest(f"{PACKAGE} is already installed here; not replacing it: "
                                    f"it runs after dpkg -r {PACKAGE}")
        cls.deb, _ = package()
        native = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        if control_fields(cls.deb).get("Architecture") != native:
            raise unittest.SkipTest(f"the package is not for this machine's architecture ({native}): "
                                    "it runs on the host build's package")
        installed = run(cls.as_root + ["dpkg", "-i", cls.deb])
        if installed.returncode != 0:
            run(cls.as_root + ["dpkg", "-r", PACKAGE])
            raise AssertionError("dpkg -i failed:\n" + installed.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        removed = run(cls.as_root + ["dpkg", "-r", PACKAGE])
        left = [p for p in ("/usr/bin/miscctl", "/usr/bin/zq_flash") if os.path.exists(p)]
        if removed.returncode != 0 or left:
            raise AssertionError(f"dpkg -r failed ({removed.stderr.decode()}) or left {left}")

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="installed-")
        self.addCleanup(self.dir.cleanup)
        self.env = {"PATH": SYSTEM_PATH}

    def tool(self, name):
        path = shutil.which(name, path=SYSTEM_PATH)
        self.assertEqual(path, os.path.join("/usr/bin", name))
        return path

    def test_dpkg_knows_the_files(self):
        listed = run(["dpkg", "-L", PACKAGE]).stdout.decode().split()
        for path in ("/usr/bin/miscctl", "/usr/bin/zq_flash",
                     "/usr/share/man/man8/miscctl.8.gz", "/usr/share/man/man8/zq_flash.8.gz"):
            self.assertIn(path, listed)
        self.assertEqual(run(["man", "-w", "8", "zq_flash"]).stdout.decode().strip(),
                         "/usr/share/man/man8/zq_flash.8.gz")

    def test_usage(self):
        for tool in TOOLS:
            self.tool(tool)
            for word in ("-h", "--help"):
                with self.subTest(tool=tool, word=word):
                    shown = run([tool, word], env=self.env)
                    self.assertEqual((shown.returncode, shown.stdout, shown.stderr), (0, b"", USAGE[tool]))

    def test_zq_flash_restores_and_dumps_an_image_file(self):
        self.tool("zq_flash")
        image = os.path.join(self.dir.name, "image")
        data = bytes(range(1, 251)) * 4  # 1000 bytes, two pages with the padding
        with tempfile.TemporaryFile() as source:
            source.write(data)
            source.seek(0)
            restored = run(["zq_flash", "-w", "-s", "2", "-f", image], stdin=source, env=self.env,
                           preexec_fn=lambda: os.umask(0o022))
        self.assertEqual((restored.returncode, restored.stderr), (0, b""))
        self.assertEqual(os.stat(image).st_mode & 0o777, 0o644)
        with open(image, "rb") as f:
            self.assertEqual(f.read(), bytes(1024) + data + bytes(24))
        # One page asked for, a whole chunk read: the image ends after page 3.
        dumped = run(["zq_flash", "-r", "1", "-s", "2", "-f", image], env=self.env)
        self.assertEqual((dumped.returncode, dumped.stdout, dumped.stderr), (0, data + bytes(24), b""))

    def miscctl_on(self, table, image, *args):
        """Runs the installed miscctl on table as /proc/mtd and image as
        /dev/mtd4; returns the result and the image afterwards."""
        with Flash(table, {4: image}) as flash:
            return flash.run(self.tool("miscctl"), *args), flash.image(4)

    def test_miscctl_reads_and_writes_the_message(self):
        table = mtd_table((0, 0x40000, "boot loader"), (3, 0x20000, "miscdata"), (4, 0x20000, "misc"))
        before = bytes([0xA5]) * RECORD_AT + record(status=b"OKAY", recovery=b"recovery\n--show_text")
        before += bytes([0x5A]) * (0x20000 - len(before))
        shown, _ = self.miscctl_on(table, before)
        self.assertEqual((shown.rc, shown.err), (0, b""))
        self.assertEqual(shown.out, b"command=\nstatus=OKAY\nrecovery=recovery\n--show_text\n")

        written, after = self.miscctl_on(table, before, "-w", "-1", "boot-recovery", "-3", "recovery\n--wipe_data")
        self.assertEqual((written.rc, written.out, written.err), (0, b"", b""))
        self.assertEqual(after, before[:RECORD_AT] + record(b"boot-recovery", b"OKAY", b"recovery\n--wipe_data")
                         + before[RECORD_AT + RECORD_SIZE:])

    def test_miscctl_without_misc_fails_with_status_1(self):
        shown, _ = self.miscctl_on(mtd_table((0, 0x20000, "mis")), bytes(0x20000))
        self.assertEqual((shown.rc, shown.out, shown.err),
                         (1, b"command=\nstatus=\nrecovery=\n", b"failed to find misc.\n"))


if __name__ == "__main__":
    unittest.main()
