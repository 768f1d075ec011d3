#!/usr/bin/env bash
# Whole-process timing of the command on a large samples file: writes
# 10 million measurements (one a line, two normal peaks, fixed seed), then
# runs `mixfit FILE --samples --components 2` and, as the reference, awk
# summing the same file, alternately, several times in the same run. Prints
# each one's best wall time and best processor time (user + system, less
# swayed by other work on the machine), peak resident memory, and the ratios
# of the times.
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

# Prints "WALL CPU PEAK_KB" for one run; the command's own output is dropped.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$folder/time" "$@" >/dev/null
  awk '{printf "%.2f %.2f %d\n", $1, $2 + $3, $4}' "$folder/time"
}
smaller() { awk -v x="$1" -v b="$2" 'BEGIN {print (b == "" || x < b) ? x : b}'; }

best_tool= best_awk= cpu_tool= cpu_awk= rss_tool=0 rss_awk=0
for ((r = 1; r <= rounds; r++)); do
  read -r t tc m < <(measure "$tool" "$file" --samples --components 2)
  read -r a ac k < <(measure awk '{s+=$1} END {print s}' "$file")
  echo "round $r: mixfit ${t} s (cpu ${tc} s) ${m} KB, awk ${a} s (cpu ${ac} s) ${k} KB"
  best_tool=$(smaller "$t" "$best_tool") cpu_tool=$(smaller "$tc" "$cpu_tool")
  best_awk=$(smaller "$a" "$best_awk") cpu_awk=$(smaller "$ac" "$cpu_awk")
  ((m > rss_tool)) && rss_tool=$m
  ((k > rss_awk)) && rss_awk=$k
done
awk -v t="$best_tool" -v a="$best_awk" -v tc="$cpu_tool" -v ac="$cpu_awk" \
  -v m="$rss_tool" -v k="$rss_awk" 'BEGIN {
  printf "best wall: mixfit %.2f s, awk %.2f s, ratio mixfit/awk %.2f\n", t, a, t / a
  printf "best cpu:  mixfit %.2f s, awk %.2f s, ratio mixfit/awk %.2f\n", tc, ac, tc / ac
  printf "peak RSS: mixfit %.1f MB, awk %.1f MB\n", m / 1024, k / 1024
}'
