#!/bin/bash
# bench/imap/imap_bench.sh — quorbel -r over IMAP next to quorbel over POP for the same mailbox
# and next to fetchmail over IMAP, in one run; root only (it makes a network namespace).
#
# Usage: bench_imap [runs [quorbel]]   (5 runs; the quorbel of this build)
#
# Dovecot 2.3 on 127.0.0.1 of a namespace of its own, TLS from the first byte on 993 (IMAP) and
# 995 (POP), its mail in a tmpfs; three shapes, 1000 x 50 KB, 2000 x 4 KB and 1 x 50 MB (for the
# peak memory a text of any size leaves flat), each message dated
# an hour after the one before (a file name's hour holds 256 names). Before each run the maildir
# is put back and read once by Dovecot, so no client pays for the server's first look at it.
# Each client fetches every message, deletes it, and writes into a fresh folder on disk
# (/var/tmp): quorbel with imaps:// and pop3s:// and --ca-file, fetchmail with protocol imap
# (then pop3), ssl, sslcertck, fetchall, nokeep and delivery to a BSMTP file (its cheapest: no
# delivery program, no SMTP). Wall time and client CPU (user + system) from wait4, through
# bench_receive_measure; medians of the runs, each run checked to have filed every message.
set -u

bin=${BENCH_BIN:-@BENCH_BIN@} # BENCH_BIN=DIR: the benchmark programs of another build
runs=${1:-5}
quorbel=${2:-$bin/quorbel}

if [ "$(id -u)" != 0 ]; then
    echo "imap_bench: needs root (a network namespace of its own)" >&2
    exit 2
fi
for tool in fetchmail python3 openssl bc; do
    command -v $tool >/dev/null || { echo "imap_bench: $tool is not installed" >&2; exit 2; }
done
[ -x /usr/lib/dovecot/imap ] || { echo "imap_bench: dovecot-imapd is not installed" >&2; exit 2; }

ns=qimapb$$
work=$(mktemp -d /var/tmp/bench-imap.XXXXXX)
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

# measure LABEL CMD...: one run; appends "LABEL wall cpu peak" to the figures.
measure() {
    local label=$1; shift
    local status=x wall user sys peak
    in_ns "$bin/bench_receive_measure" "$work/m.txt" "$work/$label.out" "$@" 2>>"$work/$label.err"
    read -r status wall user sys peak <"$work/m.txt" 2>/dev/null
    if [ "$status" != 0 ]; then
        echo "imap_bench: $label failed (status $status); see $work/$label.out and .err" >&2
        keep=1; exit 1
    fi
    local cpu; cpu=$(printf %.6f "$(echo "$user + $sys" | bc -l)")
    printf '  run  %-22s wall %7.3f s  cpu %7.3f s  peak %7d KB\n' "$label" "$wall" "$cpu" "$peak"
    echo "$label $wall $cpu $peak" >>"$work/figures"
}

# A fresh folder for a run; the last one is put aside, not removed, until the end (removing
# thousands of files just before a run costs the next client time that is not its own).
made=0
fresh() {
    if [ -d "$work/run" ]; then
        mkdir -p "$work/old"; made=$((made + 1)); mv "$work/run" "$work/old/$made"
    fi
    mkdir -p "$work/run/mail" "$work/run/fm"
    chmod 700 "$work/run/fm"
}
check_count() { # LABEL FOLDER COUNT
    local got; got=$(find "$2" -type f ! -name '.*' | wc -l)
    if [ "$got" != "$3" ]; then
        echo "imap_bench: $1 filed $got messages, not $3" >&2
        keep=1; exit 1
    fi
}

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$work/ca.key" \
    -out "$work/ca.pem" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 &&
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$work/server.key" \
    -out "$work/server.csr" >/dev/null 2>&1 &&
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/ext" &&
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/ext" -out "$work/server.pem" >/dev/null 2>&1 ||
    { echo "imap_bench: cannot make the test certificate" >&2; exit 1; }

# The users, dCOUNTxSIZE, each with a template maildir of generated messages.
users=(d1000x51200 d2000x4096 d1x52428800)
mkdir -p "$work/dv"
mount -t tmpfs -o size=6g,mode=755 bench-imap-dv "$work/dv" || exit 2
chmod 755 "$work/dv"
: >"$work/dv/passwd"
for user in "${users[@]}"; do
    spec=${user#d}
    python3 - "${spec%x*}" "${spec#*x}" "$work/dv/$user/template" <<'PY'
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
    echo "$user:{PLAIN}secret:$(id -u nobody):$(id -g nobody)::$work/dv/$user::" >>"$work/dv/passwd"
done
cp "$work/server.pem" "$work/server.key" "$work/dv/"
chown -R nobody:nogroup "$work/dv"
cat >"$work/dv/dovecot.conf" <<CONF
base_dir = $work/dv/run
state_dir = $work/dv/state
log_path = $work/dv/dovecot.log
protocols = pop3 imap
listen = 127.0.0.1
ssl = required
ssl_cert = <$work/dv/server.pem
ssl_key = <$work/dv/server.key
auth_mechanisms = plain login
default_internal_user = nobody
default_internal_group = $(id -gn nobody)
default_login_user = nobody
first_valid_uid = $(id -u nobody)
first_valid_gid = $(id -g nobody)
mail_location = maildir:~/Maildir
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
  inet_listener pop3s {
    address = 127.0.0.1
    port = 995
    ssl = yes
  }
}
service imap-login {
  chroot =
  inet_listener imaps {
    address = 127.0.0.1
    port = 993
    ssl = yes
  }
}
service anvil {
  chroot =
}
CONF
ip netns exec $ns /usr/sbin/dovecot -F -c "$work/dv/dovecot.conf" >"$work/dovecot.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do
    in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/993" 2>/dev/null && break
    sleep 0.1
done

refill() { # USER: the maildir as it was made, then read once by Dovecot (a --check)
    rm -rf "$work/dv/$1/Maildir" && cp -a "$work/dv/$1/template" "$work/dv/$1/Maildir" &&
        chown -R nobody:nogroup "$work/dv/$1/Maildir" || exit 1
    mkdir -p "$work/look"
    in_ns /usr/bin/env QUORBEL="$work/look" XDG_RUNTIME_DIR="$work/look" "$quorbel" --quiet \
        --ca-file="$work/ca.pem" --check -r imaps://localhost "$1" secret "$work/look/" \
        "$work/look/index" >/dev/null 2>&1
}
quorbel_pass() { # LABEL SERVER USER COUNT
    measure "$1" /usr/bin/env QUORBEL="$work/run" XDG_RUNTIME_DIR="$work/run" "$quorbel" \
        --ca-file="$work/ca.pem" -r "$2" "$3" secret "$work/run/mail/" "$work/run/index.idx"
    check_count "$1" "$work/run/mail" "$4"
}
fetchmail_pass() { # LABEL PROTOCOL PORT USER COUNT
    cat >"$work/run/fetchmailrc" <<CONF
set no bouncemail
set no syslog
poll localhost service $3 protocol $2 auth password
  user "$4" there with password "secret" is "root" here
  fetchall nokeep ssl sslcertck sslcertfile "$work/ca.pem"
  bsmtp "$work/run/fm/out.bsmtp"
CONF
    chmod 600 "$work/run/fetchmailrc"
    measure "$1" /usr/bin/env FETCHMAILHOME="$work/run/fm" "$(command -v fetchmail)" \
        --fetchmailrc "$work/run/fetchmailrc" --pidfile "$work/run/fm/pid" --silent
    local got; got=$(grep -c '^MAIL FROM:' "$work/run/fm/out.bsmtp")
    if [ "$got" != "$5" ]; then
        echo "imap_bench: $1 delivered $got messages, not $5" >&2
        keep=1; exit 1
    fi
}

median() { # LABEL FIELD (2 wall, 3 cpu, 4 peak)
    awk -v l="$1" -v f="$2" '$1 == l { print $f }' "$work/figures" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { echo "scale=3; $1 / $2" | bc -l | sed 's/^\./0./'; }

echo "quorbel:   $quorbel"
echo "fetchmail: $(fetchmail --version 2>/dev/null | grep -m1 release)"
echo "dovecot:   $(dovecot --version)"
echo "work folder: $work; $runs runs of each client; load: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/figures"
clients="quorbel-imap quorbel-pop fetchmail-imap fetchmail-pop"
for user in "${users[@]}"; do
    spec=${user#d}; count=${spec%x*}
    echo
    echo "$user: ${count} messages of ${spec#*x} bytes, TLS, loopback"
    for run in $(seq "$runs"); do
        fresh; refill "$user"; quorbel_pass "quorbel-imap-$user" imaps://localhost "$user" "$count"
        fresh; refill "$user"; quorbel_pass "quorbel-pop-$user" pop3s://localhost "$user" "$count"
        fresh; refill "$user"; fetchmail_pass "fetchmail-imap-$user" imap 993 "$user" "$count"
        fresh; refill "$user"; fetchmail_pass "fetchmail-pop-$user" pop3 995 "$user" "$count"
    done
    for field in 2 3 4; do
        name=wall unit=s; [ $field = 3 ] && name=cpu; [ $field = 4 ] && name=peak unit=KB
        ref=$(median "quorbel-imap-$user" $field)
        for who in $clients; do
            m=$(median "$who-$user" $field)
            printf '  median %-15s %-4s %9s %-2s   quorbel-imap / it: %s\n' "$who" "$name" "$m" \
                "$unit" "$(ratio "$ref" "$m")"
        done
    done
done
