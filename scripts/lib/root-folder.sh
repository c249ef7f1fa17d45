# Folders where root keeps what it later puts back or removes as root (the
# file guards' records, .ci/run's aside folder): another user who could make
# such a folder first, or swap it, would choose what root writes where.
# Sourced; sets no shell options.

# twk_root_folder PATH VAR [--make]: puts in VAR the path of the folder PATH,
# with the links of the folders above it resolved, once it is this user's
# alone: a real folder (no link) of its own with mode 0700, in folders of its
# own or root's that no other user can write to, or that are sticky (/tmp),
# where no other user can rename or remove an entry of root's. --make makes
# an absent one; without it an absent one is fine and the caller sees it
# absent. Anything else is refused with a message naming it, and nothing is
# changed.
twk_root_folder() {
    # Names of their own: the caller's VAR must not be one of them.
    local twk_given=$1 twk_above twk_folder twk_mode
    if ! twk_above=$(realpath -e -- "$(dirname -- "$twk_given")" 2>/dev/null); then
        echo "$twk_given: the folder it is in is missing" >&2
        return 1
    fi
    twk_folder=${twk_above%/}/$(basename -- "$twk_given")
    while :; do
        twk_mode=$(stat -c %a -- "$twk_above") || return 1
        if ! twk_owned "$twk_above" ||
            { ((8#$twk_mode & 8#022)) && ! ((8#$twk_mode & 8#1000)); }; then
            echo "$twk_folder: refused, as $twk_above is another user's or open to" \
                "others, who could swap what is in it" >&2
            return 1
        fi
        [ "$twk_above" = / ] && break
        twk_above=$(dirname -- "$twk_above")
    done
    if [ "${3:-}" = --make ] && [ ! -e "$twk_folder" ] && [ ! -L "$twk_folder" ]; then
        mkdir -m 700 -- "$twk_folder" || return 1
    fi
    if [ -e "$twk_folder" ] || [ -L "$twk_folder" ]; then
        if [ -L "$twk_folder" ] || [ ! -d "$twk_folder" ] || [ ! -O "$twk_folder" ] ||
            [ "$(stat -c %a -- "$twk_folder")" != 700 ]; then
            echo "$twk_folder: refused, as it is not a folder of $(id -un)'s alone" \
                "(mode 0700, no link); another user may have made it: look, and remove it" >&2
            return 1
        fi
    fi
    printf -v "$2" %s "$twk_folder"
}

# twk_owned PATH: PATH is this user's or root's.
twk_owned() {
    local owner
    owner=$(stat -c %u -- "$1") || return 1
    [ "$owner" = 0 ] || [ "$owner" = "$(id -u)" ]
}
