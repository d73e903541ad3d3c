# The simulated chips' DAC log (TELVMON_SIM_DAC_LOG, one write a line: "<ms> <pid> dac <chip>
# <value>"), read by the fan-control process tests; sourced after they set `log` to its path.
now_ms() { date +%s%3N; }
write_after() {  # write_after MS CHIP VALUE: "<ms> <pid>" of the first such write at or after MS
  awk -v t="$1" -v c="$2" -v v="$3" '$1 >= t && $3 == "dac" && $4 == c && $5 == v {print $1, $2; exit}' "$log" 2>/dev/null
}
