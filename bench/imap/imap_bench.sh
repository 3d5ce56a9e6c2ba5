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
bench=imap
# The part the Dovecot benchmarks share: beside this script in a build's bin/, one folder up in
# the source tree.
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# shellcheck source-path=SCRIPTDIR/.. source=benchlib.sh disable=SC1091
if [ -f "$here/benchlib.sh" ]; then . "$here/benchlib.sh"; else . "$here/../benchlib.sh"; fi

need_root
need_tools fetchmail python3 openssl bc
[ -x /usr/lib/dovecot/imap ] || { echo "imap_bench: dovecot-imapd is not installed" >&2; exit 2; }

ns=qimapb$$
work=$(mktemp -d /var/tmp/bench-imap.XXXXXX)
chmod 755 "$work"
bench_namespace

# measure LABEL CMD...: one run; appends "LABEL wall cpu peak" to the figures.
measure() {
    run_measured "$@"
    local cpu; cpu=$(printf %.6f "$m_cpu")
    printf '  run  %-22s wall %7.3f s  cpu %7.3f s  peak %7d KB\n' "$1" "$m_wall" "$cpu" "$m_peak"
    echo "$1 $m_wall $cpu $m_peak" >>"$work/figures"
}

# A fresh folder for a run (the last one put aside).
fresh() {
    put_run_aside
    mkdir -p "$work/run/mail" "$work/run/fm"
    chmod 700 "$work/run/fm"
}

make_certificate

# The users, dCOUNTxSIZE, each with a template maildir of generated messages.
users=(d1000x51200 d2000x4096 d1x52428800)
dovecot_mailboxes 6g "${users[@]}"
cp "$work/server.pem" "$work/server.key" "$work/dv/"
chown nobody:nogroup "$work/dv/server.pem" "$work/dv/server.key"
{
    dovecot_conf "$work/dv" "pop3 imap" "maildir:~/Maildir"
    cat <<CONF
ssl = required
ssl_cert = <$work/dv/server.pem
ssl_key = <$work/dv/server.key
auth_mechanisms = plain login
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
CONF
} >"$work/dv/dovecot.conf"
start_in_ns 993 /usr/sbin/dovecot -F -c "$work/dv/dovecot.conf"

refill() { # USER: the maildir as it was made, then read once by Dovecot (a --check)
    dovecot_restore "$work/dv/$1" || exit 1
    mkdir -p "$work/look"
    in_ns /usr/bin/env QUORBEL="$work/look" XDG_RUNTIME_DIR="$work/look" "$quorbel" --quiet \
        --ca-file="$work/ca.pem" --check -r imaps://localhost "$1" secret "$work/look/" \
        "$work/look/index" >/dev/null 2>&1
}

echo "quorbel:   $quorbel"
echo "fetchmail: $(fetchmail --version 2>/dev/null | grep -m1 release)"
echo "dovecot:   $(dovecot --version)"
echo "work folder: $work; $runs runs of each client; load: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/figures"
clients="quorbel-imap quorbel-pop fetchmail-imap fetchmail-pop"
for user in "${users[@]}"; do
    dims=${user#d}; count=${dims%x*}
    echo
    echo "$user: ${count} messages of ${dims#*x} bytes, TLS, loopback"
    for run in $(seq "$runs"); do
        fresh; refill "$user"; quorbel_pass "quorbel-imap-$user" "$quorbel" imaps://localhost \
            "$user" "$count" --ca-file="$work/ca.pem"
        fresh; refill "$user"; quorbel_pass "quorbel-pop-$user" "$quorbel" pop3s://localhost \
            "$user" "$count" --ca-file="$work/ca.pem"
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
