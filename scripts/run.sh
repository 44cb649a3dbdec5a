#!/usr/bin/env bash
# Installs what Dravenor needs on Debian 12, builds it and starts the app.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$root/build" dravenor
exec "$root/build/app/dravenor"
