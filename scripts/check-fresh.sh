#!/usr/bin/env bash
# Tries the project as a new user would, in a fresh minimal Debian made with
# debootstrap (as root; needs debootstrap and Debian's mirror). Run by hand.
#
#   bash scripts/check-fresh.sh 12|13
#       Copies this checkout (its tracked and unignored files) into the new
#       system and runs the README's two commands there as written. Where this
#       checkout has been set up (.venv), it then trades databases between the
#       two systems: each opens, searches and appends to one the other wrote.
#   bash scripts/check-fresh.sh 12|13 --wheel FILE.whl
#       Installs only python3 there (no HDF5), installs the wheel into a
#       virtual environment and runs scripts/smoke_test.py; where .venv is set
#       up, compares its results with those of this checkout's build.
#
# The systems go under $KORVANE_CHROOTS (default /var/tmp/korvane-chroots),
# one directory per run, kept for inspection with its log; delete them by hand.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() { echo "usage: $0 12|13 [--wheel FILE.whl]" >&2; exit 2; }
[ $# -ge 1 ] || usage
case "$1" in
    12) CODENAME=bookworm ;;
    13) CODENAME=trixie ;;
    *) usage ;;
esac
WHEEL=""
if [ $# -ge 2 ]; then
    [ "$2" = "--wheel" ] && [ $# -eq 3 ] || usage
    WHEEL="$(realpath "$3")"
    [ -f "$WHEEL" ] || { echo "error: no wheel $3" >&2; exit 1; }
fi
[ "$(id -u)" -eq 0 ] || { echo "error: debootstrap and chroot need root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "error: debootstrap missing (apt-get install debootstrap)" >&2; exit 1; }

CHROOTS="${KORVANE_CHROOTS:-/var/tmp/korvane-chroots}"
RUN="$CHROOTS/$CODENAME-$(date -u +%Y%m%d-%H%M%S)"
[ -n "$WHEEL" ] && RUN="$RUN-wheel"
LOG="$RUN.log"
mkdir -p "$CHROOTS"
exec > >(tee "$LOG") 2>&1

# Mounted file systems, undone in reverse order however the run ends.
MOUNTS=()
cleanup() {
    local i
    for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
        umount "${MOUNTS[$i]}" 2>/dev/null || umount -l "${MOUNTS[$i]}" || true
    done
}
trap cleanup EXIT
mount_in() {  # mount_in TARGET MOUNT-ARGS...
    local target="$RUN$1"
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    MOUNTS+=("$target")
    # Nothing mounted below it may reach the host's own mount points.
    mount --make-private "$target"
}

# Runs a command in the new system with a clean environment, as root there.
CA_ENV=()
in_chroot() {
    chroot "$RUN" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${CA_ENV[@]}" \
        bash -c "$1"
}

STEPS=()
step() {  # step NAME COMMAND-IN-CHROOT: timed, stops the run on failure
    local name="$1" start status=0
    start=$(date +%s)
    echo "== [$name] $2"
    in_chroot "$2" || status=$?
    STEPS+=("$(printf '%-34s %5ss  exit %s' "$name" "$(($(date +%s) - start))" "$status")")
    if [ "$status" -ne 0 ]; then
        summary
        echo "FAILED: $name" >&2
        exit 1
    fi
}
summary() {
    echo "== summary: Debian $CODENAME, $RUN"
    printf '  %s\n' "${STEPS[@]}"
}

start=$(date +%s)
echo "== debootstrap --variant=minbase $CODENAME $RUN"
debootstrap --variant=minbase "$CODENAME" "$RUN" http://deb.debian.org/debian >"$RUN.debootstrap.log" 2>&1 ||
    { tail -20 "$RUN.debootstrap.log"; exit 1; }
STEPS+=("$(printf '%-34s %5ss' debootstrap "$(($(date +%s) - start))")")
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --bind /dev
mount_in /dev/pts --bind /dev/pts
[ -d /dev/shm ] && mount_in /dev/shm -t tmpfs tmpfs
cp /etc/resolv.conf "$RUN/etc/resolv.conf"
# Where this machine's network inspects TLS with an authority of its own and
# tells pip to trust it, the new system trusts the same bundle, as any machine
# set up on this network would; pip there otherwise knows only its own list.
for ca in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}"; do
    if [ -n "$ca" ] && [ -f "$ca" ]; then
        cp "$ca" "$RUN/etc/network-ca-bundle.crt"
        CA_ENV=(PIP_CERT=/etc/network-ca-bundle.crt SSL_CERT_FILE=/etc/network-ca-bundle.crt)
        echo "== trusting this machine's certificate bundle $ca there (pip)"
        break
    fi
done

# A host-side interpreter with this checkout's build, if set up.
HOST_PY=""
if [ -x "$PY" ] && "$PY" -c "import korvaneLib" 2>/dev/null; then
    HOST_PY="$PY"
fi
hdf5_of() {  # the Debian HDF5 development package version of a system root
    dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${Version}' libhdf5-dev 2>/dev/null || echo "none"
}

if [ -z "$WHEEL" ]; then
    mkdir -p "$RUN/root/korvane"
    (cd "$ROOT" && git ls-files -z -co --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -C "$RUN/root/korvane" -xf -
    step "bash scripts/run.sh" "cd /root/korvane && bash scripts/run.sh"
    step "bash scripts/test.sh" "cd /root/korvane && bash scripts/test.sh -q"
    step "bash scripts/test.sh (again)" "cd /root/korvane && bash scripts/test.sh -q"
    echo "== HDF5 here: $(hdf5_of /); there: $(hdf5_of "$RUN")"
    if [ -n "$HOST_PY" ]; then
        # Databases across the two HDF5 versions, both directions.
        mkdir -p "$RUN/root/trade"
        "$HOST_PY" "$ROOT/scripts/smoke_test.py" write "$RUN/root/trade/from-host.h5"
        step "database from here, used there" \
            "/root/korvane/.venv/bin/python /root/korvane/scripts/smoke_test.py check /root/trade/from-host.h5"
        step "database written there" \
            "/root/korvane/.venv/bin/python /root/korvane/scripts/smoke_test.py write /root/trade/from-chroot.h5"
        start=$(date +%s)
        echo "== [database from there, used here]"
        "$HOST_PY" "$ROOT/scripts/smoke_test.py" check "$RUN/root/trade/from-chroot.h5"
        STEPS+=("$(printf '%-34s %5ss  exit 0' "database from there, used here" "$(($(date +%s) - start))")")
    else
        echo "== no .venv here: databases are not traded between the two systems"
    fi
else
    mkdir -p "$RUN/root/wheel"
    cp "$WHEEL" "$RUN/root/wheel/"
    cp "$ROOT/scripts/smoke_test.py" "$RUN/root/"
    step "apt-get install python3-venv" \
        "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-venv >/dev/null"
    step "no HDF5 in the system" \
        "! ldconfig -p | grep -i hdf5 && ! dpkg -l | grep -i hdf5 && echo 'no libhdf5 installed'"
    step "pip install the wheel" \
        "python3 -m venv /root/venv && /root/venv/bin/pip install -q --disable-pip-version-check /root/wheel/*.whl"
    step "smoke test" "cd /root && /root/venv/bin/python smoke_test.py --json /root/results.json"
    if [ -n "$HOST_PY" ]; then
        start=$(date +%s)
        echo "== [same results as the source build here]"
        "$HOST_PY" "$ROOT/scripts/smoke_test.py" --json "$RUN/root/results-host.json" >/dev/null
        if cmp "$RUN/root/results.json" "$RUN/root/results-host.json"; then
            echo "identical results: wheel there, source build here"
            STEPS+=("$(printf '%-34s %5ss  exit 0' "same results as the source build" "$(($(date +%s) - start))")")
        else
            STEPS+=("$(printf '%-34s %5ss  exit 1' "same results as the source build" "$(($(date +%s) - start))")")
            summary
            echo "FAILED: the wheel's results differ from the source build's" >&2
            exit 1
        fi
    fi
fi
summary
echo "PASSED"
