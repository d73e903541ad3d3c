#!/usr/bin/env bash
# The closed-loop plot in the README: runs the fan control's closed-loop test over its thermal
# model (tests/telvmon/control/test_closed_loop.cpp), which writes every second of the run, and
# draws the temperature, the DAC and the curve's value over time with gnuplot.
# Usage: scripts/plot-control.sh [BUILD-DIR]   (default build) -> docs/images/control-loop.png
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v gnuplot >/dev/null || { echo "plot-control: gnuplot missing (scripts/deps.sh --all)"; exit 1; }
csv=$(mktemp /tmp/telv-control.XXXXXX.csv)
trap 'rm -f "$csv"' EXIT
TELV_CONTROL_CSV=$csv "$build/tests/telvmon/test_telvmon" \
  --gtest_filter='TelvmonClosedLoopTest.*' >/dev/null
mkdir -p docs/images
gnuplot <<GNUPLOT
set terminal pngcairo size 1000,560 font "sans,10"
set output "docs/images/control-loop.png"
set datafile separator ","
set key top left
set title "Fan control on a simulated chip: curve [[40,64],[60,160],[75,255]], hysteresis 3 °C; heat input 1.0, 1.6, 1.0 W"
set xlabel "seconds"
set ylabel "temperature (°C)"
set y2label "DAC value"
set ytics nomirror
set y2tics
set yrange [28:60]
set y2range [0:255]
set grid
plot "$csv" using 1:4 skip 1 with steps lw 1.5 lc rgb "#d62728" title "temperature read (°C)", \
     "$csv" using 1:3 skip 1 with lines lw 1 lc rgb "#ff9896" title "model temperature (°C)", \
     "$csv" using 1:5 skip 1 axes x1y2 with steps lw 2 lc rgb "#1f77b4" title "DAC written", \
     "$csv" using 1:6 skip 1 axes x1y2 with steps lw 1 dt 2 lc rgb "#2ca02c" title "curve at the temperature read"
GNUPLOT
echo "docs/images/control-loop.png"
