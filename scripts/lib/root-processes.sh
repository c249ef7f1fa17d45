# Root's processes, known by the program they run: any user can give a
# program of theirs any command name, and make its /proc entry look like
# root's, but no other user can start a process whose real user id is 0.
# Sourced by scripts/run and .ci/run; sets no shell options.

# twk_is_roots PID: whether process PID runs with root's real user id.
twk_is_roots() {
    local key real
    { while read -r key real _; do
        [ "$key" = Uid: ] && break
    done < "/proc/$1/status"; } 2> /dev/null || return 1
    [ "$key" = Uid: ] && [ "$real" = 0 ]
}

# twk_root_processes NAME: the pids of root's processes whose executable is
# named NAME, one a line; false when none runs. Any folder counts: a build of
# another checkout works the machine's folders as the installed program
# does. An executable rebuilt or removed under its running process counts
# too ("NAME (deleted)"); a zombie runs none.
twk_root_processes() {
    local exe pid found=1
    while IFS= read -r exe; do
        pid=${exe#/proc/}
        pid=${pid%/exe}
        twk_is_roots "$pid" || continue
        echo "$pid"
        found=0
    done < <(find /proc/[0-9]*/exe -maxdepth 0 \( -lname "*/$1" -o -lname "*/$1 (deleted)" \) \
        -print 2> /dev/null)
    return "$found"
}
