# Sourced by the other scripts: installs the Debian packages the build needs
# when any is missing. Only installing needs root (or sudo); with every
# package there, nothing here needs either.

# Whether packages can be installed: as root, or through sudo.
kvt_can_install() {
    [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null 2>&1
}

# Ends the calling script: the packages are missing and cannot be installed
# here (not root, no sudo).
kvt_missing_exit() {
    echo "scripts/deps.sh: these Debian packages are missing: $*;" \
        "install them as root (apt-get install $*) or install sudo" >&2
    exit 1
}

kvt_sudo() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "scripts/deps.sh: '$*' needs root: run it as root or install sudo" >&2
        exit 1
    fi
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

# Installs the named packages that are missing.
kvt_install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if ((${#missing[@]})); then
        kvt_can_install || kvt_missing_exit "${missing[@]}"
        kvt_apt_install "${missing[@]}"
    fi
}

# What configuring and building the program needs: the compiler and build
# tools, and the test and benchmark libraries that the build's configuration
# looks for (the test router and trace server are built with the tests).
kvt_install_build_deps() {
    kvt_install_missing cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev "$@"
}

# Everything the tests, CI's checks and the benchmarks need: the build's
# packages, clang and its runtimes (fuzz and sanitizer builds), clang-format,
# and the library of the side-by-side benchmark where there is one.
kvt_install_deps() {
    kvt_install_build_deps clang clang-format "$@"
    # The sanitizer and libFuzzer runtime of the clang that is installed,
    # whatever its version: libclang-rt-<major>-dev (releases without that
    # package ship it in libclang-common-<major>-dev, which clang brings).
    local major
    major=$(clang -dumpversion 2>/dev/null | cut -d. -f1)
    local rt="libclang-rt-$major-dev"
    if [ -n "$major" ] && ! dpkg -s "$rt" >/dev/null 2>&1; then
        if ! kvt_can_install; then
            # The package lists cannot be brought up to date here: the
            # package is missing when the lists there know it.
            if apt-cache show "$rt" >/dev/null 2>&1; then kvt_missing_exit "$rt"; fi
        else
            apt-cache show "$rt" >/dev/null 2>&1 || kvt_apt_update
            if apt-cache show "$rt" >/dev/null 2>&1; then
                kvt_apt_install "$rt"
            fi
        fi
    fi
    # Optional: the open-source CoreSight decoding library's development
    # package, only for the side-by-side STM benchmark (bench_stm_peer);
    # the build goes on without it where the distribution has none, or
    # where it cannot be installed (not root, no sudo).
    if kvt_can_install && ! dpkg -s libopencsd-dev >/dev/null 2>&1; then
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
