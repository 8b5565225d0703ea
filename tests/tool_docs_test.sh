#!/usr/bin/env bash
# The manual page and each command's --help list the same options, both ways, and the bash
# completion knows every command and completes options from --help.
set -uo pipefail
tool=$1 page=$2 main=$3 completion=$4
source "$(dirname "$0")/tool_prelude.sh"
commands=$(sed -n 's/^ *{"\([a-z]*\)", *[a-zA-Z]*Command,.*/\1/p' "$main")
[ -n "$commands" ] || { echo "no commands in $main"; exit 1; }
for c in $commands; do "$tool" "$c" --help >"help.$c" || fail "$c --help"; done
python3 - "$page" $commands <<'PY' >report.txt
import re, sys
page, commands = sys.argv[1], sys.argv[2:]
lines = open(page, encoding="utf-8").read().split("\n")

def plain(text):
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\e", "\\")
    return re.sub(r'^\.(B|I|BR|RB|BI|IB|IR|RI)\s+', "", text).replace('"', "")

# The COMMANDS section's entries: a .TP at the outer level, then its heading line; an entry runs
# to the next outer .TP (options inside .RS ... .RE belong to it).
sections, current, depth, inside, heading_next = {}, None, 0, False, False
options_section = []
where = None
for line in lines:
    if line.startswith(".SH"):
        where = line[4:].strip().strip('"')
        current = None
        continue
    if where == "OPTIONS":
        options_section.append(plain(line))
    if where != "COMMANDS":
        continue
    if line.startswith(".RS"):
        depth += 1
    elif line.startswith(".RE"):
        depth -= 1
    elif line.startswith(".TP") and depth == 0:
        heading_next = True
        continue
    if heading_next:
        heading_next = False
        name = plain(line).split()[0]
        current = sections.setdefault(name, [])
    if current is not None:
        current.append(line)

def tokens(text):
    return set(re.findall(r"(?:^|(?<=[\s,(]))(--?[a-z][a-z0-9-]*)", text, re.M))

problems = 0
common = {"-h", "--help"}
for c in commands:
    help_text = open(f"help.{c}").read()
    from_help = [m.group(1) for m in re.finditer(r"^  (-\S(?:\S| \S)*)", help_text, re.M)]
    help_options = set().union(*map(tokens, from_help)) if from_help else set()
    usage = set().union(*(tokens(l) for l in help_text.split("\n") if l.startswith(("usage:", "       tessera"))))
    section = sections.get(c)
    if section is None:
        print(f"{c}: no entry under COMMANDS"); problems += 1; continue
    text = "\n".join(plain(l) for l in section) + "\n" + "\n".join(options_section)
    for option in sorted(help_options - common):
        if option not in tokens(text):
            print(f"{c}: {option} is in --help, not in the manual"); problems += 1
    # option entries of the manual: the heading lines after a .TP inside the command's entry
    for i, line in enumerate(section[:-1]):
        if line.startswith(".TP"):
            head = plain(section[i + 1])
            if head.startswith("-"):
                for option in tokens(head) - common:
                    if option not in help_options | usage:
                        print(f"{c}: {option} is in the manual, not in --help"); problems += 1
print(f"problems: {problems}")
PY
if grep -q '^problems: 0$' report.txt; then pass; else fail "manual and --help differ:"; sed 's/^/  /' report.txt; fi

# Completion: the commands of the tool, and options from --help.
listed=$(sed -n 's/^ *local commands="\(.*\)"$/\1/p' "$completion")
[ "$(echo $listed)" = "$(echo $commands)" ] && pass || fail "completion lists '$listed', the tool has '$(echo $commands)'"
got=$(bash -c 'source "$1"; COMP_WORDS=("$2" hash --st); COMP_CWORD=2; _tessera; echo "${COMPREPLY[*]}"' _ "$completion" "$tool")
[ "$got" = "--status --strict" ] && pass || fail "completion of 'hash --st': '$got'"
got=$(bash -c 'source "$1"; COMP_WORDS=("$2" sign --allow-weak-h); COMP_CWORD=2; _tessera; echo "${COMPREPLY[*]}"' _ "$completion" "$tool")
[ "$got" = "--allow-weak-hash" ] && pass || fail "completion of 'sign --allow-weak-h': '$got'"
got=$(bash -c 'source "$1"; COMP_WORDS=("$2" hash -a sha2); COMP_CWORD=3; _tessera; echo "${COMPREPLY[*]}"' _ "$completion" "$tool")
[ "$got" = "sha224 sha256" ] && pass || fail "completion of 'hash -a sha2': '$got'"

echo "tool_docs: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
