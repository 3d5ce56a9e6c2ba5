#!/bin/bash
# bench/floor/floor_bench.sh — quorbel -r next to the floor client (the fewest round trips any
# client can take, syncing nothing), mpop and fetchmail, one shape per command; root only (it
# makes a network namespace).
#
# Usage: bench_floor SHAPE [runs [quorbel [before]]]   (5 runs; the quorbel of this build; with
# BEFORE, another build's quorbel runs beside it). SHAPE is one of:
#   link     200 x 20 KB over TLS (pop3s) through latency-proxy.py, 10 ms each way, wall time;
#            "known" is quorbel's next pass of the account, with the notes its last one left
#   dovecot  1000 x 50 KB from Dovecot on loopback, wall time
#   receive  bench_receive (socket_wrapper): quorbel against the plain client with and without
#            syncs (runs bench_receive for this quorbel, then for BEFORE)
#   small    2000 x 4 KB and 10 000 x 4 KB from Dovecot on loopback, client CPU, and the CPU
#            one more message costs between them
#   scale    100 000 x 2 KB kept on Dovecot: the first pass (wall), then a pass with nothing
#            new (wall, CPU, peak memory)
#   all      every shape above, in that order
# LATENCY_PROXY=PATH names another proxy.
#
# Everything talks inside a network namespace of its own, over its real loopback. The clients
# take turns within each run, each through bench_receive_measure (wall time, user + system
# time and peak memory from wait4), each into a fresh folder on disk (/var/tmp, nothing removed
# there until the end); every run is checked to have filed every message. Dovecot keeps its
# mail in a tmpfs; its maildir is put back before each run of a client that deletes, and
# Dovecot is made to read it (a login with STAT) before the timed run, so no client pays for
# the server's first look at its mailbox. What the peers are given:
# mpop pipelining on, keep off (keep on for "scale"), only_new off (on for "scale"), no
# Received header, delivery to a maildir; fetchmail fetchall, nokeep, delivery to a BSMTP file
# (its cheapest: no delivery program, no SMTP), the CA file with sslcertck.
set -u

bin=${BENCH_BIN:-@BENCH_BIN@} # BENCH_BIN=DIR: the benchmark programs of another build
proxy=${LATENCY_PROXY:-@SHARED_TOOLS@/latency-proxy.py}
shape=${1:-}
runs=${2:-5}
quorbel=${3:-$bin/quorbel}
before=${4:-}
delay_ms=10
bench=floor
# The part the Dovecot benchmarks share: beside this script in a build's bin/, one folder up in
# the source tree.
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source-path=SCRIPTDIR/.. source=benchlib.sh disable=SC1091
if [ -f "$here/benchlib.sh" ]; then . "$here/benchlib.sh"; else . "$here/../benchlib.sh"; fi

case "$shape" in
link | dovecot | receive | small | scale | all) ;;
*)
    echo "usage: bench_floor link|dovecot|receive|small|scale|all [runs [quorbel [before]]]" >&2
    exit 2
    ;;
esac
need_root
need_tools mpop fetchmail python3 openssl bc
[ -x /usr/sbin/dovecot ] || { echo "floor_bench: dovecot-pop3d is not installed" >&2; exit 2; }
[ -f "$proxy" ] || { echo "floor_bench: no latency proxy at $proxy (set LATENCY_PROXY)" >&2; exit 2; }
wanted() { [ "$shape" = all ] || [ "$shape" = "$1" ]; }

ns=qfloor$$
work=$(mktemp -d /var/tmp/bench-floor.XXXXXX)
chmod 755 "$work"
bench_namespace

# measure LABEL CMD...: one run; appends "LABEL wall cpu user sys peak" to figures.
measure() {
    run_measured "$@"
    local cpu; cpu=$(printf %.6f "$m_cpu")
    printf '  run  %-24s wall %7.3f s  cpu %7.3f s (user %6.3f, sys %6.3f)  peak %7d KB\n' \
        "$1" "$m_wall" "$cpu" "$m_user" "$m_sys" "$m_peak"
    echo "$1 $m_wall $cpu $m_user $m_sys $m_peak" >>"$work/figures"
}

# A fresh folder for one client's run (the last one put aside).
fresh() {
    put_run_aside
    mkdir -p "$work/run/mail" "$work/run/md/cur" "$work/run/md/new" "$work/run/md/tmp" \
        "$work/run/floor" "$work/run/fm"
    chmod 700 "$work/run/fm"
}

# The clients. SERVER is "tls" (the benchmark server on 995, TLS from the first byte) or
# "plain" (port 110); KEEP is "keep" to leave the messages on the server.
run_floor() { # LABEL USER COUNT SERVER [KEEP [uidl]]: with uidl, the listing alone
    local port=110 ca=() words=()
    if [ "$4" = tls ]; then port=995; ca=("$work/ca.pem"); fi
    if [ "${5:-}" = keep ]; then words=(keep); fi
    if [ "${6:-}" = uidl ]; then words+=(uidl); fi
    measure "$1" "$bin/bench_floor_client" localhost $port "$2" secret "$3" "$work/run/floor" \
        "${words[@]}" "${ca[@]}"
    if [ "${6:-}" = uidl ]; then
        local got; got=$(grep -c . "$work/run/floor/0.msg")
        # The listing's lines, its end line and the status line's CR LF seam.
        if [ "$got" -lt "$3" ]; then
            echo "$me: $1 listed $got ids, not $3" >&2
            keep=1; exit 1
        fi
    else
        check_count "$1" "$work/run/floor" "$3"
    fi
}
run_quorbel() { # LABEL PROGRAM USER COUNT SERVER [KEEP]: a pass into the current folder
    local server=localhost options=()
    if [ "$5" = tls ]; then server=pop3s://localhost; options=(--ca-file="$work/ca.pem"); fi
    if [ "${6:-}" = keep ]; then options+=(--keep); fi
    quorbel_pass "$1" "$2" "$server" "$3" "$4" "${options[@]}"
}

# Each client's median and its ratio to REF's: report SUFFIX FIELD UNIT REF CLIENT...
# (FIELD 2 wall, 3 cpu, 6 peak)
report() {
    local suffix=$1 field=$2 unit=$3 ref=$4; shift 4
    local r; r=$(median "$ref-$suffix" "$field")
    for who in "$@"; do
        [ "$who" = before ] && [ -z "$before" ] && continue
        local m; m=$(median "$who-$suffix" "$field")
        [ -z "$m" ] && continue
        printf '  median %-10s %-8s %10s %s   / %s: %s\n' "$who" "$suffix" "$m" "$unit" "$ref" \
            "$(ratio "$m" "$r")"
    done
}

# Dovecot on 127.0.0.1 port 110: one user per shape ("dCOUNTxSIZE"), each with a maildir of
# its own, made once from a template of generated messages, kept in memory (see fresh: the
# inodes it frees as it deletes would weigh on the next client).
dovecot_start() { # USER...: users named dCOUNTxSIZE
    dovecot_mailboxes 8g "$@"
    {
        dovecot_conf "$work/dv" pop3 "maildir:~/Maildir"
        # A message read is not flagged: the kept mailbox of "scale" stays the same for every
        # client.
        echo "pop3_no_flag_updates = yes"
        dovecot_plain_pop 110
    } >"$work/dv/dovecot.conf"
    start_in_ns 110 /usr/sbin/dovecot -F -c "$work/dv/dovecot.conf"
}
dovecot_refill() { # USER: the maildir as it was made, then read once by Dovecot
    dovecot_restore "$work/dv/$1" || exit 1
    in_ns "$bin/bench_floor_client" localhost 110 "$1" secret 0 "$work" >/dev/null ||
        { echo "floor_bench: Dovecot does not serve $1" >&2; keep=1; exit 1; }
}

# One run of each deleting client against Dovecot's USER, COUNT messages.
dovecot_round() { # SUFFIX USER COUNT
    local s=$1 u=$2 c=$3
    fresh; dovecot_refill "$u"; run_floor "floor-$s" "$u" "$c" plain
    fresh; dovecot_refill "$u"; run_quorbel "quorbel-$s" "$quorbel" "$u" "$c" plain
    if [ -n "$before" ]; then
        fresh; dovecot_refill "$u"; run_quorbel "before-$s" "$before" "$u" "$c" plain
    fi
    for other in $EXTRA; do
        fresh; dovecot_refill "$u"; run_quorbel "${other%%=*}-$s" "${other#*=}" "$u" "$c" plain
    done
    fresh; dovecot_refill "$u"; mpop_conf "$u" plain no; mpop_pass "mpop-$s" "$c"
    fresh; dovecot_refill "$u"; fetchmail_pass "fetchmail-$s" pop3 110 "$u" "$c" plain
}

echo "quorbel:   $quorbel"
if [ -n "$before" ]; then echo "before:    $before"; fi
echo "mpop:      $(mpop --version | head -1)"
echo "fetchmail: $(fetchmail --version 2>/dev/null | grep -m1 release)"
echo "dovecot:   $(dovecot --version)"
echo "work folder: $work; $runs runs of each client; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
: >"$work/figures"
# EXTRA="LABEL=QUORBEL ..." runs more builds beside in the Dovecot shapes (to weigh variants).
EXTRA=${EXTRA:-}
clients="floor quorbel before"
for other in $EXTRA; do clients="$clients ${other%%=*}"; done
clients="$clients mpop fetchmail"

if wanted link; then
    make_certificate
    start_in_ns 1995 "$bin/bench_receive_server" 1995 "$work/server.pem" "$work/server.key"
    start_in_ns 995 python3 "$proxy" 127.0.0.1:995 127.0.0.1:1995 $delay_ms
    echo "link: 200 x 20 KB over TLS (pop3s), ${delay_ms} ms each way, wall time"
    for run in $(seq "$runs"); do
        fresh; run_floor floor-link 200x20480 200 tls
        fresh; run_quorbel quorbel-link "$quorbel" 200x20480 200 tls
        # The account's next pass, into a folder of its own with the notes the last one left
        # (what the server said of itself: builds that keep it send the login ahead).
        notes=$(find "$work/run/mail" -maxdepth 1 -name '.quorbel-*.notes' | head -n 1)
        if [ -n "$notes" ]; then
            cp -p "$notes" "$work/notes"
            fresh; cp -p "$work/notes" "$work/run/mail/${notes##*/}"
            run_quorbel known-link "$quorbel" 200x20480 200 tls
        fi
        if [ -n "$before" ]; then fresh; run_quorbel before-link "$before" 200x20480 200 tls; fi
        for other in $EXTRA; do
            fresh; run_quorbel "${other%%=*}-link" "${other#*=}" 200x20480 200 tls
        done
        fresh; mpop_conf 200x20480 tls no; mpop_pass mpop-link 200
        fresh; fetchmail_pass fetchmail-link pop3 995 200x20480 200
    done
    report link 2 s floor ${clients/quorbel/quorbel known}
    echo "  (goal: quorbel at most 1.2 times the floor client)"
    echo
    stop_last
    stop_last
    wait_port_free 995
fi

if wanted receive; then
    echo "receive: bench_receive $runs $quorbel"
    "$bin/bench_receive" "$runs" "$quorbel" || { keep=1; exit 1; }
    if [ -n "$before" ]; then
        echo "receive: bench_receive $runs $before"
        "$bin/bench_receive" "$runs" "$before" || { keep=1; exit 1; }
    fi
    echo
fi

users=()
wanted dovecot && users+=(d1000x51200)
wanted small && users+=(d2000x4096 d10000x4096)
wanted scale && users+=(d100000x2048)
if [ ${#users[@]} -gt 0 ]; then
    echo "Dovecot: making the mailboxes (${users[*]})"
    dovecot_start "${users[@]}"
    echo
fi

if wanted dovecot; then
    echo "dovecot: 1000 x 50 KB from Dovecot on loopback, wall time"
    for run in $(seq "$runs"); do
        dovecot_round dovecot d1000x51200 1000
    done
    report dovecot 2 s floor $clients
    echo "  (goal: quorbel at most 1.15 times the floor client, which syncs nothing)"
    echo
fi

if wanted small; then
    echo "small: 2000 x 4 KB and 10 000 x 4 KB from Dovecot on loopback, client CPU"
    for run in $(seq "$runs"); do
        dovecot_round 2000 d2000x4096 2000
        dovecot_round 10000 d10000x4096 10000
    done
    report 2000 3 s mpop $clients
    report 10000 3 s mpop $clients
    echo "  CPU of one more message, (10 000 - 2000) / 8000:"
    for who in $clients; do
        [ "$who" = before ] && [ -z "$before" ] && continue
        a=$(median "$who-2000" 3); b=$(median "$who-10000" 3)
        printf '    %-10s %6.1f us\n' "$who" "$(echo "($b - $a) / 8000 * 1000000" | bc -l)"
    done
    echo "  (goal: quorbel at most 0.5 of mpop at 10 000, and no more per message than mpop)"
    echo
fi

if wanted scale; then
    u=d100000x2048
    echo "scale: 100 000 x 2 KB kept on Dovecot: first pass (wall), then nothing new"
    dovecot_refill $u
    for run in $(seq "$runs"); do
        fresh; run_floor floor-first $u 100000 plain keep
        fresh; run_floor floor-nonew $u 100000 plain keep uidl
        for who in quorbel before; do
            [ "$who" = before ] && [ -z "$before" ] && continue
            program=$quorbel; [ $who = before ] && program=$before
            fresh
            run_quorbel "$who-first" "$program" $u 100000 plain keep
            run_quorbel "$who-nonew" "$program" $u 100000 plain keep
        done
        fresh; mpop_conf $u plain keep
        mpop_pass mpop-first 100000
        mpop_pass mpop-nonew 100000
    done
    report first 2 s mpop floor quorbel before mpop
    echo "  (goal: quorbel's first pass at most 0.4 of mpop's)"
    report nonew 2 s mpop floor quorbel before mpop
    report nonew 3 "s cpu" mpop floor quorbel before mpop
    for who in floor quorbel before mpop; do
        [ "$who" = before ] && [ -z "$before" ] && continue
        echo "  median peak $who: $(median "$who-nonew" 6) KB"
    done
    echo "  (goal: nothing new at most 0.7 of mpop's wall time, peak at most 32 MB)"
fi
