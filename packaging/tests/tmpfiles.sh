# The package's tmpfiles.d snippet, run by the real systemd-tmpfiles --clean
# on its folders moved into a scratch directory: old experiments' logs,
# started descriptions and inventories go, everything else stays whatever its
# times, names that differ from the aged kinds by one byte included.
build=$1
source "$(dirname "$0")/lib.sh"
command -v systemd-tmpfiles >/dev/null || skip "systemd-tmpfiles is missing (Debian package systemd)"
command -v faketime >/dev/null || skip "faketime is missing (Debian package faketime; scripts/deps.sh installs it)"
scratch
install_root "$build"
snippet=$root/usr/lib/tmpfiles.d/expdeployd.conf
[ -f "$snippet" ] || fail "no tmpfiles snippet at $snippet"
grep -q '^e /home/lorvan/vantle/toflash ' "$snippet" || fail "the snippet does not age the default drop folder"

site=$work/site
mkdir -p "$site/vantle/logs" "$site/vantle/toflash" "$site/ansible"
sed -e "s|/home/lorvan/vantle/|$site/vantle/|" -e "s|/etc/ansible|$site/ansible|" "$snippet" >"$work/expdeployd.conf"

# Names that differ from PREFIX*SUFFIX in one place: each byte of the prefix
# or the suffix changed or left out, the name cut short before the suffix
# ends, the suffix's tail alone (with and without a dot), a byte after the
# suffix, an editor's names.
near_misses() {
    local prefix=$1 suffix=$2 stem=$3 i
    for ((i = 0; i < ${#prefix}; i++)); do
        printf '%s\n' "${prefix:0:i}Z${prefix:i+1}$stem$suffix" "${prefix:0:i}${prefix:i+1}$stem$suffix"
        printf '%s\n' "${prefix:0:i+1}"
    done
    for ((i = 0; i < ${#suffix}; i++)); do
        printf '%s\n' "$prefix$stem${suffix:0:i}Z${suffix:i+1}" "$prefix$stem${suffix:0:i}${suffix:i+1}"
        printf '%s\n' "$prefix$stem${suffix:0:i}"
        [ "$i" -ge 1 ] && printf '%s\n' "${suffix:i}"
        [ "$i" -ge 2 ] && printf '%s\n' ".${suffix:i}"
    done
    printf '%s\n' "$prefix$stem${suffix}Z" "$prefix$stem$suffix~" ".$prefix$stem$suffix.swp" "#$prefix$stem$suffix#"
}
# Each folder: the names that age, then the names that stay.
aged_logs=(exp_12.log exp_.log "exp_a b.log" exp_12.log.log)
kept_logs=($(near_misses exp_ .log 12) .log expdeployd.log .exp_12.log)
aged_started=(exp12.started .started ..started .exp12.started "a b.started" exp12.started.started)
kept_started=($(near_misses "" .started exp12) exp12 .exp12 "#exp33.3148#" "a b" started.x)
aged_inventories=(exp_12.hosts exp_.hosts)
kept_inventories=($(near_misses exp_ .hosts 12) .hosts ansible.cfg hosts .exp_12.hosts.Ab3dEf)

old='100 days ago'
create() {
    local dir=$1 name
    shift
    for name; do
        : >"$dir/$name"
        touch -d "$old" "$dir/$name"
    done
}
create "$site/vantle/logs" "${aged_logs[@]}" "${kept_logs[@]}"
create "$site/vantle/toflash" "${aged_started[@]}" "${kept_started[@]}"
create "$site/ansible" "${aged_inventories[@]}" "${kept_inventories[@]}"
# A folder of a site's own, with an old file: neither goes.
mkdir "$site/ansible/roles"
create "$site/ansible/roles" old.yml
touch -d "$old" "$site/ansible/roles"
# Written now: stays.
: >"$site/vantle/logs/exp_13.log"
: >"$site/ansible/exp_13.hosts"

expect() {
    local what=$1 dir=$2
    shift 2
    local name
    for name; do
        case $what in
            gone) [ ! -e "$dir/$name" ] || fail "$dir/$name is still there after the clean" ;;
            kept) [ -e "$dir/$name" ] || fail "$dir/$name was removed by the clean" ;;
        esac
    done
}
clean() { "$@" systemd-tmpfiles --clean "$work/expdeployd.conf" 2>"$work/clean.log" || fail "systemd-tmpfiles failed: $(cat "$work/clean.log")"; }

# Now: logs and inventories last written 100 days ago go. Started descriptions
# count from their rename (their change time, now), not from when they were
# written, so all of them stay, as does every waiting description.
clean
expect gone "$site/vantle/logs" "${aged_logs[@]}"
expect kept "$site/vantle/logs" "${kept_logs[@]}" exp_13.log
expect gone "$site/ansible" "${aged_inventories[@]}"
expect kept "$site/ansible" "${kept_inventories[@]}" exp_13.hosts roles roles/old.yml
expect kept "$site/vantle/toflash" "${aged_started[@]}" "${kept_started[@]}"

# 89 days after the rename the started descriptions stay; 91 days after, they
# go, and the waiting ones are still there.
clean faketime -f '+89d'
expect kept "$site/vantle/toflash" "${aged_started[@]}" "${kept_started[@]}"
clean faketime -f '+91d'
expect gone "$site/vantle/toflash" "${aged_started[@]}"
expect kept "$site/vantle/toflash" "${kept_started[@]}"
expect kept "$site/vantle/logs" "${kept_logs[@]}"
expect kept "$site/ansible" "${kept_inventories[@]}" roles/old.yml
echo "tmpfiles: ${#aged_logs[@]} logs, ${#aged_started[@]} started descriptions and ${#aged_inventories[@]} inventories aged;" \
    "$((${#kept_logs[@]} + ${#kept_started[@]} + ${#kept_inventories[@]})) other names kept: ok"
