#!/bin/sh
# round_trip_breakdown.sh BENCH_NET: the system calls per round trip of each process on the path,
# for the echo through `ssh ... cat`, for the REQUEST across the node link and for the same with
# the client speaking the link itself (bench_net's three round trips), by strace -f of
# bench_net --only PART at 1,000 and at 6,000 round trips (the difference is 5,000 round trips, so
# setting up and tearing down drop out). Processes are grouped by program.
set -eu
bench=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for part in echo link direct; do
    for n in 1000 6000; do
        mkdir "$out/$part-$n"
        strace -f -ff -qq -o "$out/$part-$n/t" "$bench" --only "$part" --iterations "$n" >/dev/null
    done
    echo "$part: system calls per round trip, by program"
    for n in 1000 6000; do
        # One line per program and call: "RUN PROGRAM CALL COUNT".
        for f in "$out/$part-$n"/t.*; do
            awk -v run="$n" -v pid="${f##*.}" '
                /^[a-z_0-9]+\(/ { call = $0; sub(/\(.*/, "", call); calls[call]++ }
                /^execve\(/ && !/= -1/ {
                    a0 = $0; sub(/^execve\("/, "", a0); sub(/".*/, "", a0); sub(/.*\//, "", a0)
                    name = a0
                    if ($0 ~ /"--relay"/) name = a0 "-relay"
                    else if ($0 ~ /"serve"/) name = a0 "-serve"
                }
                /^clone3?\(/ && /= [0-9]+$/ { child = $NF; print "CHILD", pid, child }
                END {
                    print "NAME", pid, (name == "" ? "-" : name)
                    for (c in calls) print "CALLS", pid, c, calls[c]
                }' "$f"
        done | awk -v run="$n" '
            $1 == "CHILD" { parent[$3] = $2 }
            $1 == "NAME" { name[$2] = $3 }
            $1 == "CALLS" { n[$2, $3] = $4; pids[$2] = 1; callset[$3] = 1 }
            END {
                for (p in pids) {
                    q = p
                    while (name[q] == "-" && (q in parent)) q = parent[q]
                    who = (q in name && name[q] != "-") ? name[q] : "?"
                    for (c in callset) if ((p, c) in n) print run, who, c, n[p, c]
                }
            }'
    done | awk '
        { sum[$1, $2, $3] += $4; progs[$2] = 1; calls[$3] = 1 }
        END {
            for (p in progs) {
                total = 0; line = ""
                for (c in calls) {
                    d = (sum[6000, p, c] - sum[1000, p, c]) / 5000
                    if (d >= 0.05) { line = line sprintf(" %s %.2f", c, d); total += d }
                }
                if (total >= 0.5) printf "  %-16s %6.2f  (%s )\n", p, total, line
            }
        }' | sort -k2 -rn
done
