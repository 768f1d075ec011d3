#!/usr/bin/env bash
# Whole-process timing of the command on a large samples file: writes
# 10 million measurements (one a line, two normal peaks, fixed seed), then
# runs, as the reference, awk summing the same file and, in turn, the command
# three ways, alternately, several times in the same run:
#   fit         mixfit FILE --samples --components 2
#   100 bins    mixfit FILE --samples --bins 100 --means 10,16 --maxiter -1
#   1e6 bins    mixfit FILE --samples --bins 1000000 --means 10,16 --maxiter -1
# The last two read and bin the file and evaluate the start alone, so that
# they differ by the number of bins only: the reading of a million bins
# against a hundred. Prints each one's best wall time and best processor
# time (user + system, less swayed by other work on the machine), peak
# resident memory, and the ratios of the times to awk's.
#
#   bench/tool_reading.sh [TOOL [LINES [ROUNDS]]]
#
# TOOL defaults to build/mixfit; LINES to 10000000; ROUNDS to 3. The file goes
# to a temporary folder, removed at the end.
set -euo pipefail
tool=${1:-build/mixfit}
lines=${2:-10000000}
rounds=${3:-3}
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
file=$folder/samples.txt

# Box and Muller on awk's own generator: 60% near 10 (sigma 1.5), 40% near 16
# (sigma 2), five decimals, about 9 bytes a line.
awk -v n="$lines" 'BEGIN {
  srand(7)
  for (i = 0; i < n; i++) {
    z = sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand())
    printf "%.5f\n", (rand() < 0.6) ? 10 + 1.5 * z : 16 + 2 * z
  }
}' >"$file"
echo "file: $lines lines, $(stat -c %s "$file") bytes"

# Prints "WALL CPU PEAK_KB STATUS" for one run; the command's own output is
# dropped, its messages kept. A run the library refuses after the reading
# (status 2) still times the reading.
measure() {
  /usr/bin/time -q -f "%e %U %S %M %x" -o "$folder/time" "$@" >/dev/null || true
  awk '{printf "%.2f %.2f %d %d\n", $1, $2 + $3, $4, $5}' "$folder/time"
}
smaller() { awk -v x="$1" -v b="$2" 'BEGIN {print (b == "" || x < b) ? x : b}'; }

cases=("fit" "100 bins" "1e6 bins")
case_args() {
  case $1 in
    0) echo --samples --components 2 ;;
    1) echo --samples --bins 100 --means 10,16 --maxiter -1 ;;
    2) echo --samples --bins 1000000 --means 10,16 --maxiter -1 ;;
  esac
}

declare -a wall cpu rss
best_awk= cpu_awk= rss_awk=0
for ((r = 1; r <= rounds; r++)); do
  read -r a ac k _ < <(measure awk '{s+=$1} END {print s}' "$file")
  echo "round $r: awk ${a} s (cpu ${ac} s) ${k} KB"
  best_awk=$(smaller "$a" "$best_awk") cpu_awk=$(smaller "$ac" "$cpu_awk")
  ((k > rss_awk)) && rss_awk=$k
  for i in "${!cases[@]}"; do
    # shellcheck disable=SC2046 # the arguments are words
    read -r t tc m x < <(measure "$tool" "$file" $(case_args "$i"))
    echo "round $r: mixfit ${cases[$i]} ${t} s (cpu ${tc} s) ${m} KB, exit ${x}"
    wall[i]=$(smaller "$t" "${wall[i]:-}") cpu[i]=$(smaller "$tc" "${cpu[i]:-}")
    ((m > ${rss[i]:-0})) && rss[i]=$m
  done
done
printf "awk: best wall %.2f s, best cpu %.2f s, peak RSS %.1f MB\n" "$best_awk" "$cpu_awk" \
  "$(awk -v k="$rss_awk" 'BEGIN {print k / 1024}')"
for i in "${!cases[@]}"; do
  awk -v name="${cases[$i]}" -v t="${wall[i]}" -v a="$best_awk" -v tc="${cpu[i]}" -v ac="$cpu_awk" \
    -v m="${rss[i]}" 'BEGIN {
    printf "mixfit %-8s best wall %.2f s (ratio to awk %.2f), best cpu %.2f s (ratio %.2f), peak RSS %.1f MB\n",
      name, t, t / a, tc, tc / ac, m / 1024
  }'
done
