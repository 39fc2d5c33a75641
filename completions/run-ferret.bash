# bash completion for scripts/run-ferret (source it: . completions/run-ferret.bash).
_run_ferret()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    if [[ $prev == --build-dir ]]; then
        compopt -o dirnames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -W "--no-build --build-dir --fast --x11 --help" -- "$cur"))
}
complete -F _run_ferret run-ferret scripts/run-ferret ./scripts/run-ferret
