# .ci/run's frame around its suites: they run on what a fresh machine has,
# the daemon's and the store's folders moved aside first and put back at the
# end (ci-aside.sh), with what the guards of tests stopped half way had saved
# put back before each. Both ends hold the system tests' machine lock: a
# suite of another checkout running beside this one then has no test half
# way through them. Sourced by .ci/run, which sets the shell options; tests
# set TWK_SYSTEM_TESTS_LOCK to a scratch file after sourcing.
#
# Once the folders have moved, the end runs whatever signal comes. INT, TERM
# and HUP while the start waits for the lock stop the run, with nothing
# moved; while it moves them they are noted; during the suites they end
# them, and the end follows; during the end they are noted, and it still
# puts everything back. The run then exits with the first one's status (128
# and its number). Only SIGKILL or a power cut leaves the folders aside: the
# next run puts them back first.
source "$(dirname "${BASH_SOURCE[0]}")/ci-aside.sh"
source "$(dirname "${BASH_SOURCE[0]}")/root-lock.sh"
twk_ci_restore=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/support" && pwd)/restore-guarded-files.sh

# The status of the first signal that came, and how many came; what the
# traps do with one now (lock: end the wait for the lock, twk_ci_child;
# suites: end the suites, the session twk_ci_child leads; note: nothing
# more).
twk_ci_signal=
twk_ci_traps=0
twk_ci_phase=note
twk_ci_child=

# twk_ci_run CHECK COMMAND...: runs COMMAND in a session of its own between
# the start and the end; CHECK runs holding the lock before anything moves,
# and the run stops when it fails. The status: the first signal's, else
# COMMAND's, else 1 when the start or the end failed.
twk_ci_run() {
    local check=$1 status=0 lock_fd
    shift
    trap 'twk_ci_noted 130 INT' INT
    trap 'twk_ci_noted 143 TERM' TERM
    trap 'twk_ci_noted 129 HUP' HUP
    # A reader of the output that has gone ends no step: what is said is lost.
    trap : PIPE
    twk_open_root_lock "$TWK_SYSTEM_TESTS_LOCK" lock_fd || return 1
    twk_ci_phase=lock
    twk_ci_lock "$lock_fd" || status=1
    twk_ci_phase=note
    if [ "$status" = 0 ] && [ -z "$twk_ci_signal" ]; then
        twk_ci_immune twk_ci_start "$check" || status=1
    fi
    # Nothing the suites start holds the lock.
    exec {lock_fd}>&-
    if [ "$(twk_aside_whose 2>/dev/null)" != ours ]; then
        [ -z "$twk_ci_signal" ] && return 1
        echo ".ci/run: stopped by a signal (exit status $twk_ci_signal) before it moved anything." >&2 || :
        return "$twk_ci_signal"
    fi
    [ "$status" = 0 ] && [ -z "$twk_ci_signal" ] && { twk_ci_suites "$@" || status=$?; }
    twk_ci_immune twk_ci_end || { [ "$status" != 0 ] || status=1; }
    if [ -n "$twk_ci_signal" ]; then
        echo ".ci/run: stopped by a signal (exit status $twk_ci_signal)." >&2 || :
        return "$twk_ci_signal"
    fi
    return "$status"
}

# The traps' work: the first signal's status is kept.
twk_ci_noted() {
    twk_ci_traps=$((twk_ci_traps + 1))
    [ -n "$twk_ci_signal" ] || twk_ci_signal=$1
    case $twk_ci_phase in
    lock) twk_ci_pass "$twk_ci_child" ;;
    suites)
        echo ".ci/run: $2: ending the suites, then the machine's folders go back." >&2 || :
        twk_ci_end_suites
        ;;
    *) echo ".ci/run: $2 noted: the machine's folders go back before the run stops." >&2 || : ;;
    esac
}

# twk_ci_pass PID: TERM to PID, if it is one, and CONT: a process a test
# stopped takes the TERM only once it goes on.
twk_ci_pass() {
    [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -gt 1 ] || return 0
    kill -TERM "$1" 2>/dev/null || :
    kill -CONT "$1" 2>/dev/null || :
}

# TERM to each process of the suites' session, those that timeout runs in
# groups of their own too, and to its leader, which may not have made it yet.
twk_ci_end_suites() {
    local pid
    twk_ci_pass "$twk_ci_child"
    for pid in $(twk_ci_session_left); do
        twk_ci_pass "$pid"
    done
}

# The processes of the suites' session that still run: an ended one whose
# parent went waits for init to reap it.
twk_ci_session_left() { pgrep -r R,S,D,T,t -s "$twk_ci_child"; }

# twk_ci_await PID: waits for the end of PID, a child of this shell, the
# traps running as signals come; its status. A trap cuts the wait short with
# a status of its own; waited for again, a child that has ended gives its
# own.
twk_ci_await() {
    local status traps
    while :; do
        traps=$twk_ci_traps
        wait "$1" && status=0 || status=$?
        [ "$traps" = "$twk_ci_traps" ] && return "$status"
    done
}

# twk_ci_lock FD: takes the lock open on FD, waiting at most two hours, and
# says for whom it waits.
twk_ci_lock() {
    local holders
    flock -n "$1" && return 0
    holders=$(twk_lock_holders "$TWK_SYSTEM_TESTS_LOCK")
    {
        echo ".ci/run: waiting for $TWK_SYSTEM_TESTS_LOCK (two hours at most), held by:"
        echo "${holders:-none any more}" | sed 's/^/  /'
    } >&2 || :
    twk_ci_child=
    flock -w 7200 "$1" &
    twk_ci_child=$!
    # A signal that came before the wait's pid was known.
    [ -n "$twk_ci_signal" ] && [ "$twk_ci_phase" = lock ] && twk_ci_pass "$twk_ci_child"
    twk_ci_await "$twk_ci_child" && return 0
    # flock's own failure, not a signal's.
    [ $? = 1 ] && { echo ".ci/run: $TWK_SYSTEM_TESTS_LOCK was not free within two hours" >&2 || :; }
    return 1
}

# twk_ci_immune COMMAND...: runs COMMAND in a subshell that INT, TERM, HUP
# and PIPE reach not, nor anything it starts (ignored signals stay ignored
# across fork and exec), and waits for it while this shell notes them. One
# that comes in the instant between is ignored.
twk_ci_immune() {
    local pid status=0
    trap '' INT TERM HUP PIPE
    "$@" &
    pid=$!
    trap 'twk_ci_noted 130 INT' INT
    trap 'twk_ci_noted 143 TERM' TERM
    trap 'twk_ci_noted 129 HUP' HUP
    trap : PIPE
    twk_ci_await "$pid" || status=$?
    return "$status"
}

# Holding the lock: the records the guards of a stopped suite left go back
# under the state they were made in (restore-guarded-files.sh tells): those
# made while the machine's folders were aside while they still are, the
# others before any folder moves.
twk_ci_start() {
    local check=$1 whose
    whose=$(twk_aside_whose) || exit 1
    case $whose in
    live\ *)
        echo ".ci/run: the run of pid ${whose#live } has the machine's folders aside" \
            "in $twk_aside and goes on: start again once it has ended, which puts them back." >&2
        exit 1
        ;;
    stopped)
        echo ".ci/run: an earlier run stopped before it put the machine's folders back:" \
            "they are kept in $twk_aside ($twk_aside/manifest lists them); putting them back." || :
        ;;
    esac
    "$check" || exit 1
    "$twk_ci_restore" || exit 1
    twk_put_back || exit 1
    twk_move_aside
}

# twk_ci_suites COMMAND...: in a session of its own, so that a signal ends
# all of it. What is left of the session after a signal has two minutes (a
# daemon under test lets a package step end), then is killed: the end then
# finds no test at work. COMMAND starts with the signals' default handling,
# as in the foreground (a script's asynchronous command would ignore SIGINT
# and SIGQUIT, and could not trap them).
twk_ci_suites() {
    local status=0 ticks=0 left
    twk_ci_child=
    env --default-signal=INT,QUIT setsid "$@" &
    twk_ci_child=$!
    twk_ci_phase=suites
    [ -n "$twk_ci_signal" ] && twk_ci_end_suites
    twk_ci_await "$twk_ci_child" || status=$?
    twk_ci_phase=note
    [ -n "$twk_ci_signal" ] || return "$status"
    while left=$(twk_ci_session_left) && [ "$ticks" -lt 1200 ]; do
        sleep 0.1
        ticks=$((ticks + 1))
    done
    if [ -n "$left" ]; then
        echo ".ci/run: killing what the suites left running: pid" $left >&2 || :
        kill -KILL $left 2>/dev/null || :
    fi
    return "$status"
}

# Each step runs whatever the other did: a record that cannot go back keeps
# only the folders its paths are in from coming back.
twk_ci_end() {
    local lock_fd status=0
    twk_open_root_lock "$TWK_SYSTEM_TESTS_LOCK" lock_fd && twk_ci_lock "$lock_fd" || exit 1
    "$twk_ci_restore" || status=1
    twk_put_back --ours || status=1
    exit "$status"
}
