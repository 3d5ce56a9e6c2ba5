# bench/benchlib.sh — what the Dovecot benchmarks share: their network namespace, the servers
# started in it, one measured run of a client, the peers' settings, Dovecot's mailboxes and
# settings, and the medians of the runs.
#
# Sourced, never run: a build writes it into bin/ beside bench_floor, bench_imap and
# bench_pipeline; in the source tree it stands one folder above their scripts. Before sourcing
# it a script sets bench (its name: floor, imap, pipeline) and bin (the folder of the benchmark
# programs); it then calls bench_namespace with ns and work set, and defines
# measure LABEL CMD..., which runs CMD through run_measured and prints and files its figures in
# the script's own format.

# The start of every message to the user.
me=${bench}_bench

need_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "$me: needs root (a network namespace of its own)" >&2
        exit 2
    fi
}
need_tools() { # TOOL...
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$me: $tool is not installed" >&2; exit 2; }
    done
}

# The namespace ns with its loopback up; on exit every process started in it is stopped, the
# namespace removed, the tmpfs of Dovecot unmounted and the work folder removed (kept after a
# failed run, for a look).
bench_namespace() {
    pids=()
    keep=0
    trap bench_cleanup EXIT
    trap 'exit 1' INT TERM
    ip netns add "$ns" && ip netns exec "$ns" ip link set lo up || exit 2
}
bench_cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    if mountpoint -q "$work/dv"; then umount "$work/dv"; fi
    if [ "$keep" = 0 ]; then rm -rf "$work"; fi
}
in_ns() { ip netns exec "$ns" "$@"; }

start_in_ns() { # PORT PROGRAM...: starts it in the namespace and waits until PORT answers
    local port=$1; shift
    # Started directly, not through a shell function: $! is then the program's own pid.
    ip netns exec "$ns" "$@" >"$work/server-$port.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do
        in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "$me: nothing listens on port $port" >&2
    keep=1; exit 1
}
wait_port_free() { # PORT: waits until nothing listens on it any more
    for _ in $(seq 100); do
        in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null || return 0
        sleep 0.1
    done
    echo "$me: port $1 is still taken" >&2
    exit 1
}
stop_last() { # stops the process started last
    local pid=${pids[-1]}
    kill "$pid"; wait "$pid" 2>/dev/null
    unset 'pids[-1]'
}

# run_measured LABEL CMD...: one run of CMD in the namespace through bench_receive_measure
# (which starts CMD by its path, without a search of PATH); sets m_wall, m_user, m_sys, m_peak
# and m_cpu (user + sys, as bc writes it). A run that fails ends the benchmark.
run_measured() {
    local label=$1; shift
    local status=x
    in_ns "$bin/bench_receive_measure" "$work/m.txt" "$work/$label.out" "$@" 2>>"$work/$label.err"
    read -r status m_wall m_user m_sys m_peak <"$work/m.txt" 2>/dev/null
    if [ "$status" != 0 ]; then
        echo "$me: $label failed (status $status); see $work/$label.out and .err" >&2
        keep=1; exit 1
    fi
    m_cpu=$(echo "$m_user + $m_sys" | bc -l)
}

# Puts the last run's folder aside, not removed, until the end: on ext4 without a journal (this
# machine's) a new file's inode is looked for past every inode freed in the last seconds, so
# removing 10 000 files just before a run would cost the next client some 100 us a file that is
# no part of its own work.
runs_made=0
put_run_aside() {
    if [ -d "$work/run" ]; then
        mkdir -p "$work/old"
        runs_made=$((runs_made + 1))
        mv "$work/run" "$work/old/$runs_made"
    fi
}
check_count() { # LABEL FOLDER COUNT: hidden files (the lock, the record) are no messages
    local got; got=$(find "$2" -type f ! -name '.*' | wc -l)
    if [ "$got" != "$3" ]; then
        echo "$me: $1 filed $got messages, not $3" >&2
        keep=1; exit 1
    fi
}

# The clients, each into the current run folder $work/run.
quorbel_pass() { # LABEL PROGRAM SERVER-WORD USER COUNT [OPTION...]
    measure "$1" /usr/bin/env QUORBEL="$work/run" XDG_RUNTIME_DIR="$work/run" \
        "$2" "${@:6}" -r "$3" "$4" secret "$work/run/mail/" "$work/run/index.idx"
    check_count "$1" "$work/run/mail" "$5"
}
# mpop's settings for USER into $work/run/mpoprc (mode 600: it holds the password): pipelining
# on, no Received header, delivery to the maildir $work/run/md; with "tls", TLS from the first
# byte on 995 with the run's CA; with "keep", keep on and only_new on (else it deletes, and
# fetches every message the server has).
mpop_conf() { # USER [tls|plain [keep|no]]
    local port=110 tls="tls off" keepword="keep off" onlynew="only_new off"
    if [ "${2:-}" = tls ]; then
        port=995
        tls="tls on
tls_starttls off
tls_trust_file $work/ca.pem"
    fi
    if [ "${3:-}" = keep ]; then keepword="keep on"; onlynew="only_new on"; fi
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
mpop_pass() { # LABEL COUNT: mpop with the settings of mpop_conf
    measure "$1" "$(command -v mpop)" --file="$work/run/mpoprc" --quiet bench
    check_count "$1" "$work/run/md" "$2"
}
# fetchmail fetchall, nokeep, delivery to a BSMTP file in $work/run/fm (its cheapest: no
# delivery program, no SMTP); TLS from the first byte checked against the run's CA, or with
# "plain" no TLS and no attempt at STLS (the plain shapes measure the plain dialogue).
fetchmail_pass() { # LABEL PROTOCOL PORT USER COUNT [plain]
    local ssl="ssl sslcertck sslcertfile \"$work/ca.pem\""
    if [ "${6:-}" = plain ]; then ssl="sslproto ''"; fi
    cat >"$work/run/fetchmailrc" <<CONF
set no bouncemail
set no syslog
poll localhost service $3 protocol $2 auth password
  user "$4" there with password "secret" is "root" here
  fetchall nokeep $ssl
  bsmtp "$work/run/fm/out.bsmtp"
CONF
    chmod 600 "$work/run/fetchmailrc"
    measure "$1" /usr/bin/env FETCHMAILHOME="$work/run/fm" "$(command -v fetchmail)" \
        --fetchmailrc "$work/run/fetchmailrc" --pidfile "$work/run/fm/pid" --silent
    local got; got=$(grep -c '^MAIL FROM:' "$work/run/fm/out.bsmtp")
    if [ "$got" != "$5" ]; then
        echo "$me: $1 delivered $got messages, not $5" >&2
        keep=1; exit 1
    fi
}

median() { # LABEL FIELD: the median of FIELD over the runs of LABEL in $work/figures
    awk -v l="$1" -v f="$2" '$1 == l { print $f }' "$work/figures" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { echo "scale=3; $1 / $2" | bc -l | sed 's/^\./0./'; }

# A CA and a certificate for localhost signed by it: $work/ca.pem, server.pem, server.key.
make_certificate() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$work/ca.key" \
        -out "$work/ca.pem" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$work/server.key" \
        -out "$work/server.csr" >/dev/null 2>&1 &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/ext" &&
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
        -CAcreateserial -days 2 -extfile "$work/ext" -out "$work/server.pem" >/dev/null 2>&1 ||
        { echo "$me: cannot make the test certificate" >&2; exit 1; }
}

# Dovecot's mailboxes: COUNT messages of SIZE bytes, as a mail system would deliver them, into
# the maildir FOLDER. Each message is dated an hour after the one before (the suite names a file
# by the hour of its date, with room for 256 in one hour), or every one DATE when given.
dovecot_maildir() { # COUNT SIZE FOLDER [DATE]
    python3 - "$1" "$2" "$3" "${4:-}" <<'PY'
import email.utils, os, sys
count, size, folder, date = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
for sub in ("new", "cur", "tmp"):
    os.makedirs(os.path.join(folder, sub), exist_ok=True)
line = "The quick brown fox jumps over the lazy dog, and the lazy dog lets it pass.\n"
for n in range(count):
    head = (f"Return-Path: <sender{n}@relay.example.org>\nFrom: Sender {n} <sender{n}@relay.example.org>\n"
            f"To: bench@example.org\nSubject: Benchmark message {n}\n"
            f"Date: {date or email.utils.formatdate(788918400 + 3600 * n)}\n"
            f"Message-ID: <bench{n}@relay.example.org>\n\n")
    body = (line * (size // len(line) + 1))[: size - len(head) - 1] + "\n"
    with open(os.path.join(folder, "new", f"1766656800.M{n}P1.bench"), "w") as f:
        f.write(head + body)
PY
}
dovecot_user() { # USER HOME: USER's line of Dovecot's passwd file, password "secret"
    echo "$1:{PLAIN}secret:$(id -u nobody):$(id -g nobody)::$2::"
}
# Dovecot's mail kept in memory (a tmpfs of SIZE on $work/dv), so that the inodes it frees as it
# deletes what a client fetched and its own disk work weigh on no client's figures; one user a
# shape, dCOUNTxSIZE, each with a template maildir in $work/dv/USER/template.
dovecot_mailboxes() { # TMPFS-SIZE USER...
    local size=$1 user dims; shift
    mkdir -p "$work/dv"
    mount -t tmpfs -o size="$size",mode=755 "bench-$bench-dv" "$work/dv" || exit 2
    chmod 755 "$work/dv"
    : >"$work/dv/passwd"
    for user in "$@"; do
        dims=${user#d}
        mkdir -p "$work/dv/$user"
        dovecot_maildir "${dims%x*}" "${dims#*x}" "$work/dv/$user/template"
        dovecot_user "$user" "$work/dv/$user" >>"$work/dv/passwd"
    done
    chown -R nobody:nogroup "$work/dv"
}
dovecot_restore() { # HOME: HOME/Maildir put back as HOME/template holds it
    rm -rf "$1/Maildir" && cp -a "$1/template" "$1/Maildir" && chown -R nobody:nogroup "$1/Maildir"
}
# The settings every bench's Dovecot shares, on stdout: its folders and users under DIR, on
# 127.0.0.1, its mail at MAIL-LOCATION.
dovecot_conf() { # DIR PROTOCOLS MAIL-LOCATION
    cat <<CONF
base_dir = $1/run
state_dir = $1/state
log_path = $1/dovecot.log
protocols = $2
listen = 127.0.0.1
default_internal_user = nobody
default_internal_group = $(id -gn nobody)
default_login_user = nobody
first_valid_uid = $(id -u nobody)
first_valid_gid = $(id -g nobody)
mail_location = $3
passdb {
  driver = passwd-file
  args = scheme=PLAIN $1/passwd
}
userdb {
  driver = passwd-file
  args = $1/passwd
}
service anvil {
  chroot =
}
CONF
}
dovecot_plain_pop() { # PORT: POP3 without TLS on 127.0.0.1 PORT, the password in the clear
    cat <<CONF
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
service pop3-login {
  chroot =
  inet_listener pop3 {
    address = 127.0.0.1
    port = $1
  }
}
CONF
}
