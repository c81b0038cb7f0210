# Sourced by the set-up scripts that report how long their stages take.

# The time since $1 (seconds since the epoch), as "42s" or "3m 05s".
since() {
    t=$(($(date +%s) - $1))
    if [ $t -ge 60 ]; then
        printf '%dm %02ds' $((t / 60)) $((t % 60))
    else
        printf '%ds' $t
    fi
}
