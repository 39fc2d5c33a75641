# bash completion for win16ctl: verbs, options, and the window handles of the running desktop
# (win16ctl list asks the programs that are running and starts nothing).

_win16ctl()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
    fi
    local ctl=${words[0]}
    local verbs="list dump command key set click select answer wait screenshot close"
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$verbs --help --version" -- "$cur"))
        return
    fi
    local verb=${words[1]}
    if [[ $cur == -* ]]; then
        local opts="--help"
        [[ $verb == wait ]] && opts="--timeout --help"
        [[ $verb == select ]] && opts="--double --help"
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    case $verb in
    list) return ;;
    wait)
        [[ $prev == --timeout ]] && return
        [[ $prev == wait || $prev == [0-9]* ]] && COMPREPLY=($(compgen -W "window dialog msgbox" -- "$cur"))
        return ;;
    screenshot)
        if ((cword == 3)); then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
        fi ;;
    key)
        if ((cword > 2)); then
            COMPREPLY=($(compgen -W "tab enter esc space backspace delete home end up down left right
                pgup pgdn f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 ctrl+ shift+ alt+ text:" -- "$cur"))
            return
        fi ;;
    esac
    if ((cword == 2)); then
        # The handles of the desktop's windows, dialogs and boxes.
        local hwnds
        hwnds=$(timeout 2 "$ctl" list 2>/dev/null | sed -n 's/^{"hwnd":\([0-9]*\).*/\1/p')
        COMPREPLY=($(compgen -W "$hwnds" -- "$cur"))
    fi
}
complete -F _win16ctl win16ctl
