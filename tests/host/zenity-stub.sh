#!/bin/sh
# A stand-in for zenity in the file-action tests: logs its arguments and working directory,
# then prints the path in $VX27_ZENITY_ANSWER's file, or exits 1 silently (a cancel) when that
# file is missing or empty.
{
    printf 'cwd=%s\n' "$(pwd)"
    for arg in "$@"; do
        printf 'arg=%s\n' "$arg"
    done
    printf 'end\n'
} >> "$VX27_ZENITY_LOG"
answer=""
[ -f "$VX27_ZENITY_ANSWER" ] && answer=$(cat "$VX27_ZENITY_ANSWER")
[ -n "$answer" ] || exit 1
printf '%s\n' "$answer"
