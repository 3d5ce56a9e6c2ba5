#!/bin/bash
# bench/pipeline/pipeline_bench.sh — quorbel -r next to a pipelining peer (mpop) over a link
# with delay and on loopback, in one run; root only (it makes a network namespace).
#
# Usage: [SHAPES=...] bench_pipeline [runs [quorbel [before]]]   (3 runs; the quorbel of this
# build; with BEFORE, another build's quorbel, say the one before a change, runs beside it in
# every shape; SHAPES below).
# The build writes it into bin/ with the paths of its programs; LATENCY_PROXY=PATH names
# another proxy.
#
# Everything talks inside a network namespace of its own, over its real loopback:
# bench_receive_server on 127.0.0.1 port 1100 and latency-proxy.py on port 110 in front of it
# (10 ms each way) for the link, then the server alone on port 110 for loopback, and on port
# 995 with TLS (a certificate made for the run, its CA given to both clients). Each client
# is started through bench_receive_measure (wall time, user + system time, peak memory) and
# the clients alternate within each run. Prints every run and the median of each client.
# What mpop is given: pipelining on, keep off (it deletes as quorbel does), only_new off (the
# server keeps every message), no Received header, delivery to a maildir.
set -u

bin=${BENCH_BIN:-@BENCH_BIN@} # BENCH_BIN=DIR: the benchmark programs of another build
proxy=${LATENCY_PROXY:-@SHARED_TOOLS@/latency-proxy.py}
runs=${1:-3}
quorbel=${2:-$bin/quorbel}
before=${3:-}
delay_ms=10
bench=pipeline
# The part the Dovecot benchmarks share: beside this script in a build's bin/, one folder up in
# the source tree.
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source-path=SCRIPTDIR/.. source=benchlib.sh disable=SC1091
if [ -f "$here/benchlib.sh" ]; then . "$here/benchlib.sh"; else . "$here/../benchlib.sh"; fi

need_root
need_tools mpop strace python3 openssl bc
[ -f "$proxy" ] || { echo "pipeline_bench: no latency proxy at $proxy (set LATENCY_PROXY)" >&2; exit 2; }

# SHAPES="link dovecotlink linktls 2000x4096 300x51200 memory tls syscalls" (or any of them) runs only
# those; unset, every one.
wanted() { [ -z "${SHAPES:-}" ] || [[ " $SHAPES " == *" $1 "* ]]; }

ns=qbench$$
# On disk, as a user's mail folder is: syncs cost what they cost there.
work=$(mktemp -d /var/tmp/bench-pipeline.XXXXXX)
bench_namespace

# measure LABEL CMD...: one run; appends "LABEL wall cpu user sys peak" to figures.
measure() {
    run_measured "$@"
    printf '  run  %-22s wall %7.3f s  cpu %7.3f s (user %6.3f, sys %6.3f)  peak %7d KB\n' \
        "$1" "$m_wall" "$m_cpu" "$m_user" "$m_sys" "$m_peak"
    echo "$1 $m_wall $m_cpu $m_user $m_sys $m_peak" >>"$work/figures"
}

# A fresh folder for one client's run.
fresh() { rm -rf "$work/run"; mkdir -p "$work/run/mail" "$work/run/md/cur" "$work/run/md/new" "$work/run/md/tmp" "$work/run/plain"; }

run_quorbel() { # LABEL USER COUNT [PROGRAM [SERVER-WORD OPTION...]]
    fresh
    quorbel_pass "$1" "${4:-$quorbel}" "${5:-localhost}" "$2" "$3" "${@:6}"
}
# quorbel and, when given, the build before it.
run_quorbels() { # LABEL-SUFFIX USER COUNT [SERVER-WORD OPTION...]
    run_quorbel "quorbel-$1" "$2" "$3" "$quorbel" "${@:4}"
    if [ -n "$before" ]; then run_quorbel "before-$1" "$2" "$3" "$before" "${@:4}"; fi
}
run_mpop() { # LABEL USER COUNT [tls]
    fresh
    mpop_conf "$2" "${4:-}"
    mpop_pass "$1" "$3"
}
run_plain() { # LABEL USER COUNT
    fresh
    measure "$1" "$bin/bench_receive_plain" "$2" "$work/run/plain" sync
    check_count "$1" "$work/run/plain" "$3"
}

ratio() { echo "scale=2; $1 / $2" | bc -l; }
# The medians of the quorbels of one shape and their ratios to mpop's. FIELD 2 wall, 3 cpu.
report() { # SHAPE FIELD WHAT TARGET
    local m q b
    m=$(median "mpop-$1" "$2"); q=$(median "quorbel-$1" "$2")
    echo "  median $3: quorbel -r $q s, mpop $m s, quorbel/mpop $(ratio "$q" "$m") (target <= $4)"
    if [ -n "$before" ]; then
        b=$(median "before-$1" "$2")
        echo "  median $3 before: quorbel -r $b s, before/mpop $(ratio "$b" "$m")"
    fi
}

echo "quorbel: $quorbel"
if [ -n "$before" ]; then echo "before:  $before"; fi
echo "mpop:    $(mpop --version | head -1)"
echo "work folder: $work; $runs runs of each client"
echo

: >"$work/figures"
if wanted link; then
start_in_ns 1100 "$bin/bench_receive_server" 1100
start_in_ns 110 python3 "$proxy" 127.0.0.1:110 127.0.0.1:1100 $delay_ms
echo "link: 200 x 20 KB over ${delay_ms} ms each way (latency-proxy.py)"
for run in $(seq "$runs"); do
    run_quorbels link 200x20480 200
    run_mpop "mpop-link" 200x20480 200
done
report link 2 wall 0.5
echo
stop_last
stop_last
wait_port_free 110
fi

# The same link in front of Dovecot, a real server: its own maildir of 200 x 20 KB messages,
# put back before each client's run, since both clients delete what they fetch.
dovecot_refill() { dovecot_restore "$work/dv"; }
run_quorbel_dovecot() { dovecot_refill; run_quorbel "$@"; }
run_mpop_dovecot() { dovecot_refill; run_mpop "$@"; }
if wanted dovecotlink; then
if ! [ -x /usr/sbin/dovecot ]; then
    echo "link to Dovecot: skipped, dovecot-pop3d is not installed"
else
    mkdir -p "$work/dv" && chmod 755 "$work" "$work/dv"
    dovecot_maildir 200 20480 "$work/dv/template" "Fri, 25 Dec 2026 10:00:00 +0000"
    dovecot_user bench "$work/dv" >"$work/dv/passwd"
    {
        dovecot_conf "$work/dv" pop3 "maildir:$work/dv/Maildir"
        dovecot_plain_pop 1110
    } >"$work/dv/dovecot.conf"
    dovecot_refill
    start_in_ns 1110 /usr/sbin/dovecot -F -c "$work/dv/dovecot.conf"
    start_in_ns 110 python3 "$proxy" 127.0.0.1:110 127.0.0.1:1110 $delay_ms
    echo "link to Dovecot: 200 x 20 KB over ${delay_ms} ms each way ($(dovecot --version | cut -d' ' -f1))"
    for run in $(seq "$runs"); do
        run_quorbel_dovecot "quorbel-dovecotlink" bench 200
        if [ -n "$before" ]; then run_quorbel_dovecot "before-dovecotlink" bench 200 "$before"; fi
        run_mpop_dovecot "mpop-dovecotlink" bench 200
    done
    report dovecotlink 2 wall 0.5
    echo
    stop_last
    stop_last
    wait_port_free 110
fi
fi

make_certificate
# The same link with TLS from the first byte: the form a user of today's servers runs, whose
# login asks CAPA, so STAT and UIDL can share a send when the server pipelines.
if wanted linktls; then
start_in_ns 1995 "$bin/bench_receive_server" 1995 "$work/server.pem" "$work/server.key"
start_in_ns 995 python3 "$proxy" 127.0.0.1:995 127.0.0.1:1995 $delay_ms
echo "link over TLS: 200 x 20 KB over ${delay_ms} ms each way, pop3s"
for run in $(seq "$runs"); do
    run_quorbels linktls 200x20480 200 pop3s://localhost --ca-file="$work/ca.pem"
    run_mpop "mpop-linktls" 200x20480 200 tls
done
report linktls 2 wall 0.5
echo
stop_last
stop_last
wait_port_free 995
fi

start_in_ns 110 "$bin/bench_receive_server" 110
for shape in 2000x4096 300x51200; do
    wanted $shape || continue
    count=${shape%x*}
    echo "loopback: $count x $(( ${shape#*x} / 1024 )) KB, client CPU"
    for run in $(seq "$runs"); do
        run_quorbels "$shape" $shape "$count"
        run_mpop "mpop-$shape" $shape "$count"
        run_plain "plainsync-$shape" $shape "$count"
    done
    report "$shape" 3 cpu 0.5
    q=$(median "quorbel-$shape" 3); p=$(median "plainsync-$shape" 3)
    echo "  plain client + syncs $p s, quorbel/plain+syncs $(ratio "$q" "$p") (target <= 1.5)"
    echo
done

if wanted memory; then
echo "peak memory: 20 x 50 KB against 1 x 50 MB"
for run in $(seq "$runs"); do
    run_quorbels 20x51200 20x51200 20
    run_quorbels 1x52428800 1x52428800 1
    run_mpop "mpop-20x51200" 20x51200 20
    run_mpop "mpop-1x52428800" 1x52428800 1
done
for who in quorbel before mpop; do
    if [ $who = before ] && [ -z "$before" ]; then continue; fi
    echo "  median peak: $who $(median $who-20x51200 6) KB vs $(median $who-1x52428800 6) KB (target for quorbel: the same)"
done
echo
fi
stop_last
wait_port_free 110

if wanted tls; then
start_in_ns 995 "$bin/bench_receive_server" 995 "$work/server.pem" "$work/server.key"
echo "pop3s: 500 x 50 KB over TLS on loopback, client CPU"
for run in $(seq "$runs"); do
    run_quorbels tls 500x51200 500 pop3s://localhost --ca-file="$work/ca.pem"
    run_mpop "mpop-tls" 500x51200 500 tls
done
report tls 3 cpu 0.5
echo
stop_last
wait_port_free 995
fi
start_in_ns 110 "$bin/bench_receive_server" 110

if wanted syscalls; then
echo "system calls per message (strace -c -f), 2000 x 4 KB on loopback"
for who in quorbel before mpop; do
    fresh
    if [ $who = before ] && [ -z "$before" ]; then continue; fi
    if [ $who != mpop ]; then
        program=$quorbel
        if [ $who = before ]; then program=$before; fi
        in_ns strace -f -c -o "$work/strace-$who" env QUORBEL="$work/run" XDG_RUNTIME_DIR="$work/run" \
            "$program" -r localhost 2000x4096 secret "$work/run/mail/" "$work/run/index.idx" >/dev/null
    else
        mpop_conf 2000x4096
        in_ns strace -f -c -o "$work/strace-$who" mpop --file="$work/run/mpoprc" --quiet bench
    fi
    # strace -c columns: % time, seconds, usecs/call, calls, [errors], syscall.
    total=$(awk '$NF == "total" { print $4 }' "$work/strace-$who")
    echo "  $who: $total calls, $(echo "scale=1; $total / 2000" | bc -l) per message; most frequent:"
    awk '$1 ~ /^[0-9.]+$/ && $NF != "total" { print $4, $NF }' "$work/strace-$who" |
        sort -rn | head -14 | awk '{ printf "      %-16s %7.2f\n", $2, $1 / 2000 }'
done
fi
