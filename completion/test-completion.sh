#!/bin/bash
# Tests of the bash completion of rudidu:
#  1. the completion function, driven through COMP_WORDS/COMP_CWORD, offers
#     what a table of typed lines expects;
#  2. its groups, sub-commands and options are those of the built rudidu:
#     groups and sub-commands from the tool's help, option letters from each
#     group's option help, and each long option checked with the tool's own
#     parser (its debug trace, and its complaint about a missing or
#     unwanted value, which names the option in full); every probe ends in
#     a parse error, before any agent is contacted.
# usage: test-completion.sh COMPLETION_FILE RUDIDU_BIN
set -u
completion=$1 rudidu=$2
# shellcheck source=/dev/null
. "$completion"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Runs the completion for a typed line; a trailing blank means an empty
# current word. Prints the sorted candidates on one line.
complete_line()
{
    local line=$1
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    _rudidu
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect()
{
    local line=$1 want=$2 got
    got=$(complete_line "$line")
    [ "$got" = "$want" ] || fail "'$line': want '$want', got '$got'"
}

# ---- 1. Typed lines ----
expect "rudidu " "action alarm dataitem event file help utils"
expect "rudidu d" "dataitem"
expect "rudidu -" "--help -h"
expect "rudidu dataitem " "create help setval subscribe"
expect "rudidu file s" "subscribe"
expect "rudidu utils " "help show"
expect "rudidu nosuch " ""
expect "rudidu alarm send -" "--condition --description --name --severity -c -d -n -s"
expect "rudidu event send --d" "--description"
expect "rudidu file subscribe --" "--command --down --name --path --timeout --up"
expect "rudidu dataitem subscribe -n temp --t" "--timeout --type"
expect "rudidu dataitem create -t " "bool double int string"
expect "rudidu dataitem create --type d" "double"
expect "rudidu dataitem create --ty " "bool double int string"
expect "rudidu dataitem create --type = " "bool double int string"
expect "rudidu dataitem create --type = i" "int"
expect "rudidu dataitem create --type=s" "--type=string"
expect "rudidu dataitem setval -p m" "medium"
expect "rudidu dataitem create -n -t " "--command --name --out --priority --timeout --type --value -T -c -n -o -p -t -v"
expect "rudidu dataitem create -v " ""
expect "rudidu alarm send -s " ""
expect "rudidu utils show " ""
expect "rudidu dataitem help " ""
# Application names and command lines complete as commands.
case " $(complete_line "rudidu action subscribe -n bas") " in
    *" bash "*) ;;
    *) fail "action subscribe -n bas: no bash among the commands" ;;
esac
# Files and directories.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/dir" && touch "$scratch/notes.txt"
expect "rudidu file subscribe -U -n $scratch/n" "$scratch/notes.txt"
expect "rudidu file subscribe -D -n x -p $scratch/" "$scratch/dir"
# A value that looks like an option is the value of the option before it.
expect "rudidu file subscribe -p -" ""

# ---- 2. Against the built rudidu ----
help_rows() # the rows of a help listing: "\tname ..." under the given heading
{
    awk -v heading="$1" '
        $0 == heading { on = 1; next }
        on && /^$/ { exit }
        on && /^\t[^\t]/ { sub(/^\t/, ""); split($0, w, " "); print w[1] }'
}
words_of() { tr ' ' '\n' | grep -v '^$' | sort | tr '\n' ' '; }

tool_groups=$("$rudidu" help | help_rows "Command groups:" | words_of)
ours=$(echo "$_rudidu_groups" | words_of)
[ -n "$tool_groups" ] && [ "$tool_groups" = "$ours" ] ||
    fail "groups: tool '$tool_groups', completion '$ours'"

# Runs rudidu with the debug trace and sets `parsed` to "<letter> <optarg>"
# of the first option the parser returned. Two unknown options at the end
# stop the parse, before any agent is contacted, even when the probed option
# wrongly swallows one of them.
trace_re='Parse opt: c=0x[0-9a-f]+\((.)\), optopt=[0-9a-f]+, optarg="([^"]*)"'
parsed_as()
{
    local out
    out=$(RURU_RODEZ=1 "$rudidu" "$@" --zz-not-an-option --zz-still-not 2>&1 >/dev/null)
    if [ $? -ne 2 ]; then
        parsed="status-not-2"
    elif [[ $out =~ $trace_re ]]; then
        parsed="${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
    else
        parsed="no-trace"
    fi
}

for group in $_rudidu_groups; do
    group_help=$("$rudidu" "$group" help)
    tool_subs=$(echo "$group_help" | help_rows "Sub commands:" | words_of)
    ours=$(_rudidu_subcommands "$group" | words_of)
    [ "$tool_subs" = "$ours" ] || fail "$group: sub-commands: tool '$tool_subs', completion '$ours'"
    # Every option of a group has one help text that begins with -<letter>/--.
    tool_letters=$(echo "$group_help" | sed -n 's/^\t-\(.\)\/--.*/\1/p' | words_of)

    for sub in $tool_subs; do
        entry=$(_rudidu_option_table "$group" "$sub")
        if [ "$sub" = help ] || [ -z "$tool_letters" ]; then
            [ -z "$entry" ] || fail "$group $sub: the tool takes no options, completion offers some"
            continue
        fi
        letters=$(echo "$entry" | awk '{ print $1 }' | words_of)
        [ "$letters" = "$tool_letters" ] ||
            fail "$group $sub: option letters: tool '$tool_letters', completion '$letters'"
        while read -r short long takes; do
            if [ "$takes" = 1 ]; then
                parsed_as "$group" "$sub" "--$long=probe"
                want="$short probe"
            else
                parsed_as "$group" "$sub" "--$long"
                want="$short (null)"
            fi
            [ "$parsed" = "$want" ] || fail "$group $sub --$long: tool parsed '$parsed', completion says '$want'"
            # The name is whole, not a prefix the parser completes: its
            # complaint about the value names the option in full.
            if [ "$takes" = 1 ]; then
                complaint=$(LC_ALL=C "$rudidu" "$group" "$sub" "--$long" 2>&1 >/dev/null)
            else
                complaint=$(LC_ALL=C "$rudidu" "$group" "$sub" "--$long=probe" --zz-not-an-option 2>&1 >/dev/null)
            fi
            if [[ $complaint =~ option\ \'--([a-z-]+)\' ]]; then
                [ "${BASH_REMATCH[1]}" = "$long" ] ||
                    fail "$group $sub: --$long is short for --${BASH_REMATCH[1]}"
            else
                fail "$group $sub --$long: the parser did not name the option: $complaint"
            fi
        done <<<"$entry"
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "completion matches the tool"
