# bash completion for zeb, the sysop's command of the zeb library: its
# subcommands, their options, directories for NODE-DIR and BOARD, and the
# field names of `zeb set` (letter case ignored, as zeb set ignores it).
#
# The words come from the zeb being completed: the subcommands and the fields
# from `zeb __complete`, the options from the subcommand's --help. So they
# are those of the installed program, whatever its version.
#
# Installed where bash-completion loads it on demand
# (share/bash-completion/completions/zeb). Without bash-completion it can be
# sourced as it is; DOS paths (C:\BBS) then complete only after the colon,
# because bash splits words there.

# _zeb_options ZEB SUBCOMMAND: sets _zeb_opts to the subcommand's options and
# _zeb_valued to those of them that take a value (--to NAME), both as
# " --a --b " lists.
_zeb_options() {
  _zeb_opts=" " _zeb_valued=" "
  local help rest name
  help=$("$1" "$2" --help 2>/dev/null) || return 1
  local re='(--[a-z][a-z0-9-]*)([ =]([A-Z][A-Za-z|-]*))?'
  rest=$help
  while [[ $rest =~ $re ]]; do
    name=${BASH_REMATCH[1]}
    [[ $_zeb_opts == *" $name "* ]] || _zeb_opts+="$name "
    if [[ -n ${BASH_REMATCH[3]} && $_zeb_valued != *" $name "* ]]; then
      _zeb_valued+="$name "
    fi
    rest=${rest#*"${BASH_REMATCH[0]}"}
  done
  [[ $_zeb_opts == *" --help "* ]] || _zeb_opts+="--help "
}

_zeb() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null 2>&1; then
    # Keep NODE-DIR's drive colon and --name=value in one word.
    _init_completion -n =: || return
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
  fi
  COMPREPLY=()
  local zeb=${words[0]}
  # A typed ~/ is not expanded in the words; run that program all the same.
  # shellcheck disable=SC2088
  [[ $zeb == "~/"* ]] && zeb=$HOME/${zeb#"~/"}

  if ((cword == 1)); then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W '--help --version' -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$("$zeb" __complete subcommands 2>/dev/null)" -- "$cur")
    fi
    return 0
  fi

  local sub=${words[1]} _zeb_opts _zeb_valued
  _zeb_options "$zeb" "$sub" || return 0

  # The value of an option (--to NAME, or --to=NAME split at the '=' when
  # bash-completion is not there to join it): nothing to offer.
  if [[ $cur != -* ]] && { [[ $_zeb_valued == *" $prev "* ]] ||
    [[ $prev == = && $_zeb_valued == *" ${words[cword - 2]} "* ]]; }; then
    return 0
  fi
  if [[ $cur == -* ]]; then
    [[ $cur == *=* ]] && return 0
    mapfile -t COMPREPLY < <(compgen -W "$_zeb_opts" -- "$cur")
    return 0
  fi

  # Which positional argument this is: options and their values do not
  # count, and after `--` every word is one.
  local i n=0 options_done=0
  for ((i = 2; i < cword; i++)); do
    if ((options_done)); then
      ((n++))
      continue
    fi
    case ${words[i]} in
      --) options_done=1 ;;
      --*=* | -h) ;;
      --*)
        if [[ $_zeb_valued == *" ${words[i]} "* ]]; then
          [[ ${words[i + 1]-} == = ]] && ((i++))
          ((i++))
        fi
        ;;
      *) ((n++)) ;;
    esac
  done

  case $n in
    0)
      # NODE-DIR, or the BOARD of init and repoint.
      if declare -F _filedir >/dev/null 2>&1; then
        _filedir -d
      else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      fi
      ;;
    2)
      if [[ $sub == set ]]; then
        local field lower=${cur,,}
        for field in $("$zeb" __complete set-fields 2>/dev/null); do
          [[ ${field,,} == "$lower"* ]] && COMPREPLY+=("$field")
        done
      fi
      ;;
  esac
  return 0
}

complete -F _zeb zeb
