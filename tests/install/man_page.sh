#!/usr/bin/env bash
# The manual page MANPAGE, as `man` shows it, against `TOOL --help`: it
# formats without warnings, its synopsis names the command and its
# arguments, and its OPTIONS section has an entry for every option of --help
# and for no option that --help lacks.
# Usage: man_page.sh TOOL MANPAGE
set -euo pipefail
tool=$1 page=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

help=$("$tool" --help)
# --help: option lines of its "Options:" block start with two spaces and a
# dash ("  -h,--help  ...", "  --x0 FLOAT ..."); positionals ("  file TEXT")
# are in the "Positionals:" block.
block() { awk -v head="$1" '$0 == head {on = 1; next} on && /^$/ {exit} on' <<<"$help"; }
help_options=$(block "Options:" | awk '/^  -/ {print $1}' | tr ',' '\n' | sort -u)
positionals=$(block "Positionals:" | awk '/^  [^ -]/ {print toupper($1)}')
[ -n "$help_options" ] || fail "no options found in --help"

warnings=$(mktemp)
trap 'rm -f "$warnings"' EXIT
shown=$(MANWIDTH=80 man --warnings -l "$page" 2>"$warnings" | sed 's/.\x08//g')
[ ! -s "$warnings" ] || fail "man warns: $(cat "$warnings")"

# A section runs from its heading at the left margin to the next heading.
section() { awk -v head="$1" '/^[A-Z]/ {on = ($0 == head); next} on' <<<"$shown"; }
synopsis=$(section SYNOPSIS)
grep -qw mixfit <<<"$synopsis" || fail "the synopsis does not name mixfit"
for p in $positionals; do
  grep -qw -- "$p" <<<"$synopsis" || fail "the synopsis does not name $p"
done

# An entry's tag starts at the section's indent: "-h, --help", "--x0 X ...".
page_options=$(section OPTIONS | awk '
  /^       -/ {
    for (i = 1; i <= NF && $i ~ /^-/; i++) {
      option = $i; sub(/,$/, "", option); sub(/=.*/, "", option); print option
      if ($i !~ /,$/) break
    }
  }' | sort -u)

missing=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
extra=$(comm -13 <(echo "$help_options") <(echo "$page_options"))
[ -z "$missing" ] || fail "options of --help without an entry in the manual page: $missing"
[ -z "$extra" ] || fail "options in the manual page that --help lacks: $extra"
echo "man page: synopsis and all $(wc -l <<<"$help_options") options of --help"
