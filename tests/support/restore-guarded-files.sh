#!/bin/bash
# Puts back what the file guards of tests that never came to their end
# (killed at their time-out, crashed) had saved, from the records they keep
# (system_file_guard.h). A record whose guard's process still lives holds its
# lock and is left alone. Exits non-zero when a record cannot be put back;
# with --strict (after the suite) also when there was anything to put back,
# and the paths are printed.
#
# A record goes back whole or not at all, and not where a person or a daemon
# may have changed things since its test ended: each of its paths must be
# absent or as its guard last saw it (now, or when this restore began, before
# newer records over the same paths went back). A path of .ci/run's machine
# folders (or a folder above or in one) must also be in the state the record
# was made in: aside under the same manifest, or not aside at all. Otherwise
# the record stays, the paths and the copies are named, and it fails.
set -u
source "$(dirname "$0")/../../scripts/lib/ci-aside.sh"
strict=0
[ "${1:-}" = --strict ] && strict=1
# Under /var/lib, as the guards make it (system_file_guard.cpp).
twk_root_folder "${TWK_GUARD_RECORDS:-/var/lib/tarnwick-daemon-test-guards}" records || exit 1
[ -d "$records" ] || exit 0
twk_aside_now aside_id aside_paths || exit 1
status=0
left=()
ended=()
kept=()
declare -A at_start

# What is at a path: a line for it and each file and folder in it, as the
# guards write them; nothing when it is absent.
fingerprint() {
    twk_exists "$1" || return 0
    find "$1" -printf '%y %m %U %G %s %T@ %P\n' | LC_ALL=C sort
}

aside_state() { [ -n "$1" ] && echo "aside under $1" || echo "in place"; }

overlap() { [ "$1" = "$2" ] || [[ $1 == "$2"/* ]] || [[ $2 == "$1"/* ]]; }

# The state a path of the record was made in is still the state now.
same_aside() {
    local path=$1 tag=$2 machine aside listed
    for machine in "${twk_machine_state[@]}"; do
        overlap "$path" "$machine" || continue
        aside=
        for listed in "${aside_paths[@]}"; do
            [ "$listed" = "$machine" ] && aside=$aside_id
        done
        if [ "$aside" != "$tag" ]; then
            echo "restore-guarded-files: $path was guarded while .ci/run's machine folders were" \
                "$(aside_state "$tag"); $machine is $(aside_state "$aside") now" >&2
            return 1
        fi
    done
}

# Every path of the record may go back: names those that may not.
may_restore() {
    local record=$1 backup path n=0 seen now tag='' ok=0 other
    [ -f "$record/aside" ] && tag=$(<"$record/aside")
    while read -r backup path; do
        seen=$(cat -- "$record/left.$n" 2>/dev/null) || seen='(none)'
        now=$(fingerprint "$path")
        n=$((n + 1))
        same_aside "$path" "$tag" || ok=1
        for other in "${kept[@]}"; do
            if overlap "$path" "$other"; then
                echo "restore-guarded-files: $path: a newer record over $other is kept" >&2
                ok=1
            fi
        done
        if [ -n "$now" ] && [ "$now" != "$seen" ] && [ "${at_start[$path]}" != "$seen" ]; then
            echo "restore-guarded-files: $path changed after the test that guarded it ended;" \
                "left as it is. What was there before that test:" \
                "$([ "$backup" = - ] && echo nothing || echo "$record/$backup")" >&2
            ok=1
        fi
    done <"$record/manifest"
    return $ok
}

# Put back path by path, the record kept unless all of it came back.
restore_record() {
    local record=$1 backup path ok=0
    while read -r backup path; do
        left+=("$path")
        rm -rf -- "$path" || ok=1
        if [ "$backup" != - ]; then
            # Its folder may have gone since: removed with the rest of what a
            # killed run had left.
            mkdir -p -- "$(dirname -- "$path")" &&
                cp -a --no-target-directory -- "$record/$backup" "$path" || ok=1
        fi
    done <"$record/manifest"
    return $ok
}

# Newest first: of guards nested over one path, the oldest copy is what was
# there before them all. Hidden ones are still being made.
while IFS= read -r name; do
    record=$records/$name
    [ -f "$record/lock" ] || continue
    flock -n "$record/lock" true || continue
    if [ -f "$record/manifest" ]; then
        ended+=("$record")
    else
        rm -rf -- "$record"
    fi
done < <(find "$records" -mindepth 1 -maxdepth 1 -type d ! -name '.*' -printf '%f\n' | sort -r)

for record in "${ended[@]}"; do
    while read -r backup path; do
        [ -v "at_start[$path]" ] || at_start[$path]=$(fingerprint "$path")
    done <"$record/manifest"
done

for record in "${ended[@]}"; do
    if ! may_restore "$record"; then
        echo "restore-guarded-files: $record kept: put back by hand what should be, then remove it" >&2
    elif ! restore_record "$record"; then
        echo "restore-guarded-files: cannot put back all of $record" >&2
    else
        rm -rf -- "$record"
        continue
    fi
    # Older records over its paths stay too.
    while read -r backup path; do kept+=("$path"); done <"$record/manifest"
    status=1
done

[ "$status" -ne 0 ] && exit "$status"
if [ "$strict" = 1 ] && [ ${#left[@]} -gt 0 ]; then
    printf 'restore-guarded-files: put back what a test that did not end had guarded: %s\n' "${left[@]}" >&2
    exit 1
fi
exit 0
