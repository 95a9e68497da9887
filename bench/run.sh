#!/usr/bin/env bash
# Benchmarks KestrovaServer beside ngIRCd on 127.0.0.1.
#
# Builds KestrovaServer (Release) and the load generator, then runs each scenario REPEAT times,
# alternating the two servers, with a freshly started server for every run, and prints the
# median (min-max) of each figure and the ratio Kestrova/ngIRCd of the medians.
#
# Scenarios:
#   1  100 users, 10 senders, saturated (bounded window): delivered lines/s, latency
#   2  1,000 users, 4 senders, saturated: delivered lines/s, latency
#   3  1,000 users, 4 senders at RATE lines/s in all: latency
#   4  1,000 connections opened and validated as fast as possible: set-up time
#   5  S5_USERS idle validated users: server memory per user, and the time one line takes
#      to reach all of them
#
# Settings (environment):
#   REPEAT=3            runs per scenario and server
#   SCENARIOS="1 2 3 4 5"
#   SERVERS="kestrova ngircd"
#   DURATION=10         send phase of scenarios 1-3, seconds
#   WINDOW=8            lines in flight per sender, scenarios 1-2
#   RATE=200            lines per second in all, scenario 3
#   PENDING=8           connections connecting or validating at once, scenarios 1-3 and 5
#   SETUP_PENDING=64    the same for scenario 4
#   S5_USERS="2000 10000 30000"
#   S5_IRC_MAX=2000     largest user count of scenario 5 run against ngIRCd
#   S5_REPEAT=1         runs of scenario 5 per user count and server
#   S5_SETUP_TIMEOUT=180
#   BUILD_DIR=build-bench (relative to the repository)
#   KEEP=1              keep the temporary directory with the servers' logs
#
# bench/run.sh --table FILE prints the table again from a file of raw result lines.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/${BUILD_DIR:-build-bench}
REPEAT=${REPEAT:-3}
SCENARIOS=${SCENARIOS:-"1 2 3 4 5"}
SERVERS=${SERVERS:-"kestrova ngircd"}
DURATION=${DURATION:-10}
WINDOW=${WINDOW:-8}
RATE=${RATE:-200}
PENDING=${PENDING:-8}
SETUP_PENDING=${SETUP_PENDING:-64}
S5_USERS=${S5_USERS:-"2000 10000 30000"}
S5_IRC_MAX=${S5_IRC_MAX:-2000}
S5_REPEAT=${S5_REPEAT:-1}
S5_SETUP_TIMEOUT=${S5_SETUP_TIMEOUT:-180}
SETUP_TIMEOUT=120
DRAIN=5

LOADGEN=$BUILD/bench/loadgen
SERVER_BIN=$BUILD/bin/KestrovaServer

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ---- what the run needs ---------------------------------------------------------------------

install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing: ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

wants_server() { [[ " $SERVERS " == *" $1 "* ]]; }

prepare() {
    local pkgs=(g++ make)
    wants_server ngircd && pkgs+=(ngircd)
    install_missing "${pkgs[@]}"
    if wants_server kestrova; then
        "$ROOT/scripts/deps.sh"
        log "building KestrovaServer (Release) in $BUILD"
        cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -G Ninja -DKESTROVA_TESTS=OFF >"$BUILD.cmake.log" 2>&1 ||
            die "cmake failed, see $BUILD.cmake.log"
        cmake --build "$BUILD" --target KestrovaServer -j"$(nproc)" >"$BUILD.build.log" 2>&1 ||
            die "building KestrovaServer failed, see $BUILD.build.log"
        [ -x "$SERVER_BIN" ] || die "$SERVER_BIN was not built"
    fi
    mkdir -p "$BUILD/bench"
    if [ ! -x "$LOADGEN" ] || [ "$ROOT/bench/loadgen.cpp" -nt "$LOADGEN" ]; then
        log "building the load generator"
        g++ -std=c++20 -O2 -Wall -Wextra -o "$LOADGEN" "$ROOT/bench/loadgen.cpp"
    fi
}

# Open files: every connection costs one descriptor in the generator and one in the server.
PORT_RANGE_SAVED=""
raise_limits() {
    local most=1000 n
    for n in $S5_USERS; do [ "$n" -gt "$most" ] && most=$n; done
    local need=$((most + 256))
    if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$need" ]; then
        ulimit -Hn "$need" 2>/dev/null || log "open-file hard limit stays at $(ulimit -Hn) (cannot raise it here)"
    fi
    ulimit -n "$(ulimit -Hn)"
    # Each connection to one address and port takes a local port of its own.
    local lo hi
    read -r lo hi </proc/sys/net/ipv4/ip_local_port_range
    if [ $((hi - lo + 1)) -lt "$need" ] && [ "$(fd_limit)" -ge "$most" ]; then
        if as_root sh -c "echo '1024 65000' > /proc/sys/net/ipv4/ip_local_port_range" 2>/dev/null; then
            PORT_RANGE_SAVED="$lo $hi"
            log "local port range widened to 1024-65000 for this run (was $lo-$hi)"
        else
            log "local port range $lo-$hi is too small for $most connections"
        fi
    fi
}

fd_limit() {
    local h
    h=$(ulimit -Hn)
    [ "$h" = unlimited ] && h=1048576
    echo "$h"
}

port_range_size() {
    local lo hi
    read -r lo hi </proc/sys/net/ipv4/ip_local_port_range
    echo $((hi - lo + 1))
}

# ---- servers --------------------------------------------------------------------------------

TMP=""
SERVER_PID=""
SERVER_PORT=""
RUN_NO=0

cleanup() {
    stop_server
    if [ -n "$PORT_RANGE_SAVED" ]; then
        as_root sh -c "echo '$PORT_RANGE_SAVED' > /proc/sys/net/ipv4/ip_local_port_range" || true
    fi
    if [ -n "$TMP" ] && [ -z "${KEEP:-}" ]; then rm -rf "$TMP"; fi
}

# True while something listens on port $1 (IPv4, or IPv6 for a dual-stack listener).
listening() {
    local hex
    hex=$(printf ':%04X' "$1")
    awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }' \
        /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

wait_listening() {
    local port=$1 pid=$2 i
    for ((i = 0; i < 200; ++i)); do
        kill -0 "$pid" 2>/dev/null || return 1
        listening "$port" && return 0
        sleep 0.05
    done
    return 1
}

write_ngircd_conf() {
    local dir=$1 port=$2
    mkdir -p "$dir/run" "$dir/conf.d"
    # ngIRCd drops root rights to "nobody"; its PID file directory must stay writable then.
    chmod 0777 "$dir/run"
    cat >"$dir/ngircd.conf" <<EOF
[Global]
Name = bench.local
Info = benchmark
AdminInfo1 = benchmark
AdminInfo2 = benchmark
AdminEMail = bench@bench.local
Listen = 127.0.0.1
Ports = $port
PidFile = $dir/run/ngircd.pid
MotdPhrase = bench

[Limits]
MaxConnections = 0
MaxConnectionsIP = 0
MaxJoins = 0
MaxNickLength = 30
; No penalty time for fast senders: flood protection off.
MaxPenaltyTime = 0
PingTimeout = 600
PongTimeout = 600

[Options]
DNS = no
Ident = no
PAM = no
IncludeDir = $dir/conf.d
EOF
}

# start_server NAME: a fresh server on a free port; sets SERVER_PID and SERVER_PORT.
start_server() {
    local name=$1 dir
    RUN_NO=$((RUN_NO + 1))
    dir=$TMP/$RUN_NO-$name
    mkdir -p "$dir"
    SERVER_PORT=$("$LOADGEN" --free-port)
    case $name in
    kestrova)
        printf 'localport = %d;\n' "$SERVER_PORT" >"$dir/kestrovaserver.cfg"
        QT_QPA_PLATFORM=offscreen "$SERVER_BIN" --headless --dir "$dir" >"$dir/stdout.log" 2>&1 &
        SERVER_PID=$!
        ;;
    ngircd)
        write_ngircd_conf "$dir" "$SERVER_PORT"
        ngircd -n -f "$dir/ngircd.conf" >"$dir/ngircd.log" 2>&1 &
        SERVER_PID=$!
        ;;
    esac
    if ! wait_listening "$SERVER_PORT" "$SERVER_PID"; then
        log "$name did not start listening on port $SERVER_PORT; its output:"
        tail -n 20 "$dir"/*.log >&2 || true
        stop_server
        return 1
    fi
}

stop_server() {
    [ -n "$SERVER_PID" ] || return 0
    local i
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    for ((i = 0; i < 40; ++i)); do
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.05
    done
    # A server busy with thousands of departures is not waited for.
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
}

# ---- runs -----------------------------------------------------------------------------------

RESULTS=""

# run_case SCENARIO SERVER LOADGEN-ARGS...: one run against a fresh server; appends its line.
run_case() {
    local scenario=$1 name=$2
    shift 2
    local proto=kestrova label=Kestrova
    [ "$name" = ngircd ] && proto=irc && label=ngIRCd
    if ! start_server "$name"; then
        echo "scenario=$scenario server=$label failed=start" >>"$RESULTS"
        return 0
    fi
    local out err rc=0
    err=$TMP/$RUN_NO-$name/loadgen.err
    out=$("$LOADGEN" --proto "$proto" --server "$label" --port "$SERVER_PORT" --pid "$SERVER_PID" "$@" 2>"$err") ||
        rc=$?
    stop_server
    if [ $rc -ne 0 ] || [ -z "$out" ]; then
        log "scenario $scenario, $label: load generator failed: $(tail -n 1 "$err")"
        echo "scenario=$scenario server=$label failed=loadgen" >>"$RESULTS"
        return 0
    fi
    log "scenario $scenario, $label: $(summary_of "$out")"
    echo "scenario=$scenario $out" >>"$RESULTS"
}

summary_of() {
    tr ' ' '\n' <<<"$1" | grep -E '^(users|setup_s|delivered_per_s|lost|p50_us|p99_us|max_us|fanout_us|rss_per_user_b|server_cpu_s)=' |
        tr '\n' ' '
}

# Both servers, REPEAT times, the order alternating between rounds.
run_both() {
    local scenario=$1 repeat=$2
    shift 2
    local r name order
    for ((r = 1; r <= repeat; ++r)); do
        if ((r % 2)); then order="kestrova ngircd"; else order="ngircd kestrova"; fi
        for name in $order; do
            wants_server "$name" || continue
            run_case "$scenario" "$name" "$@"
        done
    done
}

scenario_5() {
    local n names name r
    for n in $S5_USERS; do
        if [ "$n" -gt "$(($(fd_limit) - 256))" ]; then
            log "scenario 5 with $n users skipped: the open-file limit is $(fd_limit) (raise the hard limit as root)"
            echo "scenario=5/$n server=Kestrova skipped=open-file-limit" >>"$RESULTS"
            continue
        fi
        if [ "$n" -gt "$(port_range_size)" ]; then
            log "scenario 5 with $n users skipped: the local port range holds $(port_range_size) ports"
            echo "scenario=5/$n server=Kestrova skipped=port-range" >>"$RESULTS"
            continue
        fi
        names=""
        wants_server kestrova && names="kestrova"
        if wants_server ngircd; then
            if [ "$n" -le "$S5_IRC_MAX" ]; then
                names="$names ngircd"
            else
                echo "scenario=5/$n server=ngIRCd skipped=S5_IRC_MAX" >>"$RESULTS"
            fi
        fi
        for ((r = 1; r <= S5_REPEAT; ++r)); do
            for name in $names; do
                run_case "5/$n" "$name" --mode fanout --users "$n" --lines 3 --max-pending "$PENDING" \
                    --setup-timeout "$S5_SETUP_TIMEOUT" --drain "$DRAIN"
            done
        done
    done
}

# ---- the table ------------------------------------------------------------------------------

# Median (min-max) per scenario, server and figure; ratio Kestrova/ngIRCd of the medians.
print_table() {
    awk '
    function val(line, key,   i, n, kv) {
        n = split(line, kv, " ")
        for (i = 1; i <= n; ++i) if (index(kv[i], key "=") == 1) return substr(kv[i], length(key) + 2)
        return ""
    }
    function sortnum(a, n,   i, j, t) {
        for (i = 2; i <= n; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
    }
    function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    function fmt(v) {
        if (v == int(v) && v < 1e15) return sprintf("%d", v)
        if (v >= 100) return sprintf("%.0f", v)
        return sprintf("%.3g", v)
    }
    BEGIN {
        figures["1"] = "delivered_per_s p99_us p50_us max_us lost server_cpu_s"
        figures["2"] = figures["1"]
        figures["3"] = "p50_us p99_us max_us lost server_cpu_s"
        figures["4"] = "setup_s reconnects server_cpu_s server_hwm_kib"
        figures["5"] = "rss_per_user_b fanout_us p99_us lost setup_s server_rss_ready_kib"
        better["delivered_per_s"] = "higher"
        better["p50_us"] = better["p99_us"] = better["max_us"] = better["fanout_us"] = "lower"
        better["setup_s"] = better["rss_per_user_b"] = better["server_cpu_s"] = "lower"
        better["server_hwm_kib"] = better["server_rss_ready_kib"] = better["lost"] = "lower"
    }
    {
        sc = val($0, "scenario"); sv = val($0, "server")
        if (!(sc in seen)) { seen[sc] = 1; order[++nsc] = sc }
        if (val($0, "failed") != "" || val($0, "skipped") != "") {
            note[sc, sv] = note[sc, sv] " " (val($0, "failed") != "" ? "failed:" val($0, "failed") : "skipped:" val($0, "skipped"))
            next
        }
        users[sc, sv] = val($0, "users")
        base = substr(sc, 1, 1)
        nf = split(figures[base], f, " ")
        for (i = 1; i <= nf; ++i) {
            v = val($0, f[i]); if (v == "" || v == "na") continue
            k = sc SUBSEP sv SUBSEP f[i]
            cnt[k]++; data[k, cnt[k]] = v + 0
        }
    }
    END {
        for (s = 1; s <= nsc; ++s) {
            sc = order[s]; base = substr(sc, 1, 1)
            printf "\nScenario %s\n", sc
            if (users[sc, "Kestrova"] != "" || users[sc, "ngIRCd"] != "")
                printf "  users: Kestrova %s, ngIRCd %s\n", (users[sc, "Kestrova"] != "" ? users[sc, "Kestrova"] : "-"), (users[sc, "ngIRCd"] != "" ? users[sc, "ngIRCd"] : "-")
            if (note[sc, "Kestrova"] != "") printf "  Kestrova:%s\n", note[sc, "Kestrova"]
            if (note[sc, "ngIRCd"] != "") printf "  ngIRCd:%s\n", note[sc, "ngIRCd"]
            if (users[sc, "Kestrova"] == "" && users[sc, "ngIRCd"] == "") continue
            printf "  %-20s %-32s %-32s %s\n", "figure", "Kestrova median (min-max) n", "ngIRCd median (min-max) n", "ratio K/N"
            nf = split(figures[base], f, " ")
            for (i = 1; i <= nf; ++i) {
                line = sprintf("  %-20s", f[i]); have = 0
                for (w = 1; w <= 2; ++w) {
                    sv = (w == 1 ? "Kestrova" : "ngIRCd"); k = sc SUBSEP sv SUBSEP f[i]; n = cnt[k]
                    if (n == 0) { line = line sprintf(" %-32s", "-"); med[w] = ""; continue }
                    delete a; for (j = 1; j <= n; ++j) a[j] = data[k, j]
                    sortnum(a, n); med[w] = median(a, n); have++
                    line = line sprintf(" %-32s", fmt(med[w]) " (" fmt(a[1]) "-" fmt(a[n]) ") " n)
                }
                ratio = "-"
                if (have == 2 && med[2] != 0) ratio = sprintf("%.2f", med[1] / med[2])
                if (have == 2 && f[i] != "rss_per_user_b" && users[sc, "Kestrova"] != users[sc, "ngIRCd"]) ratio = "-"
                if (ratio != "-" && better[f[i]] != "") ratio = ratio " (" better[f[i]] " is better)"
                print line " " ratio
            }
        }
    }' "$RESULTS"
}

# ---- main -----------------------------------------------------------------------------------

main() {
    if [ "${1:-}" = --table ]; then
        RESULTS=${2:?usage: bench/run.sh --table RESULTS-FILE}
        print_table
        return
    fi
    prepare
    TMP=$(mktemp -d /tmp/kestrova-bench.XXXXXX)
    chmod 0755 "$TMP"
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    raise_limits
    RESULTS=$TMP/results.txt
    : >"$RESULTS"
    log "cores: $(nproc); open-file limit $(ulimit -n); REPEAT=$REPEAT DURATION=$DURATION s; temp dir $TMP"

    local s
    for s in $SCENARIOS; do
        case $s in
        1) run_both 1 "$REPEAT" --mode saturate --users 100 --senders 10 --window "$WINDOW" --duration "$DURATION" \
            --max-pending "$PENDING" --setup-timeout "$SETUP_TIMEOUT" --drain "$DRAIN" ;;
        2) run_both 2 "$REPEAT" --mode saturate --users 1000 --senders 4 --window "$WINDOW" --duration "$DURATION" \
            --max-pending "$PENDING" --setup-timeout "$SETUP_TIMEOUT" --drain "$DRAIN" ;;
        3) run_both 3 "$REPEAT" --mode rate --users 1000 --senders 4 --rate "$RATE" --duration "$DURATION" \
            --max-pending "$PENDING" --setup-timeout "$SETUP_TIMEOUT" --drain "$DRAIN" ;;
        4) run_both 4 "$REPEAT" --mode setup --users 1000 --max-pending "$SETUP_PENDING" \
            --setup-timeout "$SETUP_TIMEOUT" ;;
        5) scenario_5 ;;
        *) die "unknown scenario $s" ;;
        esac
    done

    echo
    echo "KestrovaServer beside ngIRCd $(ngircd --version 2>/dev/null | head -n 1 | cut -d' ' -f2 | cut -d- -f1) on 127.0.0.1, $(nproc) cores, REPEAT=$REPEAT"
    print_table
    echo
    echo "Raw results: $RESULTS$([ -z "${KEEP:-}" ] && echo ' (removed at exit; KEEP=1 keeps them)')"
    if [ -n "${KEEP:-}" ]; then :; else cp "$RESULTS" "$BUILD/bench/last-results.txt"; echo "Copied to $BUILD/bench/last-results.txt"; fi
}

main "$@"
