# Reads a partition table in /proc/mtd's own form:
#
#   dev:    size   erasesize  name
#   mtd0: 00040000 00020000 "boot loader"
#   mtd1: 00020000 00020000 "misc" ro
#
# and prints what the caller asks for with -v show=WHAT:
#
#   layout   (the default) the table checked as the virtual device takes it:
#            numbered from mtd0 in order, sizes in hexadecimal and whole
#            erase blocks, one erase size for all, no ')' in a name, "ro"
#            after the name for a read-only partition.  Prints the flash's
#            size, the erase size, the driver's partition list
#            (SIZE(NAME)[ro],...) and then one "OFFSET SIZE" line for each
#            partition, in bytes; the partitions follow each other from
#            byte 0.
#   number   the same checks; prints the number N of the partition whose
#            name is -v partition=NAME, nothing when there is none.
#   numbers  the number N of each mtdN line, one a line, unchecked: for the
#            table that the kernel itself wrote.
#
# A table that fails the checks gets one line "WHO: TABLE line N: WHAT" on
# standard error (-v who=WHO, -v table=TABLE as the user named it) and exit
# status 1.  Runs under mawk, gawk and busybox awk (the virtual device's).

function hex(text,    i, v) {
    v = 0
    for (i = 1; i <= length(text); i++)
        v = v * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
    return v
}

# One message is one write, through cat: /dev/stderr is not there on every
# system that runs this.
function complain(text) {
    printf "%s: %s\n", who, text | "cat 1>&2"
    close("cat 1>&2")
    failed = 1
    exit 1
}

function bad(what) {
    complain(table " line " NR ": " what)
}

BEGIN {
    if (show == "")
        show = "layout"
    if (table == "")
        table = FILENAME
}

show == "numbers" {
    if (match($0, /^mtd[0-9]+:/))
        print substr($0, 4, RLENGTH - 4)
    next
}

NR == 1 && /^dev:/ { next }
/^[ \t]*$/ { next }
{
    if (!match($0, /^mtd[0-9]+: [0-9a-fA-F]+ [0-9a-fA-F]+ "[^"]+"( ro)?$/))
        bad("not mtdN: SIZE ERASESIZE \"NAME\" [ro]")
    split($0, w, " ")
    if (substr(w[1], 4) + 0 != count)
        bad("mtd" count " expected: the partitions are numbered from mtd0 in order")
    size = hex(w[2])
    erase = hex(w[3])
    name = $0
    sub(/^[^"]*"/, "", name)
    sub(/"( ro)?$/, "", name)
    if (index(name, ")"))
        bad("a name holds no )")
    if (erase == 0 || erase % 512)
        bad("the erase size is not a whole number of 512-byte pages")
    if (count && erase != first_erase)
        bad("the erase size differs from the first partition's")
    if (size == 0 || size % erase)
        bad("the size is not a whole number of erase blocks")
    if (!count)
        first_erase = erase
    if (name == partition && found == "")
        found = count
    parts = parts (count ? "," : "") "0x" w[2] "(" name ")" ($0 ~ / ro$/ ? "ro" : "")
    places = places sprintf("%.0f %.0f\n", total, size)
    total += size
    count++
}

END {
    if (failed || show == "numbers")
        exit failed
    if (!count)
        complain(table ": no partitions")
    if (show == "number") {
        if (found != "")
            print found
    } else
        printf "%.0f\n%.0f\n%s\n%s", total, first_erase, parts, places
}
