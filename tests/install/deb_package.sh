#!/usr/bin/env bash
# Makes the Debian package of the build tree BUILD with cpack in WORK and
# checks it: it holds every file in EXPECTED (paths under /, one a line), it
# depends on the C and C++ runtimes, it has no maintainer scripts but the
# ldconfig trigger, and its command, unpacked, runs on its own library and
# prints what the build tree's command prints.
# Usage: deb_package.sh BUILD EXPECTED WORK
set -euo pipefail
build=$1 expected=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/consumer_checks.sh"

rm -rf "$work"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work.log"
debs=("$work"/*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${debs[*]}"
deb=${debs[0]}

# dpkg-deb -c: "mode owner size date time ./path[ -> target]"
contents=$(dpkg-deb -c "$deb" | awk '{sub(/^\./, "", $6); print $6}' | sort)
missing=$(comm -23 <(sort "$expected") <(echo "$contents"))
[ -z "$missing" ] || fail "not in $deb: $missing"

depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for runtime in libc6 libstdc++6; do
  grep -qxF "$runtime" <<<"$depends_names" || fail "Depends lacks $runtime: $depends"
done

# No maintainer script, which dpkg would keep on record after `dpkg -r`;
# the linker cache is refreshed through the ldconfig trigger.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||')
scripts=$(grep -xE 'preinst|postinst|prerm|postrm' <<<"$control" || true)
[ -z "$scripts" ] || fail "maintainer scripts in $deb: $scripts"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
  fail "$deb does not trigger ldconfig"

dpkg-deb -x "$deb" "$work/root"
tool=$work/root$(grep '/bin/mixfit$' "$expected")
library=$work/root$(grep '/libmixfit\.so\.3$' "$expected")
example=$work/root$(grep '/examples/three_peaks\.txt$' "$expected")
check_loads_from "$tool" "$(dirname "$library")"
got=$("$tool" - --components 3 <"$example") || fail "the packaged mixfit failed"
[ "$got" = "$("$build/mixfit" - --components 3 <"$example")" ] || fail "the packaged mixfit printed: $got"
echo "$(basename "$deb"): $(wc -l <<<"$contents") paths, Depends: $depends"
