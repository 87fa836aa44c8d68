# expdeployd-image as installed, against stand-ins for debootstrap and the
# docker client that record their calls: the base image made and imported
# only when the engine lacks it, the build's arguments, progress shown while
# debootstrap still runs, failures reported with status 1, nothing left in
# the temporary directory. (The test bed runs it against a real engine.)
build=$1
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || skip "expdeployd-image needs root, as debootstrap does"
scratch
install_root "$build"
image=$root/usr/sbin/expdeployd-image
expect_executable "$image"
context=$root/usr/share/expdeployd/arm_compiler
[ -f "$context/Dockerfile" ] && [ -x "$context/build.sh" ] || fail "no build context at $context"
gzip -t "$root/usr/share/man/man8/expdeployd-image.8.gz" 2>/dev/null || fail "no manual page expdeployd-image.8.gz"

calls=$work/calls bin=$work/bin
mkdir -p "$calls" "$bin" "$work/images"
export CALLS=$calls
# debootstrap: prints its first line, waits for the go of the test (so that
# a line held back in a pipe is seen), then 30 packages, and makes a root.
cat >"$bin/debootstrap" <<'EOF'
#!/bin/bash
printf '%s\n' "$*" >>"$CALLS/debootstrap"
echo "I: Retrieving InRelease "
for _ in $(seq 300); do [ -e "$CALLS/go" ] && break; sleep 0.1; done
for i in $(seq 30); do echo "I: Retrieving pkg$i 1.0-$i"; echo "I: Validating pkg$i 1.0-$i"; done
for i in $(seq 30); do echo "I: Extracting pkg$i..."; done
[ -z "${DEBOOTSTRAP_FAILS:-}" ] || { echo "E: Couldn't download packages: pkg7"; exit 1; }
target=$3
mkdir -p "$target/etc" "$target/var/lib/apt/lists" "$target/var/cache/apt/archives"
echo 'ID=debian' >"$target/etc/os-release"
touch "$target/var/lib/apt/lists/archive_Packages" "$target/var/cache/apt/archives/pkg1.deb"
echo "I: Base system installed successfully."
EOF
# docker: an engine whose images are files in $CALLS/../images.
cat >"$bin/docker" <<'EOF'
#!/bin/bash
images=$CALLS/../images
case $1 in
    info) exit 0 ;;
    image) [ -e "$images/$3" ] ;;
    import) cat >"$CALLS/import.tar"; touch "$images/$3"; echo "sha256:0123" ;;
    build)
        printf '%s\n' "$*" >>"$CALLS/build"
        printf 'Step 1/2 : FROM debian:12-slim\n'
        echo "Get:1 http://archive/debian bookworm InRelease [151 kB]"
        printf '(Reading database ... \r(Reading database ... 50%%\r(Reading database ... 6096 files and directories currently installed.)\n'
        for i in $(seq 12); do echo "Get:$i http://archive/debian bookworm/main amd64 pkg$i amd64 1 [1 kB]"; done
        printf '\033[91mdebconf: delaying package configuration, since apt-utils is not installed\n\033[0m'
        [ -z "${BUILD_FAILS:-}" ] || { echo "E: Unable to locate package gcc-arm-linux-gnueabihf"; exit 100; }
        echo "Successfully tagged ${5}:latest" ;;
    *) echo "docker stand-in: $*" >&2; exit 64 ;;
esac
EOF
chmod 755 "$bin/debootstrap" "$bin/docker"
export PATH=$bin:$PATH
mirror=http://archive.test/debian/
run() { "$image" --mirror "$mirror" "$@" >"$work/out" 2>&1; }
left_behind() { find "$TMPDIR" -mindepth 1 -name 'expdeployd-image.*' | head -n 1; }

# An engine without the base: debootstrap, import, build. Its first line
# shows while debootstrap waits.
run &
pid=$!
for _ in $(seq 100); do grep -q 'debootstrap: Retrieving InRelease' "$work/out" && break; sleep 0.1; done
touch "$calls/go"
grep -q 'debootstrap: Retrieving InRelease' "$work/out" || {
    wait "$pid"
    fail "debootstrap's first line was not shown while it ran: $(cat "$work/out")"
}
wait "$pid" || fail "expdeployd-image failed: $(cat "$work/out")"
out=$(cat "$work/out")
read -r -a args <"$calls/debootstrap"
[ "${args[0]} ${args[1]} ${args[3]}" = "--variant=minbase bookworm $mirror" ] && [[ ${args[2]} == "$TMPDIR"/expdeployd-image.*/root ]] ||
    fail "debootstrap was called as: ${args[*]}"
tar -tf "$calls/import.tar" | grep -x './etc/os-release' >/dev/null || fail "the imported base lacks the root: $(tar -tf "$calls/import.tar")"
! tar -tf "$calls/import.tar" | grep -E 'lists/archive_Packages|\.deb$' || fail "the imported base keeps apt's downloads"
[ "$(cat "$calls/build")" = "build --network host --force-rm -t arm_compiler $context" ] ||
    fail "docker was called as: $(cat "$calls/build")"
for line in '^expdeployd-image: making the base image debian:12-slim: debootstrap --variant=minbase bookworm ' \
    '^  debootstrap: 25 packages retrieved$' '^  debootstrap: 30 packages retrieved$' '^  debootstrap: 30 packages extracted$' \
    '^  debootstrap: Base system installed successfully\.$' '^expdeployd-image: base image debian:12-slim ready' \
    '^  build: Step 1/2 : FROM debian:12-slim$' '^  build: Get:1 http://archive/debian bookworm InRelease' \
    '^  build: \(Reading database \.\.\. 6096 files and directories currently installed\.\)$' \
    '^  build: 10 packages fetched$' '^  build: 12 packages fetched$' \
    '^  build: debconf: delaying' '^  \(expected: the image has no apt-utils' '^expdeployd-image: image arm_compiler built'; do
    grep -qE -- "$line" <<<"$out" || fail "the output lacks a line like '$line':
$out"
done
! grep -qE 'Validating|pkg7|\x1b' <<<"$out" || fail "package-by-package lines or colours were shown: $out"
[ -z "$(left_behind)" ] || fail "the temporary root was left: $(left_behind)"

# The engine has the base now: no debootstrap, unless --new-base.
rm "$calls/debootstrap"
run --tag=other || fail "a build on the engine's base failed: $(cat "$work/out")"
[ ! -e "$calls/debootstrap" ] || fail "debootstrap ran although the engine has the base"
grep -q 'base image debian:12-slim: the engine has it already' "$work/out" || fail "no word of the base kept: $(cat "$work/out")"
grep -qx -- "build --network host --force-rm -t other $context" "$calls/build" || fail "--tag was not passed: $(cat "$calls/build")"
run --new-base || fail "--new-base failed: $(cat "$work/out")"
[ -e "$calls/debootstrap" ] || fail "--new-base did not make the base anew"

# Failures: status 1, the cause and its last lines, no build after a failed
# base, nothing left.
rm -f "$work/images/debian:12-slim" "$calls/build"
if DEBOOTSTRAP_FAILS=1 run; then fail "a failed debootstrap ended with status 0"; fi
grep -q "E: Couldn't download packages: pkg7" "$work/out" && grep -q '^expdeployd-image: debootstrap failed' "$work/out" ||
    fail "a failed debootstrap was reported as: $(cat "$work/out")"
[ ! -e "$calls/build" ] || fail "the image was built on a base that failed"
[ -z "$(left_behind)" ] || fail "a failed debootstrap left $(left_behind)"
if BUILD_FAILS=1 run; then fail "a failed build ended with status 0"; fi
grep -q '^expdeployd-image: docker build of arm_compiler failed' "$work/out" || fail "a failed build was reported as: $(cat "$work/out")"
if "$image" --context "$work" >"$work/out" 2>&1; then fail "a context without a Dockerfile was accepted"; fi
grep -q "no Dockerfile in $work" "$work/out" || fail "a missing Dockerfile was reported as: $(cat "$work/out")"
status=0
"$image" --tag >"$work/out" 2>&1 || status=$?
[ "$status" = 2 ] && grep -q '^usage: expdeployd-image' "$work/out" || fail "--tag without a value: status $status, $(cat "$work/out")"
echo "expdeployd-image: base made only when missing, build streamed, failures reported: ok"
