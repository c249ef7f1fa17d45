#!/bin/bash
# run-locked.sh LOCK_FILE WAIT_S LIMIT_S COMMAND...: waits at most WAIT_S
# seconds for the lock, then runs COMMAND holding it, for at most LIMIT_S
# seconds. A system test's own limit so starts when it has the machine's
# lock: the time another suite's test held it is not taken from it.
set -u
[ $# -ge 4 ] || {
    echo "usage: $0 LOCK_FILE WAIT_S LIMIT_S COMMAND..." >&2
    exit 2
}
lock=$1 wait_s=$2 limit_s=$3
shift 3
# Codes of flock and timeout themselves, apart from what a test exits with.
lock_busy=75
timed_out=124

# Root's alone, as every system test runs as root: no other user can keep
# the tests waiting for it.
source "$(dirname "$0")/../../scripts/lib/root-lock.sh"
twk_open_root_lock "$lock" lock_fd || exit 1
# timeout signals every process of the test's group at the limit, and kills
# them 10 s later if they are still there.
if flock --conflict-exit-code "$lock_busy" --wait "$wait_s" "$lock_fd"; then
    timeout --kill-after=10 "$limit_s" "$@"
    status=$?
else
    status=$lock_busy
fi
case $status in
"$lock_busy") echo "$0: $lock was not free within $wait_s s; $1 did not run" >&2 ;;
"$timed_out") echo "$0: $1 did not end within its limit of $limit_s s" >&2 ;;
esac
exit "$status"
