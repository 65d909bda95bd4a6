#!/bin/sh
# Installs what is missing, builds Velomark and the benchmark programs, then
# runs the three benchmarks one after the other (about 20 minutes; as root).
# Each prints its tables in Markdown; raw figures go to BUILD/bench-results/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VELOMARK_BENCH_BUILD:-$root/build-bench}

# The project's own packages, then what the benchmark programs link (X11,
# XTEST) and the tools the scripts run: ip and tc, the legacy iptables for the
# delay and curl for the ceiling.
"$root/dev" install libx11-dev libxtst-dev iproute2 iptables curl
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOMARK_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target velomark velomark_bench_measure velomark_bench_gui \
    velomark_bench_delay_line velomark_bench_map_watch velomark_bench_python_shared
echo "## Accuracy"
/usr/bin/python3 "$here/accuracy.py" --build "$build"
echo "## Responsiveness"
/usr/bin/python3 "$here/responsiveness.py" --build "$build"
echo "## Start-up and memory"
/usr/bin/python3 "$here/startup.py" --build "$build"
