# tools/tessera.bash: bash completion for the tessera tool. Each command's options are read from
# its own --help at completion time, so they cannot drift from the tool.
_tessera_options() { # _tessera_options TOOL COMMAND: every option the command's --help lists
  "$1" "$2" --help 2>/dev/null |
    sed -nE 's/^  (-[^ ]([^ ]| [^ ])*).*/\1/p' |
    grep -oE '(^|[ ,])--?[a-z][a-z0-9-]*' | tr -d ' ,'
}

_tessera() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local tool=${COMP_WORDS[0]}
  local commands="info hash encrypt decrypt sign verify keys keygen bench demo"
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  case $prev in
    -a | --algorithm)
      mapfile -t COMPREPLY < <(compgen -W "md2 md4 md5 sha1 ripemd160 sha224 sha256 sha384 sha512" -- "$cur")
      return ;;
    --cipher)
      local c m names=""
      for c in aes aes128 aes192 aes256 des 3des idea rc2 rc5 safer blowfish; do
        names+=" $c"
        for m in ecb cbc cfb ofb pcbc; do names+=" $c-$m"; done
      done
      names+=" aes256-gcm aes128-gcm chacha20-poly1305 xchacha20-poly1305"
      mapfile -t COMPREPLY < <(compgen -W "$names rc4 mdcshs" -- "$cur")
      return ;;
    --format)
      mapfile -t COMPREPLY < <(compgen -W "3 2" -- "$cur")
      return ;;
    --bits)
      mapfile -t COMPREPLY < <(compgen -W "2048 3072 4096 8192" -- "$cur")
      return ;;
    --type)
      mapfile -t COMPREPLY < <(compgen -W "rsa ed25519 x25519" -- "$cur")
      return ;;
    -u | --user | -r | --recipient | --passphrase-fd | --db | --db-user | --time | --comment)
      return ;; # names, numbers and data sources: nothing to offer
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_tessera_options "$tool" "${COMP_WORDS[1]}")" -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  compopt -o filenames 2>/dev/null
}
complete -F _tessera tessera
