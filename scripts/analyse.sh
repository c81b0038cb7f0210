#!/bin/sh
# Static analysis of the tree:
#  - clang-tidy with the checked-in .clang-tidy, and cppcheck with
#    cppcheck/suppressions.txt, over the tools and their layers, from the
#    compile commands of a build folder (CMAKE_EXPORT_COMPILE_COMMANDS);
#  - clang-format over every C and C++ file, each of which must be laid out
#    as its .clang-format says already;
#  - shellcheck over every shell script (by name, *.sh, or by its #! line),
#    as POSIX sh, with .shellcheckrc;
#  - flake8 over every Python file, with .flake8.
# The tree's files are those git tracks, and new ones that git does not
# ignore outside any build folder (one that holds a CMakeCache.txt), so that
# a build in any folder of the tree adds none.
#
#   scripts/analyse.sh BUILD_DIR
#
# Prints each check's findings under its name, or the one line "no
# findings"; exits non-zero on any finding.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
[ -f "$build_dir/compile_commands.json" ] || { echo "$0: no compile_commands.json in $build_dir" >&2; exit 2; }
cd "$source_dir"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "$0: $source_dir is no git work tree" >&2; exit 2; }

status=0
for tool in cppcheck clang-format shellcheck flake8; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install_deps.sh test)"; status=1; }
done
clang_tidy=$(command -v clang-tidy-14 || command -v clang-tidy) || { echo "clang-tidy is not installed"; status=1; }
[ $status -eq 0 ] || exit $status

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree's files, one a line: the new ones less those under a folder that
# holds a CMakeCache.txt (the whole tree, for a build in the source folder).
git ls-files --others --exclude-standard >"$work/new"
{
    git ls-files --cached
    awk '
        FNR == NR {
            if ($0 == "CMakeCache.txt")
                in_source = 1
            else if (sub(/\/CMakeCache\.txt$/, ""))
                build[$0 "/"] = 1
            next
        }
        in_source { next }
        {
            for (folder in build)
                if (index($0, folder) == 1)
                    next
            print
        }' "$work/new" "$work/new"
} | while read -r file; do
    if [ -f "$file" ]; then printf '%s\n' "$file"; fi
done >"$work/tree"

# named NAME SHEBANG: the tree's files whose paths match the pattern NAME, or
# whose first lines match SHEBANG.
named() {
    awk -v name="$1" -v shebang="$2" '
        $0 ~ name { print; next }
        { first = ""; getline first <$0; close($0); if (first ~ shebang) print }' "$work/tree"
}

# The files of each check, NUL-separated for xargs -0.
grep -E '\.(c|cc|cpp|h|hpp)$' "$work/tree" | tr '\n' '\0' >"$work/c_files" || true
named '\\.sh$' '^#!.*[/ ]sh$' | tr '\n' '\0' >"$work/shell_files"
named '\\.py$' '^#!.*python3$' | tr '\n' '\0' >"$work/python_files"

# Only the deliverable sources, each once: the build also compiles tests and
# fuzz targets, some of them from the same sources.
python3 - "$source_dir" "$build_dir/compile_commands.json" "$work/compile_commands.json" <<'PY'
import json, os, sys
source_dir, database, out = sys.argv[1:]
dirs = [os.path.join(source_dir, d) + os.sep for d in ("boot_message_tool", "page_tool", "lib")]
seen, kept = set(), []
for entry in json.load(open(database)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if any(path.startswith(d) for d in dirs) and path not in seen:
        seen.add(path)
        kept.append(entry)
if not kept:
    sys.exit("no deliverable sources in " + database)
json.dump(kept, open(out, "w"), indent=1)
open(out + ".files", "w").write("".join(path + "\0" for path in sorted(seen)))
PY

# check NAME COMMAND...: runs COMMAND, and prints what it says under NAME
# when it says anything or fails.  clang-tidy's counts of the warnings it
# generated and suppressed are no findings.
check() {
    name=$1
    shift
    code=0
    "$@" >"$work/said" 2>&1 || code=$?
    grep -v -e '^[0-9]* warnings\? generated\.$' -e '^Suppressed [0-9]* warnings' \
            -e '^Use -header-filter=' "$work/said" >"$work/found" || true
    if [ $code -eq 0 ] && [ ! -s "$work/found" ]; then
        return 0
    fi
    echo "$name:"
    if [ -s "$work/found" ]; then
        cat "$work/found"
    else
        echo "$name failed (exit status $code), without a message"
    fi
    status=1
}

check clang-tidy xargs -0 -r "$clang_tidy" --quiet -p "$work" <"$work/compile_commands.json.files"
check cppcheck cppcheck --project="$work/compile_commands.json" --enable=all --inconclusive --std=c++20 \
      --library=posix --suppressions-list="$source_dir/cppcheck/suppressions.txt" \
      --error-exitcode=1 --quiet --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
      --cppcheck-build-dir="$work"
check clang-format xargs -0 -r clang-format --dry-run --Werror <"$work/c_files"
check shellcheck xargs -0 -r shellcheck -s sh -f gcc <"$work/shell_files"
# One process: flake8's pool needs a shared-memory mount, which a chroot may
# lack, and a dozen files gain nothing from it.
check flake8 xargs -0 -r flake8 --jobs=1 <"$work/python_files"

if [ $status -eq 0 ]; then
    echo "no findings"
fi
exit $status
