#!/usr/bin/env bash
# Runs one command inside an emulated x86-64 Linux guest whose kernel runs
# 32-bit programs, and returns its output and exit status: for machines whose
# own kernel runs no i386 code, so that 32-bit Wine can still load the 32-bit
# DLL. The guest sees this machine's root file system read-only, with a
# memory-backed layer above it where writes succeed and vanish; the command
# runs as root in the current folder, with PATH and HOME set and nothing else
# of this environment (pass settings with env NAME=VALUE ...).
#
#   tests/windows/run_in_guest.sh [--dir DIR] [--timeout SECONDS] -- COMMAND [ARG...]
#
# DIR (default build/guest) keeps Debian's kernel and busybox-static, fetched
# with apt-get download and unpacked there on first use, never installed, and
# the guest's initramfs. A guest that does not finish within the timeout
# (default 900 s) is stopped and started once more. With MIXFIT_GUEST_KEEP=1
# the run's folder in DIR (command, output, the guest's console) is kept.
set -euo pipefail

dir=$(dirname "$0")/../../build/guest
timeout=900
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--dir DIR] [--timeout SECONDS] -- COMMAND [ARG...]" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "$0: no command" >&2; exit 2; }

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ]; then
  echo "$0: qemu-system-x86_64 is missing: apt-get install qemu-system-x86 (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# The guest's modules, in an order that loads each after those it needs.
modules="virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci
         netfs fscache 9pnet 9pnet_virtio 9p overlay"

# The guest's first process: mounts the shares and the layer above the root,
# runs the command in a chroot, writes its status to the results share and
# powers off.
write_init() {
  cat > "$1" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /dev
mount -t proc proc /proc
mount -t devtmpfs dev /dev
for m in $(echo $modules); do insmod /lib/modules/\$m.ko || exit 1; done
EOF
  cat >> "$1" <<'EOF'
mkdir -p /host /layer /root /results
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro host /host
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results /results
mount -t tmpfs -o mode=0755 layer /layer
mkdir /layer/upper /layer/work
mount -t overlay -o lowerdir=/host,upperdir=/layer/upper,workdir=/layer/work root /root
results=$(cat /results/path)
mount -o bind /results "/root$results"
mount -t proc proc /root/proc
mount -t sysfs sys /root/sys
mount -t devtmpfs dev /root/dev
mkdir -p /root/dev/pts /root/dev/shm /root/tmp/.wine-0
mount -t devpts devpts /root/dev/pts
mount -t tmpfs shm /root/dev/shm
mount -t tmpfs run /root/run
mount -t tmpfs -o mode=0700 wine /root/tmp/.wine-0
ip link set lo up
hostname mixfit-guest
echo "127.0.0.1 mixfit-guest" >> /root/etc/hosts
cut -d' ' -f1 /proc/uptime > /results/booted
chroot /root /bin/bash "$results/command" > /results/output 2>&1
echo $? > /results/status
cut -d' ' -f1 /proc/uptime > /results/finished
sync
poweroff -f
EOF
  chmod +x "$1"
}

# Fetches and unpacks the kernel that linux-image-amd64 points to and
# busybox-static, and makes the uncompressed kernel (booted at its PVH entry,
# which saves the decompression on every boot) and the initramfs.
prepare() {
  local deb_dir=$dir/debs tree=$dir/tree
  rm -rf "$deb_dir" "$tree" && mkdir -p "$deb_dir" "$tree/bin" "$tree/lib/modules"
  local kernel_package
  kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ && !found { print $2; found = 1 }')
  if [ -z "$kernel_package" ]; then
    echo "$0: apt-cache does not know linux-image-amd64: run apt-get update (scripts/install-deps.sh does)" >&2
    return 1
  fi
  (cd "$deb_dir" && apt-get download -q -o APT::Sandbox::User=root "$kernel_package" busybox-static) >&2
  local unpacked=$dir/unpacked
  rm -rf "$unpacked" && mkdir -p "$unpacked"
  dpkg-deb -x "$deb_dir"/busybox-static_*.deb "$unpacked"
  cp "$unpacked/bin/busybox" "$tree/bin/busybox"
  local patterns=(./boot/vmlinuz-*)
  for m in $modules; do patterns+=("./lib/modules/*/$m.ko"); done
  dpkg-deb --fsys-tarfile "$deb_dir/$kernel_package"_*.deb | tar -x -C "$unpacked" --wildcards "${patterns[@]}"
  for m in $modules; do
    find "$unpacked/lib/modules" -name "$m.ko" -exec cp {} "$tree/lib/modules/" \;
    [ -f "$tree/lib/modules/$m.ko" ] || { echo "$0: $kernel_package has no $m.ko" >&2; return 1; }
  done
  # The bzImage holds the kernel as an xz stream after its set-up code.
  local bzimage offset
  bzimage=$(echo "$unpacked"/boot/vmlinuz-*)
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$bzimage" | awk -F: 'NR == 1 { print $1 }')
  [ -n "$offset" ] || { echo "$0: no xz stream in $bzimage" >&2; return 1; }
  xz -dc --single-stream < <(tail -c +$((offset + 1)) "$bzimage") > "$dir/vmlinux"
  write_init "$tree/init"
  (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1) > "$dir/initramfs.gz"
  rm -rf "$unpacked" "$deb_dir" "$tree"
}

# Boots the guest once; its results share is $1. Returns qemu's status, 124
# when the timeout stopped it.
boot() {
  local results=$1
  timeout --foreground --kill-after=10 "$timeout" "$qemu" \
    -machine pc,accel=tcg -cpu max,smap=off -smp 2 -m 2048 \
    -nodefaults -no-user-config -nographic -no-reboot \
    -kernel "$dir/vmlinux" -initrd "$dir/initramfs.gz" \
    -append "console=ttyS0 quiet mitigations=off panic=-1 rdinit=/init" \
    -serial "file:$results/console" \
    -virtfs local,path=/,mount_tag=host,readonly=on,security_model=none,multidevs=remap \
    -virtfs "local,path=$results,mount_tag=results,security_model=none" \
    </dev/null
}

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# The files are made again whenever this script changes.
stamp=$(sha256sum "$0" | cut -d' ' -f1)
(
  flock 9
  if [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp" ] || [ ! -f "$dir/vmlinux" ]; then
    prepare
    echo "$stamp" > "$dir/stamp"
  fi
) 9> "$dir/.lock"

results=$(mktemp -d "$dir/run.XXXXXX")
trap "[ -n \"${MIXFIT_GUEST_KEEP:-}\" ] || rm -rf \"$results\"" EXIT
echo "$results" > "$results/path"
{
  echo "cd $(printf %q "$PWD") || exit 1"
  echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root"
  printf 'exec'; printf ' %q' "$@"; printf '\n'
} > "$results/command"

for attempt in 1 2; do
  rm -f "$results/status" "$results/output" "$results/booted" "$results/finished"
  start=$(date +%s.%N)
  set +e
  boot "$results"
  qemu_status=$?
  set -e
  end=$(date +%s.%N)
  [ -f "$results/output" ] && cat "$results/output"
  if [ -f "$results/status" ]; then
    awk -v booted="$(cat "$results/booted")" -v finished="$(cat "$results/finished")" \
      -v start="$start" -v end="$end" 'BEGIN {
        printf "guest: booted in %.1f s, command took %.1f s, %.1f s in all\n",
          booted, finished - booted, end - start }' >&2
    exit "$(cat "$results/status")"
  fi
  if [ "$qemu_status" = 124 ]; then
    echo "guest: no result within $timeout s (attempt $attempt)" >&2
  else
    echo "guest: ended with status $qemu_status and no result (attempt $attempt); its console:" >&2
    cat "$results/console" >&2 || true
  fi
done
exit 1
