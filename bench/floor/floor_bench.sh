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

case "$shape" in
link | dovecot | receive | small | scale | all) ;;
*)
    echo "usage: bench_floor link|dovecot|receive|small|scale|all [runs [quorbel [before]]]" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" != 0 ]; then
    echo "floor_bench: needs root (a network namespace of its own)" >&2
    exit 2
fi
for tool in mpop fetchmail python3 openssl bc; do
    command -v $tool >/dev/null || { echo "floor_bench: $tool is not installed" >&2; exit 2; }
done
[ -x /usr/sbin/dovecot ] || { echo "floor_bench: dovecot-pop3d is not installed" >&2; exit 2; }
[ -f "$proxy" ] || { echo "floor_bench: no latency proxy at $proxy (set LATENCY_PROXY)" >&2; exit 2; }
wanted() { [ "$shape" = all ] || [ "$shape" = "$1" ]; }

ns=qfloor$$
work=$(mktemp -d /var/tmp/bench-floor.XXXXXX)
chmod 755 "$work"
pids=()
keep=0 # a failed run keeps the work folder for a look
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    ip netns del $ns 2>/dev/null
    if mountpoint -q "$work/dv"; then umount "$work/dv"; fi
    if [ $keep = 0 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ip netns add $ns && ip netns exec $ns ip link set lo up || exit 2
in_ns() { ip netns exec $ns "$@"; }

start_in_ns() { # PORT PROGRAM...: starts it and waits until PORT answers
    local port=$1; shift
    ip netns exec $ns "$@" >"$work/server-$port.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do
        in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "floor_bench: nothing listens on port $port" >&2
    keep=1; exit 1
}
wait_port_free() {
    for _ in $(seq 100); do
        in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null || return 0
        sleep 0.1
    done
    echo "floor_bench: port $1 is still taken" >&2
    exit 1
}
stop_last() {
    local pid=${pids[-1]}
    kill "$pid"; wait "$pid" 2>/dev/null
    unset 'pids[-1]'
}

# measure LABEL CMD...: one run; appends "LABEL wall cpu user sys peak" to figures.
measure() {
    local label=$1; shift
    local status=x wall user sys peak
    in_ns "$bin/bench_receive_measure" "$work/m.txt" "$work/$label.out" "$@" 2>>"$work/$label.err"
    read -r status wall user sys peak <"$work/m.txt" 2>/dev/null
    if [ "$status" != 0 ]; then
        echo "floor_bench: $label failed (status $status); see $work/$label.out and .err" >&2
        keep=1; exit 1
    fi
    cpu=$(printf %.6f "$(echo "$user + $sys" | bc -l)")
    printf '  run  %-24s wall %7.3f s  cpu %7.3f s (user %6.3f, sys %6.3f)  peak %7d KB\n' \
        "$label" "$wall" "$cpu" "$user" "$sys" "$peak"
    echo "$label $wall $cpu $user $sys $peak" >>"$work/figures"
}

# A fresh folder for one client's run. The last run's folder is put aside, not removed, until
# the end: on ext4 without a journal (this machine's) a new file's inode is looked for past every
# inode freed in the last seconds, so removing 10 000 files just before a run would cost the
# next client some 100 us a file that is no part of its own work.
runs_made=0
fresh() {
    if [ -d "$work/run" ]; then
        mkdir -p "$work/old"
        runs_made=$((runs_made + 1))
        mv "$work/run" "$work/old/$runs_made"
    fi
    mkdir -p "$work/run/mail" "$work/run/md/cur" "$work/run/md/new" "$work/run/md/tmp" \
        "$work/run/floor" "$work/run/fm"
    chmod 700 "$work/run/fm"
}
check_count() { # LABEL FOLDER COUNT: hidden files (the lock, the record) are no messages
    local got; got=$(find "$2" -type f ! -name '.*' | wc -l)
    if [ "$got" != "$3" ]; then
        echo "floor_bench: $1 filed $got messages, not $3" >&2
        keep=1; exit 1
    fi
}

# The clients. SERVER is "tls" (the benchmark server on 995, TLS from the first byte) or
# "plain" (port 110); KEEP is "keep" to leave the messages on the server.
run_floor() { # LABEL USER COUNT SERVER [KEEP]
    local port=110 ca=() keepword=()
    if [ "$4" = tls ]; then port=995; ca=("$work/ca.pem"); fi
    if [ "${5:-}" = keep ]; then keepword=(keep); fi
    measure "$1" "$bin/bench_floor_client" localhost $port "$2" secret "$3" "$work/run/floor" \
        "${keepword[@]}" "${ca[@]}"
    check_count "$1" "$work/run/floor" "$3"
}
quorbel_pass() { # LABEL PROGRAM USER COUNT SERVER [KEEP]: a pass into the current folder
    local server=localhost options=()
    if [ "$5" = tls ]; then server=pop3s://localhost; options=(--ca-file="$work/ca.pem"); fi
    if [ "${6:-}" = keep ]; then options+=(--keep); fi
    measure "$1" /usr/bin/env QUORBEL="$work/run" XDG_RUNTIME_DIR="$work/run" \
        "$2" "${options[@]}" -r "$server" "$3" secret "$work/run/mail/" "$work/run/index.idx"
    check_count "$1" "$work/run/mail" "$4"
}
mpop_conf() { # USER SERVER KEEP
    local port=110 tls="tls off" keepword="keep off" onlynew="only_new off"
    if [ "$2" = tls ]; then
        port=995
        tls="tls on
tls_starttls off
tls_trust_file $work/ca.pem"
    fi
    if [ "$3" = keep ]; then keepword="keep on"; onlynew="only_new on"; fi
    cat >"$work/run/mpoprc" <<CONF
defaults
account bench
host localhost
port $port
$tls
auth user
user $1
password secret
pipelining on
$keepword
$onlynew
received_header off
uidls_file $work/run/uidls
delivery maildir $work/run/md
account default : bench
CONF
    chmod 600 "$work/run/mpoprc"
}
mpop_pass() { # LABEL USER COUNT SERVER [KEEP]
    measure "$1" "$(command -v mpop)" --file="$work/run/mpoprc" --quiet bench
    check_count "$1" "$work/run/md" "$3"
}
run_fetchmail() { # LABEL USER COUNT SERVER
    # Plain: no attempt at STLS (the plain shapes measure the plain dialogue).
    local port=110 ssl="sslproto ''"
    if [ "$4" = tls ]; then port=995; ssl="ssl sslcertck sslcertfile \"$work/ca.pem\""; fi
    cat >"$work/run/fetchmailrc" <<CONF
set no bouncemail
set no syslog
poll localhost service $port protocol pop3 auth password
  user "$2" there with password "secret" is "root" here
  fetchall nokeep $ssl
  bsmtp "$work/run/fm/out.bsmtp"
CONF
    chmod 600 "$work/run/fetchmailrc"
    measure "$1" /usr/bin/env FETCHMAILHOME="$work/run/fm" "$(command -v fetchmail)" \
        --fetchmailrc "$work/run/fetchmailrc" --pidfile "$work/run/fm/pid" --silent
    local got; got=$(grep -c '^MAIL FROM:' "$work/run/fm/out.bsmtp")
    if [ "$got" != "$3" ]; then
        echo "floor_bench: $1 delivered $got messages, not $3" >&2
        keep=1; exit 1
    fi
}

median() { # LABEL FIELD (2 wall, 3 cpu, 6 peak)
    awk -v l="$1" -v f="$2" '$1 == l { print $f }' "$work/figures" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { echo "scale=3; $1 / $2" | bc -l | sed 's/^\./0./'; }
# Each client's median and its ratio to REF's: report SUFFIX FIELD UNIT REF CLIENT...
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

make_certificate() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$work/ca.key" \
        -out "$work/ca.pem" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$work/server.key" \
        -out "$work/server.csr" >/dev/null 2>&1 &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/ext" &&
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
        -CAcreateserial -days 2 -extfile "$work/ext" -out "$work/server.pem" >/dev/null 2>&1 ||
        { echo "floor_bench: cannot make the test certificate" >&2; exit 1; }
}

# Dovecot on 127.0.0.1 port 110: one user per shape ("dCOUNTxSIZE"), each with a maildir of
# its own, made once from a template of generated messages.
dovecot_users=()
# Each message is dated an hour after the one before: the suite names a file by the hour of
# its date, with room for 256 in one hour.
dovecot_maildir() { # COUNT SIZE FOLDER: the messages, as a mail system would deliver them
    python3 - "$1" "$2" "$3" <<'PY'
import email.utils, os, sys
count, size, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for sub in ("new", "cur", "tmp"):
    os.makedirs(os.path.join(folder, sub), exist_ok=True)
line = "The quick brown fox jumps over the lazy dog, and the lazy dog lets it pass.\n"
for n in range(count):
    head = (f"Return-Path: <sender{n}@relay.example.org>\nFrom: Sender {n} <sender{n}@relay.example.org>\n"
            f"To: bench@example.org\nSubject: Benchmark message {n}\n"
            f"Date: {email.utils.formatdate(788918400 + 3600 * n)}\n"
            f"Message-ID: <bench{n}@relay.example.org>\n\n")
    body = (line * (size // len(line) + 1))[: size - len(head) - 1] + "\n"
    with open(os.path.join(folder, "new", f"1766656800.M{n}P1.bench"), "w") as f:
        f.write(head + body)
PY
}
# Dovecot's mail is kept in memory (a tmpfs), so that the inodes it frees as it deletes what a
# client fetched (see fresh) and its own disk work weigh on no client's figures.
dovecot_start() { # USER...: users named dCOUNTxSIZE
    mkdir -p "$work/dv"
    mount -t tmpfs -o size=8g,mode=755 bench-floor-dv "$work/dv" || exit 2
    chmod 755 "$work/dv"
    : >"$work/dv/passwd"
    for user in "$@"; do
        local spec=${user#d}
        mkdir -p "$work/dv/$user"
        dovecot_maildir "${spec%x*}" "${spec#*x}" "$work/dv/$user/template"
        echo "$user:{PLAIN}secret:$(id -u nobody):$(id -g nobody)::$work/dv/$user::" >>"$work/dv/passwd"
    done
    chown -R nobody:nogroup "$work/dv"
    cat >"$work/dv/dovecot.conf" <<CONF
base_dir = $work/dv/run
state_dir = $work/dv/state
log_path = $work/dv/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
default_internal_user = nobody
default_internal_group = $(id -gn nobody)
default_login_user = nobody
first_valid_uid = $(id -u nobody)
first_valid_gid = $(id -g nobody)
mail_location = maildir:~/Maildir
# A message read is not flagged: the kept mailbox of "scale" stays the same for every client.
pop3_no_flag_updates = yes
passdb {
  driver = passwd-file
  args = scheme=PLAIN $work/dv/passwd
}
userdb {
  driver = passwd-file
  args = $work/dv/passwd
}
service pop3-login {
  chroot =
  inet_listener pop3 {
    address = 127.0.0.1
    port = 110
  }
}
service anvil {
  chroot =
}
CONF
    start_in_ns 110 /usr/sbin/dovecot -F -c "$work/dv/dovecot.conf"
}
dovecot_refill() { # USER: the maildir as it was made, then read once by Dovecot
    rm -rf "$work/dv/$1/Maildir" && cp -a "$work/dv/$1/template" "$work/dv/$1/Maildir" &&
        chown -R nobody:nogroup "$work/dv/$1/Maildir" || exit 1
    in_ns "$bin/bench_floor_client" localhost 110 "$1" secret 0 "$work" >/dev/null ||
        { echo "floor_bench: Dovecot does not serve $1" >&2; keep=1; exit 1; }
}

# One run of each deleting client against Dovecot's USER, COUNT messages.
dovecot_round() { # SUFFIX USER COUNT
    local s=$1 u=$2 c=$3
    fresh; dovecot_refill "$u"; run_floor "floor-$s" "$u" "$c" plain
    fresh; dovecot_refill "$u"; quorbel_pass "quorbel-$s" "$quorbel" "$u" "$c" plain
    if [ -n "$before" ]; then
        fresh; dovecot_refill "$u"; quorbel_pass "before-$s" "$before" "$u" "$c" plain
    fi
    for other in $EXTRA; do
        fresh; dovecot_refill "$u"; quorbel_pass "${other%%=*}-$s" "${other#*=}" "$u" "$c" plain
    done
    fresh; dovecot_refill "$u"; mpop_conf "$u" plain no; mpop_pass "mpop-$s" "$u" "$c" plain
    fresh; dovecot_refill "$u"; run_fetchmail "fetchmail-$s" "$u" "$c" plain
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
        fresh; quorbel_pass quorbel-link "$quorbel" 200x20480 200 tls
        # The account's next pass, into a folder of its own with the notes the last one left
        # (what the server said of itself: builds that keep it send the login ahead).
        notes=$(find "$work/run/mail" -maxdepth 1 -name '.quorbel-*.notes' | head -n 1)
        if [ -n "$notes" ]; then
            cp -p "$notes" "$work/notes"
            fresh; cp -p "$work/notes" "$work/run/mail/${notes##*/}"
            quorbel_pass known-link "$quorbel" 200x20480 200 tls
        fi
        if [ -n "$before" ]; then fresh; quorbel_pass before-link "$before" 200x20480 200 tls; fi
        for other in $EXTRA; do
            fresh; quorbel_pass "${other%%=*}-link" "${other#*=}" 200x20480 200 tls
        done
        fresh; mpop_conf 200x20480 tls no; mpop_pass mpop-link 200x20480 200 tls
        fresh; run_fetchmail fetchmail-link 200x20480 200 tls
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
        for who in quorbel before; do
            [ "$who" = before ] && [ -z "$before" ] && continue
            program=$quorbel; [ $who = before ] && program=$before
            fresh
            quorbel_pass "$who-first" "$program" $u 100000 plain keep
            quorbel_pass "$who-nonew" "$program" $u 100000 plain keep
        done
        fresh; mpop_conf $u plain keep
        mpop_pass mpop-first $u 100000 plain keep
        mpop_pass mpop-nonew $u 100000 plain keep
    done
    report first 2 s mpop floor quorbel before mpop
    echo "  (goal: quorbel's first pass at most 0.4 of mpop's)"
    report nonew 2 s mpop quorbel before mpop
    report nonew 3 "s cpu" mpop quorbel before mpop
    for who in quorbel before mpop; do
        [ "$who" = before ] && [ -z "$before" ] && continue
        echo "  median peak $who: $(median "$who-nonew" 6) KB"
    done
    echo "  (goal: nothing new at most 0.7 of mpop's wall time, peak at most 32 MB)"
fi
