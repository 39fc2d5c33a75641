#!/bin/sh
# syscalls_per_file.sh OPEN_BENCH [FILES [THREADS]]: the system calls per file of each kind of open of
# open_bench, by strace -c -f of one and of six rounds (the difference is five rounds of FILES files).
set -eu
bench=$1
files=${2:-2000}
threads=${3:-1}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for what in dos none walk host; do
    strace -c -f -o "$out/1" "$bench" "$files" "$threads" "$what" 1 >/dev/null
    strace -c -f -o "$out/6" "$bench" "$files" "$threads" "$what" 6 >/dev/null
    echo "$what: system calls per file ($files files, $threads threads)"
    awk -v files="$files" '
        FNR == 1 { run++ }
        $NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $4 ~ /^[0-9]+$/ { calls[run, $NF] = $4; names[$NF] = 1 }
        END {
            total = 0
            for (n in names) {
                d = (calls[2, n] - calls[1, n]) / (5 * files)
                if (d >= 0.05) { printf "  %-14s %6.2f\n", n, d; total += d }
            }
            printf "  %-14s %6.2f\n", "total", total
        }' "$out/1" "$out/6" | sort -k2 -rn
done
