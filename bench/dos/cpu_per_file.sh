#!/bin/sh
# cpu_per_file.sh OPEN_BENCH [FILES [THREADS [ROUNDS]]]: the CPU time (user and system) per file of
# each kind of open of open_bench, by /usr/bin/time of one round and of 1 + ROUNDS rounds (20 by
# default): the difference is ROUNDS rounds of FILES files, so making the files and reading the
# directory once drop out. /usr/bin/time counts in hundredths of a second: enough rounds make that
# small beside the figure.
set -eu
bench=$1
files=${2:-2000}
threads=${3:-1}
rounds=${4:-20}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for what in dos none walk host; do
    /usr/bin/time -f "%U %S" -o "$out/1" "$bench" "$files" "$threads" "$what" 1 >/dev/null
    /usr/bin/time -f "%U %S" -o "$out/n" "$bench" "$files" "$threads" "$what" $((rounds + 1)) >/dev/null
    awk -v files="$files" -v rounds="$rounds" -v what="$what" -v threads="$threads" '
        FNR == 1 { run++; user[run] = $1; sys[run] = $2 }
        END {
            u = (user[2] - user[1]) / (rounds * files) * 1e6
            s = (sys[2] - sys[1]) / (rounds * files) * 1e6
            printf "%-5s CPU per file (%d files, %d threads): %6.2f us user %6.2f us system %6.2f us\n",
                   what, files, threads, u, s, u + s
        }' "$out/1" "$out/n"
done
