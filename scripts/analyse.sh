#!/bin/sh
# Static analysis of the tools and their layers: clang-tidy with the
# checked-in .clang-tidy, and cppcheck with cppcheck/suppressions.txt, both
# over the compile commands of a build folder (CMAKE_EXPORT_COMPILE_COMMANDS).
#
#   scripts/analyse.sh BUILD_DIR
#
# Exits non-zero on any finding.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
[ -f "$build_dir/compile_commands.json" ] || { echo "$0: no compile_commands.json in $build_dir" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
print("\n".join(sorted(seen)), file=open(out + ".files", "w"))
PY

status=0
echo "clang-tidy:"
clang_tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
while read -r file; do
    "$clang_tidy" --quiet -p "$work" "$file" 2>"$work/tidy.err" || status=1
    grep -v -e '^[0-9]* warnings\? generated\.$' -e '^Suppressed [0-9]* warnings' \
            -e '^Use -header-filter=' "$work/tidy.err" >&2 || true
done <"$work/compile_commands.json.files"

echo "cppcheck:"
cppcheck --project="$work/compile_commands.json" --enable=all --inconclusive --std=c++20 \
         --library=posix --suppressions-list="$source_dir/cppcheck/suppressions.txt" \
         --error-exitcode=1 --quiet --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
         --cppcheck-build-dir="$work" || status=1

[ $status -eq 0 ] && echo "no findings"
exit $status
