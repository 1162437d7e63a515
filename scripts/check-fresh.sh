#!/usr/bin/env bash
# Tries the project as a new user would, in a fresh minimal Debian made with
# debootstrap (as root; needs debootstrap and Debian's mirror). Run by hand.
#
#   bash scripts/check-fresh.sh 12|13
#       Copies this checkout (its tracked and unignored files) into the new
#       system and runs the README's two commands there as written. Where this
#       checkout has been set up (.venv), it then trades databases between the
#       two systems: each opens, searches and appends to one the other wrote.
#   bash scripts/check-fresh.sh 12|13 --pip
#       Installs the compiler and python3 there, shows that `pip install .`
#       stops with its message while HDF5 is missing, installs libhdf5-dev,
#       then installs with pip and runs scripts/smoke_test.py.
#   bash scripts/check-fresh.sh 12|13 --wheel FILE.whl
#       Installs only python3 there (no HDF5), installs the wheel into a
#       virtual environment and runs scripts/smoke_test.py.
#
# With --pip and --wheel, where .venv is set up, the smoke test's results
# there must equal byte for byte those of this checkout's build.
# The systems go under $KORVANE_CHROOTS (default /var/tmp/korvane-chroots),
# one directory per run, kept with its log for inspection; delete them by hand.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
    echo "usage: $0 12|13 [--pip | --wheel FILE.whl]" >&2
    exit 2
}

# Runs a command in the new system with a clean environment, as root there.
in_chroot() {
    chroot "$RUN" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${CA_ENV[@]}" \
        bash -c "$1"
}

# step NAME COMMAND: runs COMMAND in the new system, timed; stops the run on failure.
# host_step NAME COMMAND: the same on this machine.
step() { timed "$1" in_chroot "$2"; }
host_step() { timed "$1" bash -c "$2"; }
timed() {
    local name="$1" start status=0
    shift
    start=$(date +%s)
    echo "== [$name] ${*: -1}"
    "$@" || status=$?
    STEPS+=("$(printf '%-46s %5ss  exit %s' "$name" "$(($(date +%s) - start))" "$status")")
    if [ "$status" -ne 0 ]; then
        summary
        echo "FAILED: $name" >&2
        exit 1
    fi
}
summary() {
    echo "== summary: Debian $RELEASE ($CODENAME), $RUN"
    printf '  %s\n' "${STEPS[@]}"
}

# Mounted file systems, undone in reverse order however the run ends.
mount_in() {  # mount_in TARGET MOUNT-ARGS...
    local target="$RUN$1"
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    MOUNTS+=("$target")
    # Nothing mounted below it may reach the host's own mount points.
    mount --make-private "$target"
}
cleanup() {
    local i
    for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
        umount "${MOUNTS[$i]}" 2>/dev/null || umount -l "${MOUNTS[$i]}" || true
    done
}

make_system() {
    local start
    start=$(date +%s)
    echo "== debootstrap --variant=minbase $CODENAME $RUN"
    debootstrap --variant=minbase "$CODENAME" "$RUN" http://deb.debian.org/debian >"$RUN.debootstrap.log" 2>&1 ||
        { tail -20 "$RUN.debootstrap.log"; exit 1; }
    STEPS+=("$(printf '%-46s %5ss' debootstrap "$(($(date +%s) - start))")")
    mount_in /proc -t proc proc
    mount_in /sys -t sysfs sysfs
    mount_in /dev --bind /dev
    mount_in /dev/pts --bind /dev/pts
    if [ -d /dev/shm ]; then mount_in /dev/shm -t tmpfs tmpfs; fi
    cp /etc/resolv.conf "$RUN/etc/resolv.conf"
    # Where this machine's network inspects TLS with an authority of its own
    # and tells pip to trust it, the new system trusts the same bundle, as any
    # machine set up on this network would; pip there knows only its own list.
    local ca
    for ca in "${PIP_CERT:-}" "${SSL_CERT_FILE:-}"; do
        if [ -n "$ca" ] && [ -f "$ca" ]; then
            cp "$ca" "$RUN/etc/network-ca-bundle.crt"
            CA_ENV=(PIP_CERT=/etc/network-ca-bundle.crt SSL_CERT_FILE=/etc/network-ca-bundle.crt)
            echo "== pip there trusts this machine's certificate bundle $ca"
            break
        fi
    done
}

copy_checkout() {
    mkdir -p "$RUN/root/korvane"
    (cd "$ROOT" && git ls-files -z -co --exclude-standard |
        while IFS= read -r -d '' f; do if [ -e "$f" ]; then printf '%s\0' "$f"; fi; done |
        tar --null -T - -cf -) | tar -C "$RUN/root/korvane" -xf -
}

hdf5_of() {  # the version of Debian's HDF5 development package in a system root
    dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${Version}' libhdf5-dev 2>/dev/null || echo "none"
}

apt_install() {  # the command that installs Debian packages there
    echo "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $* >/dev/null"
}

# Databases across the two systems' HDF5 versions, both directions.
trade_databases() {
    echo "== HDF5 here: $(hdf5_of /); there: $(hdf5_of "$RUN")"
    mkdir -p "$RUN/root/trade"
    local there="/root/korvane/.venv/bin/python /root/korvane/scripts/smoke_test.py"
    host_step "database written here" "'$HOST_PY' '$ROOT/scripts/smoke_test.py' write '$RUN/root/trade/from-host.h5'"
    step "database from here, used there" "$there check /root/trade/from-host.h5"
    step "database written there" "$there write /root/trade/from-chroot.h5"
    host_step "database from there, used here" \
        "'$HOST_PY' '$ROOT/scripts/smoke_test.py' check '$RUN/root/trade/from-chroot.h5'"
}

# The korvane command from that environment on a few molecules.
korvane_command() {
    step "korvane build and search" \
        "cd /root && printf 'CCO ethanol\\nCC(=O)O acetic-acid\\nc1ccccc1O phenol\\n' > few.smi &&
         venv/bin/korvane build few.smi few.h5 --overwrite && venv/bin/korvane search few.h5 'CCO' --threshold 0.2"
}

# The smoke test's results there against those of this checkout's build.
compare_results() {
    host_step "same results as the build here" \
        "'$HOST_PY' '$ROOT/scripts/smoke_test.py' --json '$RUN/root/results-host.json' >/dev/null &&
         cmp '$RUN/root/results.json' '$RUN/root/results-host.json' && echo 'identical results'"
}

main() {
    [ $# -ge 1 ] || usage
    RELEASE="$1"
    case "$RELEASE" in
        12) CODENAME=bookworm ;;
        13) CODENAME=trixie ;;
        *) usage ;;
    esac
    local what="readme" wheel=""
    case "${2:-}" in
        "") [ $# -eq 1 ] || usage ;;
        --pip) [ $# -eq 2 ] || usage; what="pip" ;;
        --wheel)
            [ $# -eq 3 ] || usage
            what="wheel"
            wheel="$(realpath "$3")"
            [ -f "$wheel" ] || { echo "error: no wheel $3" >&2; exit 1; }
            ;;
        *) usage ;;
    esac
    [ "$(id -u)" -eq 0 ] || { echo "error: debootstrap and chroot need root" >&2; exit 1; }
    command -v debootstrap >/dev/null || { echo "error: no debootstrap (apt-get install debootstrap)" >&2; exit 1; }

    local chroots="${KORVANE_CHROOTS:-/var/tmp/korvane-chroots}"
    RUN="$chroots/$CODENAME-$(date -u +%Y%m%d-%H%M%S)-$what"
    mkdir -p "$chroots"
    exec > >(tee "$RUN.log") 2>&1
    MOUNTS=()
    CA_ENV=()
    STEPS=()
    trap cleanup EXIT

    # A Python here with this checkout's build, if set up.
    HOST_PY=""
    if [ -x "$PY" ] && "$PY" -c "import korvaneLib" 2>/dev/null; then
        HOST_PY="$PY"
    fi

    make_system
    case "$what" in
        readme)
            copy_checkout
            step "bash scripts/run.sh" "cd /root/korvane && bash scripts/run.sh"
            step "bash scripts/test.sh" "cd /root/korvane && bash scripts/test.sh -q"
            step "bash scripts/test.sh (again)" "cd /root/korvane && bash scripts/test.sh -q"
            if [ -n "$HOST_PY" ]; then trade_databases; fi
            ;;
        pip)
            copy_checkout
            step "apt-get install g++ python3-dev python3-venv" "$(apt_install g++ python3-dev python3-venv)"
            step "pip install . stops without HDF5" \
                "python3 -m venv /root/venv && ! /root/venv/bin/pip install /root/korvane >/root/no-hdf5.log 2>&1 &&
                 grep -A7 'HDF5 not found' /root/no-hdf5.log && grep -q 'apt-get install libhdf5-dev' /root/no-hdf5.log"
            step "apt-get install libhdf5-dev" "$(apt_install libhdf5-dev)"
            step "pip install ." "/root/venv/bin/pip install -q /root/korvane"
            step "smoke test" "cd /root && venv/bin/python korvane/scripts/smoke_test.py --json /root/results.json"
            korvane_command
            if [ -n "$HOST_PY" ]; then compare_results; fi
            ;;
        wheel)
            mkdir -p "$RUN/root/wheel"
            cp "$wheel" "$RUN/root/wheel/"
            cp "$ROOT/scripts/smoke_test.py" "$RUN/root/"
            step "apt-get install python3-venv" "$(apt_install python3-venv)"
            step "no HDF5 in the system" \
                "! ldconfig -p | grep -i hdf5 && ! dpkg -l | grep -i hdf5 && echo 'no HDF5 library installed'"
            step "pip install the wheel" \
                "python3 -m venv /root/venv && /root/venv/bin/pip install -q /root/wheel/*.whl"
            step "smoke test" "cd /root && venv/bin/python smoke_test.py --json /root/results.json"
            korvane_command
            if [ -n "$HOST_PY" ]; then compare_results; fi
            ;;
    esac
    summary
    echo "PASSED"
    exit 0
}

main "$@"
