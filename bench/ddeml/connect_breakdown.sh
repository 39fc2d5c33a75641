#!/bin/sh
# connect_breakdown.sh BENCH_DDEML: the system calls per connect of each process on the path of
# bench_ddeml's connect row (DdeConnect + DdeDisconnect, and its peer, a Unix connect reading a
# one-byte hello), by strace -f of `bench_ddeml --only connect --repeat 1` at 1,000 and 6,000
# connects: the difference is 5,000 of each, so starting and stopping drop out. The polls of a
# process are its wake-ups. "bench" is the process that runs both clients (the peer's calls are
# socket, connect, read and one close); "hello" is the peer's server; "server" the DDEML server;
# win16desk the desktop server.
set -eu
bench=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for n in 1000 6000; do
    mkdir "$out/$n"
    strace -f -ff -qq -o "$out/$n/t" "$bench" --only connect --repeat 1 --connects "$n" >/dev/null
done
for n in 1000 6000; do
    for f in "$out/$n"/t.*; do
        awk -v run="$n" '
            /^[a-z_0-9]+\(/ { call = $0; sub(/\(.*/, "", call); calls[call]++ }
            /^execve\(/ && !/= -1/ {
                name = $0; sub(/^execve\("/, "", name); sub(/".*/, "", name); sub(/.*\//, "", name)
                if ($0 ~ /"--role", "server"/) name = "server"
                else if (name == "bench_ddeml") name = "bench"
            }
            /^accept\(/ { hello = 1 }
            END {
                if (name == "" && hello) name = "hello"
                if (name == "") exit
                for (c in calls) print run, name, c, calls[c]
            }' "$f"
    done
done | awk '
    { count[$2 " " $3, $1] += $4; seen[$2 " " $3] = 1 }
    END {
        for (k in seen) {
            per = (count[k, 6000] - count[k, 1000]) / 5000
            if (per >= 0.05) printf "%-24s %6.2f\n", k, per
        }
    }' | sort
