#!/usr/bin/env bash
# The closed-loop plot in the README: runs the fan control's closed-loop test over its thermal
# model (tests/telvmon/control/test_closed_loop.cpp), which writes every second of two runs, one
# with a hysteresis of 3 °C and one without, each with 30 s of failing status and temperature
# reads; draws the temperature, the DAC, the curve's value and the steps that failed safe over
# time with gnuplot, one panel a run.
# Usage: scripts/plot-control.sh [BUILD-DIR]   (default build) -> docs/images/control-loop.png
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v gnuplot >/dev/null || { echo "plot-control: gnuplot missing (scripts/deps.sh --all)"; exit 1; }
csv=$(mktemp /tmp/telv-control.XXXXXX.csv)
trap 'rm -f "$csv"' EXIT
TELV_CONTROL_CSV=$csv "$build/tests/telvmon/test_telvmon" \
  --gtest_filter='TelvmonClosedLoopTest.WithoutHysteresis*' >/dev/null
[ -s "$csv" ] || { echo "plot-control: the test wrote no run to $csv"; exit 1; }
mkdir -p docs/images
# The seconds in which the reads fail, for the title.
fault=$(awk -F, 'NR > 1 && $13 == 1 { if (!from) from = $1; to = $1 + 1 } END { print from " to " to }' "$csv")
# One panel a run: columns 3-7 are the run with a hysteresis of 3 (celsius, reading, dac,
# target, failsafe), 8-12 the run without; column 13 is 1 while the reads fail.
gnuplot <<GNUPLOT
set terminal pngcairo size 1000,820 font "sans,10"
set output "docs/images/control-loop.png"
set datafile separator ","
set multiplot layout 2,1 title "Fan control on a simulated chip: curve [[40,64],[60,160],[75,255]], fail-safe 255, heat input 1.0, 1.6, 1.0 W;\nfrom $fault s every read of the chip's status and temperature registers fails"
set key bottom right maxrows 3 opaque
set ylabel "temperature (°C)"
set y2label "DAC value"
set ytics nomirror
set y2tics
set yrange [15:60]
set y2range [0:270]
set xrange [0:1200]
set grid
set style fill transparent solid 0.25 noborder
do for [run in "3 0"] {
  first = (run eq "3") ? 3 : 8
  set title "hysteresis ".run." °C"
  if (run eq "0") { set xlabel "seconds" } else { unset xlabel }
  plot "$csv" using 1:(\$13 > 0 ? 270 : 0) skip 1 axes x1y2 with filledcurves y1=0 lc rgb "#7f7f7f" title "reads fail", \
       "$csv" using 1:(column(first+1)) skip 1 with steps lw 1.5 lc rgb "#d62728" title "chip's temperature register (°C)", \
       "$csv" using 1:(column(first)) skip 1 with lines lw 1 lc rgb "#ff9896" title "model temperature (°C)", \
       "$csv" using 1:(column(first+2)) skip 1 axes x1y2 with steps lw 2 lc rgb "#1f77b4" title "DAC written", \
       "$csv" using 1:(column(first+3)) skip 1 axes x1y2 with steps lw 1 dt 2 lc rgb "#2ca02c" title "curve at that temperature", \
       "$csv" using 1:(column(first+4) > 0 ? column(first+2) : 1/0) skip 1 axes x1y2 with points pt 7 ps 0.5 lc rgb "#000000" title "step failed safe"
}
unset multiplot
GNUPLOT
echo "docs/images/control-loop.png"
