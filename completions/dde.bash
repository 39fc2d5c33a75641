# bash completion for dde: verbs, options, and the services and topics of the desktop when its
# server already runs (dde --if-running never starts one).

_dde_live()
{
    # Lines "SERVICE<tab>TOPIC" of the running desktop; nothing when it is not running.
    timeout 2 "$1" wildconnect --if-running --timeout 1000 "${@:2}" 2>/dev/null
}

# A word as the shell hands it to a completion ('Ferret Server', "Ferret Server" or
# Ferret\ Server), without its quoting; never evaluated.
_dde_unquote()
{
    local w=$1
    if [[ $w == \'*\' && ${#w} -ge 2 ]]; then
        printf '%s' "${w:1:${#w}-2}"
        return
    fi
    [[ $w == \"*\" && ${#w} -ge 2 ]] && w=${w:1:${#w}-2}
    printf '%s' "$w" | sed 's/\\\(.\)/\1/g'
}

_dde()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -n '\' || return
    else
        cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
    fi
    local dde=${words[0]}
    local verbs="request poke execute advise wildconnect run serve monitor"
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$verbs --help --version" -- "$cur"))
        return
    fi
    local verb=${words[1]}
    local common="--format --timeout --codepage --if-running --help"
    case $verb in
    request) opts="$common --raw" ;;
    advise) opts="$common --count --seconds" ;;
    serve) opts="$common --delay --no-execute" ;;
    monitor) opts="--json --service --type --count --seconds --help" ;;
    poke | execute | wildconnect | run) opts=$common ;;
    *) return ;;
    esac
    case $prev in
    --format) COMPREPLY=($(compgen -W "1" -- "$cur")); return ;;
    --timeout | --codepage | --count | --seconds | --delay) return ;;
    --type)
        local types="callback post send conv link error hsz connect disconnect advstart advstop
            XTYP_ADVDATA XTYP_ADVREQ XTYP_ADVSTART XTYP_ADVSTOP XTYP_CONNECT XTYP_CONNECT_CONFIRM
            XTYP_DISCONNECT XTYP_ERROR XTYP_EXECUTE XTYP_POKE XTYP_REGISTER XTYP_REQUEST
            XTYP_UNREGISTER XTYP_WILDCONNECT XTYP_XACT_COMPLETE WM_DDE_ACK WM_DDE_ADVISE
            WM_DDE_DATA WM_DDE_EXECUTE WM_DDE_INITIATE WM_DDE_POKE WM_DDE_REQUEST
            WM_DDE_TERMINATE WM_DDE_UNADVISE poke request execute"
        COMPREPLY=($(compgen -W "$types" -- "${cur##*,}"))
        return ;;
    --service)
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(_dde_live "$dde" | cut -f1 | sort -u)" -- "$cur"))
        return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    # The position among the words that are not options (nor an option's value).
    local i n=0 service="" topic=""
    for ((i = 2; i < cword; i++)); do
        case ${words[i]} in
        --format | --timeout | --codepage | --count | --seconds | --delay | --type | --service) ((i++)) ;;
        -*) ;;
        *)
            ((n == 0)) && service=$(_dde_unquote "${words[i]}")
            ((n == 1)) && topic=$(_dde_unquote "${words[i]}")
            ((n++)) ;;
        esac
    done
    [[ $verb == serve || $verb == monitor ]] && return
    local IFS=$'\n'
    case $n in
    0) COMPREPLY=($(compgen -W "$(_dde_live "$dde" | cut -f1 | sort -u)" -- "$cur")) ;;
    1) COMPREPLY=($(compgen -W "$(_dde_live "$dde" "$service" | cut -f2 | sort -u)" -- "$cur")) ;;
    esac
    # Names with blanks ("Ferret Server") are offered quoted.
    local k
    for k in "${!COMPREPLY[@]}"; do
        COMPREPLY[k]=$(printf '%q' "${COMPREPLY[k]}")
    done
}
complete -F _dde dde
