# Lock files only root can open: a lock that any user could open, they could
# also hold for as long as they like, and root's runs would wait on them.
# Sourced by scripts/run, scripts/bench, scripts/lib/ci-run.sh and the system
# tests' wrapper; sets no shell options.

# The system tests' lock (tests/CMakeLists.txt names it too): scripts/bench
# and .ci/run hold it while they change what the system tests change.
TWK_SYSTEM_TESTS_LOCK=/run/tarnwick-daemon-system-tests.lock

# twk_open_root_lock PATH VAR: opens PATH, a lock file of root's own with mode
# 0600, and puts the descriptor's number in VAR. Keep PATH in a folder only
# root can write (/run): in one open to all, a user re-creating the file in
# a loop could keep this from ever opening it. What another user owns at
# PATH or anything but a regular file is replaced first; an older file of root's keeps its inode, as a run of
# an older checkout may hold it, and loses every permission but root's. Once
# root's own file is there no other user can swap it, so opening it follows
# no link of theirs.
twk_open_root_lock() {
    # Names of their own: the caller's VAR must not be one of them.
    local twk_path=$1 twk_fd twk_made twk_tries
    for twk_tries in 1 2 3 4 5; do
        if [ -L "$twk_path" ] || { [ -e "$twk_path" ] && { [ ! -f "$twk_path" ] || [ ! -O "$twk_path" ]; }; }; then
            rm -f -- "$twk_path" 2> /dev/null
        fi
        if [ ! -e "$twk_path" ] && [ ! -L "$twk_path" ]; then
            # Made under a name of its own (mktemp creates it, 0600, and
            # follows no link), then linked in place unless something got
            # there first.
            twk_made=$(mktemp -- "$twk_path.XXXXXX") || return 1
            ln -T -- "$twk_made" "$twk_path" 2> /dev/null
            rm -f -- "$twk_made"
        fi
        if [ -f "$twk_path" ] && [ ! -L "$twk_path" ] && [ -O "$twk_path" ]; then
            exec {twk_fd}<> "$twk_path" || return 1
            chmod 600 -- "$twk_path" || return 1
            printf -v "$2" %s "$twk_fd"
            return 0
        fi
    done
    echo "$twk_path: no lock file of root's own could be made there: remove what is there." >&2
    return 1
}

# twk_lock_holders PATH: one line "pid (user): command" for each process that
# holds a lock on the file at PATH, as the kernel tells it; the pid a run
# wrote down may have ended long ago, and a child that inherited the
# descriptor holds the lock on.
twk_lock_holders() {
    local id ino info pid fd seen=' '
    id=$(stat -c '%d:%i' -- "$1" 2> /dev/null) || return 0
    ino=${id#*:}
    while IFS= read -r info; do
        pid=${info#/proc/}
        pid=${pid%%/*}
        fd=${info##*/}
        case $seen in *" $pid "*) continue ;; esac
        [ "$(stat -L -c '%d:%i' "/proc/$pid/fd/$fd" 2> /dev/null)" = "$id" ] || continue
        seen+="$pid "
        echo "$pid ($(stat -c %U "/proc/$pid" 2> /dev/null)):" \
            "$(tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null)"
    done < <(grep -rlE "^lock:.*:$ino " /proc/[0-9]*/fdinfo 2> /dev/null)
}
