# The machine's own folders of the daemon and the store, moved aside while
# .ci/run's suites run on what a fresh machine has, and put back after.
# Sourced by scripts/lib/ci-run.sh and tests/support/restore-guarded-files.sh;
# sets no shell options. Tests point TWK_CI_ASIDE and TWK_CI_MACHINE_STATE
# (paths with ':' between them) at scratch folders.
source "$(dirname "${BASH_SOURCE[0]}")/root-folder.sh"

# Under /var/lib: only root makes entries there, and the machine's folders
# kept by a run stopped with its machine are still there after the restart.
# The file guards read its manifest too (system_file_guard.cpp).
twk_aside=${TWK_CI_ASIDE:-/var/lib/tarnwick-ci-aside}
if [ -n "${TWK_CI_MACHINE_STATE:-}" ]; then
    IFS=: read -r -a twk_machine_state <<<"$TWK_CI_MACHINE_STATE"
else
    twk_machine_state=(/var/lib/tarnwick-daemon /var/cache/velkor/tarnwick-daemon
        /var/log/velkor/tarnwick-daemon /var/lib/velkor-app-store /etc/velkor)
fi

# The manifest's first line is "id ID", its second "run PID START BOOT"
# (twk_run_id), each other "moved N PATH" (kept as N in the aside folder) or
# "absent - PATH"; a line goes once its path is back. The id tells the
# records the file guards made while these folders were aside from the
# others; the run line whose folders they are, so that no other run takes a
# run's that still goes on for a stopped one's (manifests of older checkouts
# have none: theirs count as stopped).

# twk_move_aside: moves the machine's folders aside, the manifest in place
# before anything moves, so that a run stopped half way still knows what to
# put back.
twk_move_aside() {
    local folder draft number=0 path what
    twk_root_folder "$twk_aside" folder --make || return 1
    if [ -n "$(find "$folder" -mindepth 1 -maxdepth 1 ! -name 'manifest.*' -print -quit)" ]; then
        echo "$folder holds what an earlier run moved aside: put it back first" >&2
        return 1
    fi
    draft=$(mktemp -- "$folder/manifest.XXXXXX") || return 1
    {
        echo "id $(</proc/sys/kernel/random/uuid)"
        echo "run $(twk_run_id $$)"
        for path in "${twk_machine_state[@]}"; do
            if [ -e "$path" ] || [ -L "$path" ]; then
                echo "moved $number $path"
            else
                echo "absent - $path"
            fi
            number=$((number + 1))
        done
    } >"$draft" && mv -T -- "$draft" "$folder/manifest" || return 1
    while read -r what number path; do
        if [ "$what" = moved ]; then
            mv -T -- "$path" "$folder/$number" || return 1
        fi
    done <"$folder/manifest"
}

# twk_put_back [--ours]: puts each kept folder back where nothing is now, and
# says so. What is there since (a daemon run after a stop) is left, named with
# the kept copy, its line kept, and it fails: a person decides. --ours is the
# end of the run that moved them, which held the machine's lock all along:
# what is there then is what its suites left, and it goes first. The folders
# of a run that still goes on stay where they are, and of another run
# --ours takes nothing: both fail.
twk_put_back() {
    local folder rest what number path status=0 ours=${1:-} whose
    twk_root_folder "$twk_aside" folder || return 1
    whose=$(twk_aside_whose) || return 1
    case $whose in
    none) return 0 ;;
    live\ *)
        echo "$folder holds the machine's folders that the run of pid ${whose#live } moved" \
            "aside, which still goes on: left there; its end puts them back" >&2
        return 1
        ;;
    stopped)
        if [ "$ours" = --ours ]; then
            echo "$folder holds the machine's folders that another run moved aside: left there" >&2
            return 1
        fi
        ;;
    esac
    rest=$(mktemp -- "$folder/manifest.XXXXXX") || return 1
    while read -r what number path; do
        case $what in
        moved)
            [ "$ours" = --ours ] && { twk_clear_ours "$path" || status=1; }
            twk_put_back_one "$folder" "$number" "$path" && continue
            ;;
        absent)
            [ "$ours" = --ours ] && { twk_clear_ours "$path" || status=1; }
            twk_exists "$path" || continue
            echo "$path was absent before the run and is there now: left as it is;" \
                "remove it if the run left it" >&2
            ;;
        esac
        echo "$what $number${path:+ $path}" >>"$rest"
        case $what in id | run) ;; *) status=1 ;; esac
    done <"$folder/manifest"
    if [ "$status" -ne 0 ]; then
        mv -T -- "$rest" "$folder/manifest"
        echo "The machine's folders not put back stay in $folder ($folder/manifest lists them)." >&2
        return 1
    fi
    # With the drafts of runs stopped while they wrote one.
    rm -f -- "$folder"/manifest* && rmdir -- "$folder"
}

# twk_clear_ours PATH: removes what the suites left at PATH, and says so.
twk_clear_ours() {
    twk_exists "$1" || return 0
    rm -rf -- "$1" || return 1
    echo "Removed what the run left at $1." || :
}

# twk_put_back_one FOLDER N PATH: false when the kept folder N stays.
twk_put_back_one() {
    local kept=$1/$2 path=$3
    # Never moved: a run stopped while it moved them.
    twk_exists "$kept" || return 0
    if twk_exists "$path"; then
        echo "$path is there, made after the machine's own was moved aside: left as it is;" \
            "the machine's own is kept in $kept" >&2
        return 1
    fi
    mkdir -p -- "$(dirname -- "$path")" && mv -T -- "$kept" "$path" || return 1
    # Back, whether or not anyone still reads this (a closed terminal).
    echo "Put back $path (kept in $kept)." || :
}

# twk_aside_now ID_VAR PATHS_VAR: the id of the manifest of the folders aside
# now and the array of its paths not yet back; empty when none are aside.
twk_aside_now() {
    local -n twk_id=$1 twk_paths=$2
    local twk_aside_folder twk_what twk_number twk_path
    twk_id='' twk_paths=()
    twk_root_folder "$twk_aside" twk_aside_folder || return 1
    [ -f "$twk_aside_folder/manifest" ] || return 0
    while read -r twk_what twk_number twk_path; do
        case $twk_what in
        id) twk_id=$twk_number ;;
        moved | absent) twk_paths+=("$twk_path") ;;
        esac
    done <"$twk_aside_folder/manifest"
}

# twk_aside_whose: "none" when nothing is aside, "ours" when this shell's run
# (a subshell's $$ is its shell's) moved what is, "live PID" when a run that
# still goes on did, "stopped" when one that has ended did.
twk_aside_whose() {
    local folder what pid rest
    twk_root_folder "$twk_aside" folder || return 1
    [ -f "$folder/manifest" ] || { echo none; return 0; }
    while read -r what pid rest; do
        [ "$what" = run ] || continue
        if [ "$pid $rest" = "$(twk_run_id $$)" ]; then
            echo ours
        elif [ "$pid $rest" = "$(twk_run_id "$pid")" ]; then
            echo "live $pid"
        else
            echo stopped
        fi
        return 0
    done <"$folder/manifest"
    echo stopped
}

# twk_run_id PID: "PID START BOOT", the process's start time and the boot it
# runs in, which a process given the same pid later does not share; nothing
# when no such process runs.
twk_run_id() {
    local stat fields
    [[ $1 =~ ^[1-9][0-9]*$ ]] || return 0
    { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 0
    # The command's name, in parentheses, may hold spaces: the start time is
    # the 20th field after it.
    read -r -a fields <<<"${stat##*) }"
    echo "$1 ${fields[19]} $(</proc/sys/kernel/random/boot_id)"
}

twk_exists() { [ -e "$1" ] || [ -L "$1" ]; }
