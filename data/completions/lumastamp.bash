# bash completion for lumastamp
# Installed as share/bash-completion/completions/lumastamp; plain bash only,
# so it works with or without the bash-completion package's helpers.

_lumastamp() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local global="--help --version --list-formats --max-pixels --max-bytes --max-frames --max-metadata"
  local command= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --max-pixels | --max-bytes | --max-frames | --max-metadata) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done

  local formats="bmp gif jpg jpeg png pcx tif tiff jp2 j2k ico webp avif heic"
  local anchors="top-left top top-right left center right bottom-left bottom bottom-right"
  local colours="yellow white black red green blue gray"
  case $command:$prev in
    *:--max-pixels | *:--max-bytes | *:--max-frames | *:--max-metadata) return ;;
    stamp:--color | stamp:--colour) COMPREPLY=($(compgen -W "$colours" -- "$cur")); return ;;
    stamp:--mode) COMPREPLY=($(compgen -W "object raster" -- "$cur")); return ;;
    stamp:--position) COMPREPLY=($(compgen -W "$anchors" -- "$cur")); return ;;
    stamp:--format | convert:--format) COMPREPLY=($(compgen -W "$formats" -- "$cur")); return ;;
    stamp:--files-from) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    stamp:--out-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    stamp:-o | stamp:--output | stamp:--settings) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    stamp:--text | stamp:--font | stamp:--margin | stamp:--size | stamp:--opacity | stamp:--outline | \
      stamp:--name | stamp:--preset | stamp:--save-preset | stamp:-j | stamp:--jobs | stamp:--quality | \
      stamp:--page | stamp:--param | stamp:-p | stamp:--shard) return ;;
    convert:--frame | convert:--page | convert:--param | convert:-p | info:--frame | info:--page) return ;;
  esac

  if [[ $cur != -* && -n $command ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  case $command in
    "")
      COMPREPLY=($(compgen -W "stamp convert info formats $global" -- "$cur"))
      [[ $cur == -* ]] || COMPREPLY+=($(compgen -f -- "$cur"))
      ;;
    stamp)
      COMPREPLY=($(compgen -W "--help --text --color --colour --shadow --no-shadow --antialias --no-antialias
        --frame --no-frame --in-margin --no-in-margin --mode --font -o --output --out-dir --format --param -p
        --overwrite --quality --full-reencode --allow-damaged --page -j --jobs -v --verbose --position --margin --size
        --opacity --outline --tile --set-copyright --recursive -r --name --skip-existing --dry-run -n
        --json --preset --save-preset --settings --max-memory --max-failures -q --quiet --files-from --null --shard" -- "$cur"))
      ;;
    convert) COMPREPLY=($(compgen -W "--help --param -p --frame --page --append --allow-damaged --overwrite --verbose -v --format" -- "$cur")) ;;
    formats) COMPREPLY=($(compgen -W "--help --json" -- "$cur")) ;;
    info) COMPREPLY=($(compgen -W "--help --json --frame --page" -- "$cur")) ;;
  esac
}

complete -o filenames -o bashdefault -F _lumastamp lumastamp
