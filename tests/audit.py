#!/usr/bin/env python3
"""Audits of the target executables against the oldest supported target:
an ARMv4T core running Linux 2.6.16 with the ARM EABI.

  audit.py syscalls LOGDIR
      Reads every qemu-arm strace log in LOGDIR (written with
      "qemu-arm -d strace -D LOGDIR/NAME.log ..."), and fails when a system
      call that Linux 2.6.16 lacks on ARM EABI was made, unless musl retries
      it with an older call when the kernel answers ENOSYS.

  audit.py instructions EXE...
      Disassembles each executable and lists every instruction newer than
      ARMv4T with the function it is in, and where that function comes from
      when the linker map EXE.map is there.  Fails when such an instruction
      is in a function the program can reach from its entry point; those
      that musl selects at run time only on a core that has them, and those
      in functions nothing reaches, are listed without failing.

Exit status: 0 when the audit passes, 1 when it fails, 2 on bad usage.
"""

import bisect
import collections
import os
import re
import struct
import subprocess
import sys

# --- system calls -----------------------------------------------------------

# The ARM EABI system calls of Linux 2.6.16, by number.  The old ABI's calls
# that the EABI dropped (time, stime, alarm, utime, getrlimit, select,
# readdir, mmap, socketcall, syscall, ipc) are not among them.
LINUX_2_6_16_ARM_EABI = {
    0: "restart_syscall", 1: "exit", 2: "fork", 3: "read", 4: "write",
    5: "open", 6: "close", 8: "creat", 9: "link", 10: "unlink",
    11: "execve", 12: "chdir", 14: "mknod", 15: "chmod", 16: "lchown",
    19: "lseek", 20: "getpid", 21: "mount", 23: "setuid", 24: "getuid",
    26: "ptrace", 29: "pause", 33: "access", 34: "nice", 36: "sync",
    37: "kill", 38: "rename", 39: "mkdir", 40: "rmdir", 41: "dup",
    42: "pipe", 43: "times", 45: "brk", 46: "setgid", 47: "getgid",
    49: "geteuid", 50: "getegid", 51: "acct", 52: "umount2", 54: "ioctl",
    55: "fcntl", 57: "setpgid", 60: "umask", 61: "chroot", 62: "ustat",
    63: "dup2", 64: "getppid", 65: "getpgrp", 66: "setsid",
    67: "sigaction", 70: "setreuid", 71: "setregid", 72: "sigsuspend",
    73: "sigpending", 74: "sethostname", 75: "setrlimit", 77: "getrusage",
    78: "gettimeofday", 79: "settimeofday", 80: "getgroups",
    81: "setgroups", 83: "symlink", 85: "readlink", 86: "uselib",
    87: "swapon", 88: "reboot", 91: "munmap", 92: "truncate",
    93: "ftruncate", 94: "fchmod", 95: "fchown", 96: "getpriority",
    97: "setpriority", 99: "statfs", 100: "fstatfs", 103: "syslog",
    104: "setitimer", 105: "getitimer", 106: "stat", 107: "lstat",
    108: "fstat", 111: "vhangup", 114: "wait4", 115: "swapoff",
    116: "sysinfo", 118: "fsync", 119: "sigreturn", 120: "clone",
    121: "setdomainname", 122: "uname", 124: "adjtimex", 125: "mprotect",
    126: "sigprocmask", 128: "init_module", 129: "delete_module",
    131: "quotactl", 132: "getpgid", 133: "fchdir", 134: "bdflush",
    135: "sysfs", 136: "personality", 138: "setfsuid", 139: "setfsgid",
    140: "_llseek", 141: "getdents", 142: "_newselect", 143: "flock",
    144: "msync", 145: "readv", 146: "writev", 147: "getsid",
    148: "fdatasync", 149: "_sysctl", 150: "mlock", 151: "munlock",
    152: "mlockall", 153: "munlockall", 154: "sched_setparam",
    155: "sched_getparam", 156: "sched_setscheduler",
    157: "sched_getscheduler", 158: "sched_yield",
    159: "sched_get_priority_max", 160: "sched_get_priority_min",
    161: "sched_rr_get_interval", 162: "nanosleep", 163: "mremap",
    164: "setresuid", 165: "getresuid", 168: "poll", 169: "nfsservctl",
    170: "setresgid", 171: "getresgid", 172: "prctl", 173: "rt_sigreturn",
    174: "rt_sigaction", 175: "rt_sigprocmask", 176: "rt_sigpending",
    177: "rt_sigtimedwait", 178: "rt_sigqueueinfo", 179: "rt_sigsuspend",
    180: "pread64", 181: "pwrite64", 182: "chown", 183: "getcwd",
    184: "capget", 185: "capset", 186: "sigaltstack", 187: "sendfile",
    190: "vfork", 191: "ugetrlimit", 192: "mmap2", 193: "truncate64",
    194: "ftruncate64", 195: "stat64", 196: "lstat64", 197: "fstat64",
    198: "lchown32", 199: "getuid32", 200: "getgid32", 201: "geteuid32",
    202: "getegid32", 203: "setreuid32", 204: "setregid32",
    205: "getgroups32", 206: "setgroups32", 207: "fchown32",
    208: "setresuid32", 209: "getresuid32", 210: "setresgid32",
    211: "getresgid32", 212: "chown32", 213: "setuid32", 214: "setgid32",
    215: "setfsuid32", 216: "setfsgid32", 217: "getdents64",
    218: "pivot_root", 219: "mincore", 220: "madvise", 221: "fcntl64",
    224: "gettid", 225: "readahead", 226: "setxattr", 227: "lsetxattr",
    228: "fsetxattr", 229: "getxattr", 230: "lgetxattr", 231: "fgetxattr",
    232: "listxattr", 233: "llistxattr", 234: "flistxattr",
    235: "removexattr", 236: "lremovexattr", 237: "fremovexattr",
    238: "tkill", 239: "sendfile64", 240: "futex",
    241: "sched_setaffinity", 242: "sched_getaffinity", 243: "io_setup",
    244: "io_destroy", 245: "io_getevents", 246: "io_submit",
    247: "io_cancel", 248: "exit_group", 249: "lookup_dcookie",
    250: "epoll_create", 251: "epoll_ctl", 252: "epoll_wait",
    253: "remap_file_pages", 256: "set_tid_address", 257: "timer_create",
    258: "timer_settime", 259: "timer_gettime", 260: "timer_getoverrun",
    261: "timer_delete", 262: "clock_settime", 263: "clock_gettime",
    264: "clock_getres", 265: "clock_nanosleep", 266: "statfs64",
    267: "fstatfs64", 268: "tgkill", 269: "utimes", 270: "arm_fadvise64_64",
    271: "pciconfig_iobase", 272: "pciconfig_read", 273: "pciconfig_write",
    274: "mq_open", 275: "mq_unlink", 276: "mq_timedsend",
    277: "mq_timedreceive", 278: "mq_notify", 279: "mq_getsetattr",
    280: "waitid", 281: "socket", 282: "bind", 283: "connect",
    284: "listen", 285: "accept", 286: "getsockname", 287: "getpeername",
    288: "socketpair", 289: "send", 290: "sendto", 291: "recv",
    292: "recvfrom", 293: "shutdown", 294: "setsockopt", 295: "getsockopt",
    296: "sendmsg", 297: "recvmsg", 298: "semop", 299: "semget",
    300: "semctl", 301: "msgsnd", 302: "msgrcv", 303: "msgget",
    304: "msgctl", 305: "shmat", 306: "shmdt", 307: "shmget",
    308: "shmctl",
}

# The ARM private calls of 2.6.16 (numbers from 0xf0000 on); qemu-arm
# handles them itself and does not log them, but they are allowed.
ARM_PRIVATE_2_6_16 = {"breakpoint", "cacheflush", "usr26", "usr32", "set_tls"}

# Later ARM EABI calls, with the first release that has them on ARM.  The
# calls from 309 to 321 are in the 2.6.18 table; whether 2.6.16 has them too
# is not established, so they count as missing.  The *at calls (322 to 334)
# reached ARM in 2.6.19 (and 2.6.18.6), later than on other machines.
LATER_ARM_EABI = {
    309: ("add_key", "2.6.18?"), 310: ("request_key", "2.6.18?"),
    311: ("keyctl", "2.6.18?"), 312: ("semtimedop", "2.6.18?"),
    313: ("vserver", "2.6.18?"), 314: ("ioprio_set", "2.6.18?"),
    315: ("ioprio_get", "2.6.18?"), 316: ("inotify_init", "2.6.18?"),
    317: ("inotify_add_watch", "2.6.18?"), 318: ("inotify_rm_watch", "2.6.18?"),
    319: ("mbind", "2.6.18?"), 320: ("get_mempolicy", "2.6.18?"),
    321: ("set_mempolicy", "2.6.18?"),
    322: ("openat", "2.6.19"), 323: ("mkdirat", "2.6.19"),
    324: ("mknodat", "2.6.19"), 325: ("fchownat", "2.6.19"),
    326: ("futimesat", "2.6.19"), 327: ("fstatat64", "2.6.19"),
    328: ("unlinkat", "2.6.19"), 329: ("renameat", "2.6.19"),
    330: ("linkat", "2.6.19"), 331: ("symlinkat", "2.6.19"),
    332: ("readlinkat", "2.6.19"), 333: ("fchmodat", "2.6.19"),
    334: ("faccessat", "2.6.19"), 335: ("pselect6", "2.6.19"),
    336: ("ppoll", "2.6.19"), 337: ("unshare", "2.6.19"),
    338: ("set_robust_list", "2.6.19"), 339: ("get_robust_list", "2.6.19"),
    340: ("splice", "2.6.19"), 341: ("sync_file_range2", "2.6.20"),
    342: ("tee", "2.6.19"), 343: ("vmsplice", "2.6.19"),
    344: ("move_pages", "2.6.19"), 345: ("getcpu", "2.6.19"),
    346: ("epoll_pwait", "2.6.19"), 347: ("kexec_load", "2.6.21"),
    348: ("utimensat", "2.6.22"), 349: ("signalfd", "2.6.22"),
    350: ("timerfd_create", "2.6.25"), 351: ("eventfd", "2.6.22"),
    352: ("fallocate", "2.6.23"), 353: ("timerfd_settime", "2.6.25"),
    354: ("timerfd_gettime", "2.6.25"), 355: ("signalfd4", "2.6.27"),
    356: ("eventfd2", "2.6.27"), 357: ("epoll_create1", "2.6.27"),
    358: ("dup3", "2.6.27"), 359: ("pipe2", "2.6.27"),
    360: ("inotify_init1", "2.6.27"), 361: ("preadv", "2.6.30"),
    362: ("pwritev", "2.6.30"), 363: ("rt_tgsigqueueinfo", "2.6.31"),
    364: ("perf_event_open", "2.6.31"), 365: ("recvmmsg", "2.6.33"),
    366: ("accept4", "2.6.36"), 367: ("fanotify_init", "2.6.37"),
    368: ("fanotify_mark", "2.6.37"), 369: ("prlimit64", "2.6.36"),
    370: ("name_to_handle_at", "2.6.39"), 371: ("open_by_handle_at", "2.6.39"),
    372: ("clock_adjtime", "2.6.39"), 373: ("syncfs", "2.6.39"),
    374: ("sendmmsg", "3.0"), 375: ("setns", "3.0"),
    376: ("process_vm_readv", "3.2"), 377: ("process_vm_writev", "3.2"),
    378: ("kcmp", "3.5"), 379: ("finit_module", "3.8"),
    380: ("sched_setattr", "3.14"), 381: ("sched_getattr", "3.14"),
    382: ("renameat2", "3.15"), 383: ("seccomp", "3.17"),
    384: ("getrandom", "3.17"), 385: ("memfd_create", "3.17"),
    386: ("bpf", "3.18"), 387: ("execveat", "4.0"),
    388: ("userfaultfd", "4.3"), 389: ("membarrier", "4.3"),
    390: ("mlock2", "4.4"), 391: ("copy_file_range", "4.5"),
    392: ("preadv2", "4.6"), 393: ("pwritev2", "4.6"),
    394: ("pkey_mprotect", "4.9"), 395: ("pkey_alloc", "4.9"),
    396: ("pkey_free", "4.9"), 397: ("statx", "4.11"),
    398: ("rseq", "4.18"), 399: ("io_pgetevents", "4.18"),
    400: ("migrate_pages", "4.19"), 401: ("kexec_file_load", "5.0"),
    403: ("clock_gettime64", "5.1"), 404: ("clock_settime64", "5.1"),
    405: ("clock_adjtime64", "5.1"), 406: ("clock_getres_time64", "5.1"),
    407: ("clock_nanosleep_time64", "5.1"), 408: ("timer_gettime64", "5.1"),
    409: ("timer_settime64", "5.1"), 410: ("timerfd_gettime64", "5.1"),
    411: ("timerfd_settime64", "5.1"), 412: ("utimensat_time64", "5.1"),
    413: ("pselect6_time64", "5.1"), 414: ("ppoll_time64", "5.1"),
    416: ("io_pgetevents_time64", "5.1"), 417: ("recvmmsg_time64", "5.1"),
    418: ("mq_timedsend_time64", "5.1"), 419: ("mq_timedreceive_time64", "5.1"),
    420: ("semtimedop_time64", "5.1"), 421: ("rt_sigtimedwait_time64", "5.1"),
    422: ("futex_time64", "5.1"), 423: ("sched_rr_get_interval_time64", "5.1"),
    424: ("pidfd_send_signal", "5.1"), 425: ("io_uring_setup", "5.1"),
    426: ("io_uring_enter", "5.1"), 427: ("io_uring_register", "5.1"),
    428: ("open_tree", "5.2"), 429: ("move_mount", "5.2"),
    430: ("fsopen", "5.2"), 431: ("fsconfig", "5.2"), 432: ("fsmount", "5.2"),
    433: ("fspick", "5.2"), 434: ("pidfd_open", "5.3"), 435: ("clone3", "5.3"),
    436: ("close_range", "5.9"), 437: ("openat2", "5.6"),
    438: ("pidfd_getfd", "5.6"), 439: ("faccessat2", "5.8"),
    440: ("process_madvise", "5.10"), 441: ("epoll_pwait2", "5.11"),
    442: ("mount_setattr", "5.12"), 443: ("quotactl_fd", "5.14"),
    444: ("landlock_create_ruleset", "5.13"), 445: ("landlock_add_rule", "5.13"),
    446: ("landlock_restrict_self", "5.13"), 448: ("process_mrelease", "5.15"),
    449: ("futex_waitv", "5.16"), 450: ("set_mempolicy_home_node", "5.17"),
    451: ("cachestat", "6.5"), 452: ("fchmodat2", "6.6"),
}

# Other spellings of the same calls.
ALIASES = {"fadvise64_64": "arm_fadvise64_64", "arm_sync_file_range": "sync_file_range2"}

# Calls newer than 2.6.16 that musl (1.2.x) makes first and, when the kernel
# answers ENOSYS, replaces with older ones: call -> (fallback, musl functions).
MUSL_ENOSYS_FALLBACKS = {
    "statx": ("fstat64, stat64, lstat64", "fstat, stat, lstat, fstatat"),
    "clock_gettime64": ("clock_gettime, gettimeofday", "clock_gettime, time"),
    "clock_settime64": ("clock_settime", "clock_settime"),
    "clock_nanosleep_time64": ("clock_nanosleep, nanosleep", "nanosleep, clock_nanosleep"),
    "timer_settime64": ("timer_settime", "timer_settime"),
    "timer_gettime64": ("timer_gettime", "timer_gettime"),
    "timerfd_settime64": ("timerfd_settime", "timerfd_settime"),
    "timerfd_gettime64": ("timerfd_gettime", "timerfd_gettime"),
    "utimensat_time64": ("utimensat, futimesat, utimes", "utimensat, futimens"),
    "utimensat": ("futimesat, utimes", "utimensat, futimens"),
    "ppoll_time64": ("ppoll", "ppoll"),
    "pselect6_time64": ("pselect6, _newselect", "select, pselect"),
    "rt_sigtimedwait_time64": ("rt_sigtimedwait", "sigtimedwait"),
    "futex_time64": ("futex", "thread waits with a timeout"),
    "pipe2": ("pipe, fcntl64", "pipe2"),
    "dup3": ("dup2, fcntl64", "dup3"),
    "accept4": ("accept, fcntl64", "accept4"),
    "epoll_create1": ("epoll_create", "epoll_create1 without flags"),
    "epoll_pwait": ("epoll_wait", "epoll_wait"),
    "eventfd2": ("eventfd", "eventfd without flags"),
    "inotify_init1": ("inotify_init", "inotify_init1 without flags"),
    "signalfd4": ("signalfd, fcntl64", "signalfd"),
    "prlimit64": ("ugetrlimit, setrlimit", "getrlimit, setrlimit"),
    "faccessat2": ("faccessat", "faccessat with flags"),
}

KNOWN_2_6_16 = set(LINUX_2_6_16_ARM_EABI.values()) | ARM_PRIVATE_2_6_16
ALL_NUMBERS = dict(LINUX_2_6_16_ARM_EABI)
ALL_NUMBERS.update((n, name) for n, (name, _) in LATER_ARM_EABI.items())
LATER_BY_NAME = {name: since for name, since in LATER_ARM_EABI.values()}

# qemu 7.2 writes "PID name(arguments) = result" for each call, without the
# result for calls that do not return (exit_group), and "PID Unknown syscall
# NUMBER" for numbers it cannot name.
CALL_LINE = re.compile(r"^\d+ ([A-Za-z_][A-Za-z0-9_]*)\(")
UNKNOWN_LINE = re.compile(r"^\d+ Unknown syscall (\d+)")


def syscall_names(line):
    m = CALL_LINE.match(line)
    if m:
        return ALIASES.get(m.group(1), m.group(1))
    m = UNKNOWN_LINE.match(line)
    if m:
        number = int(m.group(1))
        return ALL_NUMBERS.get(number, "syscall_%d" % number)
    return None


def audit_syscalls(logdir):
    if not os.path.isdir(logdir):
        print("audit: %s is not a folder" % logdir)
        return 1
    seen = collections.Counter()
    where = {}
    logs = sorted(f for f in os.listdir(logdir) if os.path.isfile(os.path.join(logdir, f)))
    for name in logs:
        with open(os.path.join(logdir, name), errors="replace") as f:
            for line in f:
                call = syscall_names(line)
                if call:
                    seen[call] += 1
                    where.setdefault(call, name)
    if not seen:
        print("audit: no system call in %d log(s) in %s" % (len(logs), logdir))
        return 1

    missing, fallback = [], []
    for call in sorted(seen):
        if call in KNOWN_2_6_16:
            continue
        if call in MUSL_ENOSYS_FALLBACKS:
            fallback.append(call)
        else:
            missing.append(call)
    print("system calls in %d log(s): %s" % (len(logs), ", ".join("%s x%d" % (c, seen[c]) for c in sorted(seen))))
    for call in fallback:
        older, users = MUSL_ENOSYS_FALLBACKS[call]
        print("  %s (Linux %s): musl's %s retry with %s on ENOSYS" % (call, LATER_BY_NAME.get(call, "?"), users, older))
    if missing:
        print("FAILED: system calls that Linux 2.6.16 lacks on ARM EABI:")
        for call in missing:
            since = LATER_BY_NAME.get(call, "unknown to this audit")
            print("  %s (since %s), %d time(s), first in %s" % (call, since, seen[call], where[call]))
        return 1
    print("all of them are in Linux 2.6.16 for ARM EABI, or fall back to calls that are")
    return 0


# --- instructions -----------------------------------------------------------

CONDITIONS = "(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"

# Mnemonics (as objdump writes them, condition code aside) of instructions
# that ARMv4T lacks, with the architecture that brought them.
NEWER_THAN_V4T = [
    (r"blx|clz|bkpt|ldc2l?|stc2l?|cdp2|mcr2|mrc2", "ARMv5T"),
    (r"ldrd|strd|pld|mcrr|mrrc|qd?add|qd?sub|smla[bt][bt]|smlaw[bt]|smlal[bt][bt]|smul[bt][bt]|smulw[bt]",
     "ARMv5TE"),
    (r"bxj", "ARMv5TEJ"),
    (r"ldrex|strex|rev|rev16|revsh|[su]xta?(?:b|h|b16)|pkhbt|pkhtb|sel|[su]sat(?:16)?|usada?8|umaal"
     r"|smuadx?|smusdx?|smladx?|smlsdx?|smlaldx?|smlsldx?|smmulr?|smmlar?|smmlsr?"
     r"|(?:s|u|q|sh|uq|uh)(?:add16|add8|sub16|sub8|asx|sax|addsubx|subaddx)"
     r"|cps(?:ie|id)?|setend|srs(?:ia|ib|da|db)?|rfe(?:ia|ib|da|db)?|mcrr2|mrrc2", "ARMv6"),
    (r"ldrex[bhd]|strex[bhd]|clrex|yield|wfe|wfi|sev|sevl", "ARMv6K"),
    (r"movw|movt|bfc|bfi|[su]bfx|rbit|mls|ldrht|strht|ldrsbt|ldrsht", "ARMv6T2"),
    (r"dmb|dsb|isb|pli|dbg|smc|[su]div|ssbb|pssbb|csdb", "ARMv7"),
    (r"v[a-z0-9.]+", "VFP/NEON"),
    (r"f[a-z0-9.]+", "floating-point coprocessor"),
]
NEWER_RE = [(re.compile("^(?:%s)%s(?:\\.[nw])?$" % (pattern, CONDITIONS)), arch) for pattern, arch in NEWER_THAN_V4T]

# musl's ARM atomics and thread pointer access: __set_thread_area puts their
# addresses in __a_cas_ptr, __a_barrier_ptr and __a_gettp_ptr only when the
# kernel reports HWCAP_TLS (ARMv6K and later cores); older cores get the
# kernel's user helpers at 0xffff0fa0, 0xffff0fc0 and 0xffff0fe0 instead.
RUNTIME_SELECTED = {"__a_barrier_v6", "__a_barrier_v7", "__a_cas_v6", "__a_cas_v7", "__a_gettp_cp15"}
RUNTIME_SELECTED_WHY = "by musl, only when the kernel reports HWCAP_TLS: ARMv6K and later"

FUNCTION_LINE = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSN_LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{4,8}(?: [0-9a-f]{4})?)\s*\t(\S+)\s*(.*)$")
TARGET = re.compile(r"\b([0-9a-f]+) <[^>]+>")
PC_ADD = re.compile(r"^(?:add|sub)%s\s+\w+, pc, (?:#(-?(?:0x)?[0-9a-f]+)|\w+)$" % CONDITIONS)


def plain(operands):
    """Operands without objdump's comment."""
    return re.split(r"\s[@;]", operands)[0].strip()


def ends_flow(mnemonic, operands):
    """Whether an instruction never lets execution run on to the next one."""
    op = plain(operands)
    if mnemonic in ("b", "bx", "udf"):
        return True
    if mnemonic in ("pop", "ldm", "ldmia", "ldmfd"):
        return "pc" in op[op.find("{"):]
    return mnemonic in ("mov", "ldr") and op.startswith("pc,")


class Function:
    def __init__(self, address, name):
        self.address = address
        self.name = name
        self.insns = []    # (address, raw, mnemonic, operands)
        self.words = []    # values of the literal words placed in it


def newer_than_v4t(raw, mnemonic, operands):
    """The architecture that an instruction needs, when newer than ARMv4T."""
    m = mnemonic.lower()
    if m.startswith(".") or m == "udf":
        return None
    if m == "nop":
        # "mov r0, r0" is shown as nop too; the hint encoding is ARMv6K.
        return None if raw in ("e1a00000", "46c0") else "ARMv6K"
    if re.match("^(?:mcr|mrc|ldc|stc|cdp)l?%s$" % CONDITIONS, m) and re.match(r"^p?15,", operands):
        return "system coprocessor access (CP15)"
    if " " in raw and not re.match("^bl%s$" % CONDITIONS, m):
        return "Thumb-2"
    for pattern, arch in NEWER_RE:
        if pattern.match(m):
            return arch
    return None


def disassemble(exe):
    out = subprocess.run(["arm-linux-gnueabi-objdump", "-d", exe], check=True,
                         capture_output=True, text=True).stdout
    functions = []
    for line in out.splitlines():
        m = FUNCTION_LINE.match(line)
        if m:
            functions.append(Function(int(m.group(1), 16), m.group(2)))
            continue
        m = INSN_LINE.match(line)
        if m and functions:
            address, raw, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3), m.group(4)
            if mnemonic == ".word":
                functions[-1].words.append(int(raw, 16))
            else:
                functions[-1].insns.append((address, raw, mnemonic, operands))
    functions.sort(key=lambda f: f.address)
    return functions


def elf_facts(exe):
    """The entry point, the program header types, and the 32-bit words of
    every allocated data section of a 32-bit little-endian ELF file."""
    with open(exe, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError("%s is not a 32-bit little-endian ELF file" % exe)
    (e_type, e_machine, _, e_entry, e_phoff, e_shoff, e_flags, _, e_phentsize, e_phnum,
     e_shentsize, e_shnum, _) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
    phdr_types = [struct.unpack_from("<I", data, e_phoff + i * e_phentsize)[0] for i in range(e_phnum)]
    words = []
    for i in range(e_shnum):
        (_, sh_type, sh_flags, sh_addr, sh_offset, sh_size, _, _, _, _) = \
            struct.unpack_from("<IIIIIIIIII", data, e_shoff + i * e_shentsize)
        SHF_ALLOC, SHF_EXECINSTR, SHT_NOBITS, SHT_ARM_EXIDX = 0x2, 0x4, 8, 0x70000001
        if not sh_flags & SHF_ALLOC or sh_flags & SHF_EXECINSTR or sh_type in (SHT_NOBITS, SHT_ARM_EXIDX):
            continue
        start = sh_offset + (-sh_addr % 4)
        for off in range(start, sh_offset + sh_size - 3, 4):
            words.append(struct.unpack_from("<I", data, off)[0])
    return {"machine": e_machine, "flags": e_flags, "type": e_type, "entry": e_entry,
            "phdr_types": phdr_types, "data_words": words}


def read_map(path):
    """Input sections of a GNU ld map file: sorted (address, size, origin)."""
    sections = []
    if not os.path.exists(path):
        return sections
    pending = None
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("Linker script and memory map"):
                sections.clear()
            m = re.match(r"^ (\.\S+)\s*$", line)
            if m:
                pending = m.group(1)
                continue
            m = re.match(r"^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m and (m.group(1) or pending) and m.group(1) != "*fill*":
                size = int(m.group(3), 16)
                if size:
                    sections.append((int(m.group(2), 16), size, origin_name(m.group(4).strip())))
            pending = None
    sections.sort()
    return sections


def origin_name(path):
    """"/some/where/libc.a(memcpy.lo)" -> "libc.a(memcpy.lo)"."""
    archive, paren, member = path.partition("(")
    return os.path.basename(archive) + paren + member


def audit_executable(exe):
    facts = elf_facts(exe)
    problems = []
    EM_ARM, PT_INTERP, PT_DYNAMIC, ET_EXEC = 40, 3, 2, 2
    if facts["machine"] != EM_ARM:
        problems.append("not an ARM executable")
    if facts["flags"] >> 24 != 5:
        problems.append("not EABI version 5")
    if facts["type"] != ET_EXEC or PT_INTERP in facts["phdr_types"] or PT_DYNAMIC in facts["phdr_types"]:
        problems.append("not a statically linked executable")

    functions = disassemble(exe)
    starts = [f.address for f in functions]
    index_of = {f.address: i for i, f in enumerate(functions)}

    def containing(address):
        i = bisect.bisect_right(starts, address & ~1) - 1
        return i if i >= 0 else None

    # Calls, branches and literal words that hold code addresses make the
    # edges; a function that does not end in a jump may run on into the next.
    edges = [set() for _ in functions]
    for i, f in enumerate(functions):
        for _, _, mnemonic, operands in f.insns:
            if re.match("^b(?:l|lx|x)?%s$" % CONDITIONS, mnemonic):
                for t in TARGET.findall(operands):
                    j = containing(int(t, 16))
                    if j is not None and j != i:
                        edges[i].add(j)
        # Code addresses come as literal words: absolute, or relative to the
        # pc of an "add rD, pc, rN" that adds the loaded word.
        bases = [0]
        for address, _, mnemonic, operands in f.insns:
            m = PC_ADD.match(mnemonic + " " + plain(operands))
            if m and m.group(1) is None:
                bases.append(address + 8)
            elif m:
                offset = int(m.group(1), 0)
                target = (address + 8 + (-offset if mnemonic.startswith("sub") else offset)) & ~1
                if target in index_of:
                    edges[i].add(index_of[target])
        for w in f.words:
            for base in bases:
                target = (w + base) & 0xfffffffe
                if target in index_of:
                    edges[i].add(index_of[target])
        if f.insns and i + 1 < len(functions) and not ends_flow(*f.insns[-1][2:]):
            edges[i].add(i + 1)

    roots = set()
    entry = containing(facts["entry"])
    if entry is None:
        problems.append("entry point outside the disassembled code")
    else:
        roots.add(entry)
    for w in facts["data_words"]:
        if (w & ~1) in index_of:
            roots.add(index_of[w & ~1])
    reachable = set()
    todo = list(roots)
    while todo:
        i = todo.pop()
        if i in reachable:
            continue
        reachable.add(i)
        todo.extend(edges[i] - reachable)

    sections = read_map(exe + ".map")
    section_starts = [s[0] for s in sections]

    def origin(address):
        k = bisect.bisect_right(section_starts, address) - 1
        if k >= 0 and address < sections[k][0] + sections[k][1]:
            return sections[k][2]
        return "origin unknown (no linker map)" if not sections else "origin unknown"

    findings = {"reachable": [], "runtime": [], "unreachable": []}
    for i, f in enumerate(functions):
        for address, raw, mnemonic, operands in f.insns:
            arch = newer_than_v4t(raw, mnemonic, operands)
            if not arch:
                continue
            text = "%08x %-24s %-9s %-34s %s [%s]" % (address, f.name, mnemonic, operands.split("@")[0].strip()[:34],
                                                      origin(address), arch)
            if f.name in RUNTIME_SELECTED:
                findings["runtime"].append(text)
            elif i in reachable:
                findings["reachable"].append(text)
            else:
                findings["unreachable"].append(text)

    total = sum(len(v) for v in findings.values())
    print("%s: %d functions, %d reachable; %d instruction(s) newer than ARMv4T"
          % (exe, len(functions), len(reachable), total))
    for key, title in (("reachable", "REACHABLE (fails the audit)"),
                       ("runtime", "selected at run time (" + RUNTIME_SELECTED_WHY + ")"),
                       ("unreachable", "present but unreachable")):
        if findings[key]:
            print("  %s:" % title)
            for text in findings[key]:
                print("    " + text)
    for p in problems:
        print("  FAILED: " + p)
    return 1 if problems or findings["reachable"] else 0


def audit_instructions(exes):
    status = 0
    for exe in exes:
        try:
            status |= audit_executable(exe)
        except (OSError, ValueError, subprocess.CalledProcessError) as e:
            print("audit: %s: %s" % (exe, e))
            status = 1
    return status


def main(argv):
    if len(argv) == 3 and argv[1] == "syscalls":
        return audit_syscalls(argv[2])
    if len(argv) >= 3 and argv[1] == "instructions":
        return audit_instructions(argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
