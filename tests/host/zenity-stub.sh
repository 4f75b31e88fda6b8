#!/bin/sh
# A stand-in for zenity (and, named kdialog, for kdialog) in the file-action tests: logs its
# process id, working directory and arguments, then answers from $VX27_ZENITY_ANSWER's file:
#   missing or empty  exits 1 silently (the user cancels);
#   "wait"            stays open (as a chooser nobody answers) until it is ended;
#   a path            prints it, as zenity does for a choice; but when that file exists, the
#                     chooser was asked to confirm replacing it (--confirm-overwrite) and
#                     $VX27_ZENITY_OVERWRITE is "decline", it exits 1 (the user said no, then
#                     closed the chooser). Without the option it prints the path, as zenity does.
{
    printf 'pid=%s\n' "$$"
    printf 'cwd=%s\n' "$(pwd)"
    for arg in "$@"; do
        printf 'arg=%s\n' "$arg"
    done
    printf 'end\n'
} >> "$VX27_ZENITY_LOG"
answer=""
[ -f "$VX27_ZENITY_ANSWER" ] && answer=$(cat "$VX27_ZENITY_ANSWER")
[ -n "$answer" ] || exit 1
if [ "$answer" = "wait" ]; then
    exec sleep 120
fi
if [ -e "$answer" ] && [ "${VX27_ZENITY_OVERWRITE:-}" = "decline" ]; then
    for arg in "$@"; do
        [ "$arg" = "--confirm-overwrite" ] && exit 1
    done
fi
printf '%s\n' "$answer"
