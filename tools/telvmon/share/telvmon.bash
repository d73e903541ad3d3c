# bash completion for telvmon
_telvmon() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local options="--help --version --simulate --simulate-still --simulate-silence --chip --adapter --config --from
                 --once --watch --count --json --raw"
  local command="" word
  for word in "${words[@]:1:cword-1}"; do
    case $word in set|serve|adapters|failsafe) command=$word ;; esac
  done
  case $prev in
    --chip) COMPREPLY=($(compgen -W "0x2c 0x2d 0x2e 0x2f" -- "$cur")); return ;;
    --config) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --adapter)
      local adapters
      adapters=$(ls /sys/class/i2c-adapter 2>/dev/null | sed 's/^i2c-//')
      COMPREPLY=($(compgen -W "$adapters" -- "$cur")); return ;;
    --watch|--count|--from|--listen|--simulate-silence) return ;;
  esac
  case $command in
    set)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--chip --adapter --config --simulate" -- "$cur"))
      else
        local setting=""
        for word in "${words[@]:1:cword-1}"; do
          case $word in in-min|in-max|temp-max|temp-reg38|temp-reg3a|fan-min|fan-div|dac) setting=$word ;; esac
        done
        if [ -z "$setting" ]; then
          COMPREPLY=($(compgen -W "in-min in-max temp-max temp-reg38 temp-reg3a fan-min fan-div dac" -- "$cur"))
        elif [ "$prev" = "$setting" ]; then
          # The input: in0..in5 and fan1, fan2 as the kernel numbers them.
          case $setting in
            in-min|in-max) COMPREPLY=($(compgen -W "0 1 2 3 4 5" -- "$cur")) ;;
            fan-min|fan-div) COMPREPLY=($(compgen -W "1 2" -- "$cur")) ;;
          esac
        elif [ "$setting" = fan-div ]; then
          COMPREPLY=($(compgen -W "1 2 4 8" -- "$cur"))
        fi
      fi ;;
    serve) COMPREPLY=($(compgen -W "--listen --chip --adapter --config --simulate --simulate-still
                                    --simulate-silence" -- "$cur")) ;;
    adapters) COMPREPLY=($(compgen -W "--adapter" -- "$cur")) ;;
    failsafe) COMPREPLY=($(compgen -W "--adapter --config --simulate" -- "$cur")) ;;
    *)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "set serve adapters failsafe" -- "$cur"))
      fi ;;
  esac
}
complete -F _telvmon telvmon
