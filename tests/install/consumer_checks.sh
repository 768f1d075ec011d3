# Checks shared by the tests of the installed tree (sourced).
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# PROGRAM loads libmixfit.so.3 from the folder LIBDIR, not from elsewhere on
# the system.
check_loads_from() {
  local program=$1 libdir=$2 loaded
  loaded=$(ldd "$program" | sed -n 's/^\s*libmixfit\.so\.3 => \(\S*\) .*/\1/p')
  [ -n "$loaded" ] || fail "$program does not load libmixfit.so.3"
  [ "$(realpath "$loaded")" = "$(realpath "$libdir/libmixfit.so.3")" ] ||
    fail "$program loads $loaded, not the one in $libdir"
}

# PROGRAM runs and prints exactly EXPECTED.
check_prints() {
  local program=$1 expected=$2 got
  got=$("$program") || fail "$program failed"
  [ "$got" = "$expected" ] || fail "$program printed:
$got
expected:
$expected"
}
