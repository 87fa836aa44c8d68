# A Debian 12 root that boots under systemd-nspawn, made by debootstrap once
# and kept as a tarball under /var/cache/expdeployd-test, keyed by what it
# holds. Sourced by booted.sh.

# debootstrap does not resolve virtual packages: python3-cryptography's
# python3-cffi-backend-api-* come from python3-cffi-backend, named here.
# adduser: the package's postinst makes a group; faketime: the ageing check
# moves the root's clock for systemd-tmpfiles.
root_packages=systemd,systemd-sysv,dbus,openssh-server,openssh-client,libpam-systemd,ansible-core,python3-cffi-backend,adduser,faketime
root_cache_dir=${EXPDEPLOYD_ROOT_CACHE:-/var/cache/expdeployd-test}

# The mirror the host's own apt uses, so that no other archive is asked.
debian_mirror() {
    local uri
    uri=$(sed -n 's/^URIs: *\(http[^ ]*debian\)\/*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
    [ -n "$uri" ] || uri=$(sed -n 's/^deb \(http[^ ]*debian\)\/* bookworm .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
    echo "${uri:-http://deb.debian.org/debian}"
}

# Prints the tarball's path, making it first when it is missing.
cached_root_tarball() {
    local key tarball staging
    key=$(printf '%s\n' bookworm minbase "$root_packages" | sha256sum | cut -c1-16)
    tarball=$root_cache_dir/bookworm-$key.tar
    if [ ! -f "$tarball" ]; then
        mkdir -p "$root_cache_dir"
        staging=$(mktemp -d "$root_cache_dir/staging.XXXXXX")
        echo "== debootstrap of a Debian 12 root into $staging (cached as $tarball)" >&2
        if ! debootstrap --variant=minbase --include="$root_packages" bookworm "$staging/root" "$(debian_mirror)" \
            >"$staging/log" 2>&1; then
            tail -n 20 "$staging/log" >&2
            rm -rf "$staging"
            return 1
        fi
        tar -C "$staging/root" -cf "$staging/root.tar" . && mv "$staging/root.tar" "$tarball"
        rm -rf "$staging"
    fi
    echo "$tarball"
}
