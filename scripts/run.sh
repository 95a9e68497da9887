#!/usr/bin/env bash
# Installs what is needed, builds the server and starts it: with its status
# window and tray icon when a display is available, headless otherwise.
# The program directory is run/server/; its configuration is made on first use.
# Extra arguments go to the server (for example -minimized or --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target KestrovaServer

dir="$root/run/server"
mkdir -p "$dir"
if [ ! -e "$dir/kestrovaserver.cfg" ]; then
  printf 'localport = 7474;\n' > "$dir/kestrovaserver.cfg"
fi

mode=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  mode=(--headless)
fi
exec "$root/build/bin/KestrovaServer" --dir "$dir" "${mode[@]}" "$@"
