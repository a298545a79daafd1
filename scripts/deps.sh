# Sourced by the other scripts: installs the Debian packages the build needs
# when any is missing (needs root or sudo on a fresh machine).
kvt_sudo() {
    if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

kvt_apt_update() {
    if [ -z "${KVT_APT_UPDATED:-}" ]; then
        kvt_sudo apt-get update -qq
        KVT_APT_UPDATED=1
    fi
}

kvt_apt_install() {
    kvt_apt_update
    kvt_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}

kvt_install_deps() {
    local pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev clang clang-format "$@")
    local missing=()
    for p in "${pkgs[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if ((${#missing[@]})); then
        kvt_apt_install "${missing[@]}"
    fi
    # The sanitizer and libFuzzer runtime of the clang that is installed,
    # whatever its version: libclang-rt-<major>-dev (releases without that
    # package ship it in libclang-common-<major>-dev, which clang brings).
    local major
    major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
    local rt="libclang-rt-$major-dev"
    if [ -n "$major" ] && ! dpkg -s "$rt" >/dev/null 2>&1; then
        apt-cache show "$rt" >/dev/null 2>&1 || kvt_apt_update
        if apt-cache show "$rt" >/dev/null 2>&1; then
            kvt_apt_install "$rt"
        fi
    fi
    # Optional: the open-source CoreSight decoding library's development
    # package, only for the side-by-side STM benchmark (bench_stm_peer);
    # the build goes on without it where the distribution has none.
    if ! dpkg -s libopencsd-dev >/dev/null 2>&1; then
        apt-cache show libopencsd-dev >/dev/null 2>&1 || kvt_apt_update
        if apt-cache show libopencsd-dev >/dev/null 2>&1; then
            kvt_apt_install libopencsd-dev || true
        fi
    fi
    return 0
}

kvt_jobs() {
    nproc 2>/dev/null || echo 2
}
