#!/usr/bin/env bash
# Churn soak test: builds KestrovaServer, starts it headless on 127.0.0.1, and
# runs bench/soak.py against it (waves of short-lived users around a steady
# group). Usage: bench/soak.sh [seconds, default 600] [wave users in all, default 10000]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-600}
connections=${2:-10000}

bash scripts/deps.sh python3
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j "$(nproc)" --target KestrovaServer

work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'localport = %s;\n' "$port" > "$work/kestrovaserver.cfg"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

"$root/build-bench/bin/KestrovaServer" --headless --dir "$work" > "$work/stdout.txt" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do
  grep -q "Listening on port" "$work/stdout.txt" 2>/dev/null && break
  sleep 0.1
done
grep -q "Listening on port $port" "$work/stdout.txt" || { cat "$work/stdout.txt"; exit 1; }

status=0
timeout $((seconds * 2 + 300)) python3 "$root/bench/soak.py" --port "$port" --pid "$server" \
  --nicks-out "$work/nicks.txt" --seconds "$seconds" --connections "$connections" || status=$?
kill -TERM $server
wait $server || { echo "FAIL: server exit status $?"; status=1; }
python3 "$root/bench/soak.py" --check-log "$work/kestrovaserver.log" "$work/nicks.txt" || status=1
[ $status -eq 0 ] && echo "soak: all checks passed"
exit $status
