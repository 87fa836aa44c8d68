#!/bin/bash
# Checks that every file under src/ includes headers of its own module and
# of the modules below it only, as docs/development.md draws them: prints
# each include that reaches up or sideways and exits 1 when there is one.
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"

# What each module may include, besides its own folder.
declare -A may=(
    [base]=""
    [experiment]="base"
    [record]="base"
    [runs]="base"
    [deploy]="base experiment record runs"
    [supervise]="base experiment record runs deploy"
    [bed]="base experiment record-reader"
    [daemon]="base experiment record runs deploy supervise bed"
    [keeper]="base runs"
    [expq]="base experiment record-reader bed"
    [expcheck]="base experiment record-reader bed"
    [expcancel]="base experiment record-reader bed"
    [expnode]="base experiment record-reader bed"
)
# The record's writer, which only the daemon's side uses; the rest of
# record/ is its reader.
writer='^record/(record|change|reconcile)\.hpp$'

bad=0
while IFS= read -r file; do
    module="${file#"$src"/}"
    module="${module%%/*}"
    if [[ ! -v may[$module] ]]; then
        echo "$file: module $module is not in the list of modules"
        bad=1
        continue
    fi
    while IFS= read -r line; do
        header="${line#*\"}"
        header="${header%\"*}"
        folder="${header%%/*}"
        [ "$folder" = "$module" ] && continue
        allowed=0
        for one in ${may[$module]}; do
            if [ "$one" = "$folder" ] ||
                { [ "$one" = record-reader ] && [ "$folder" = record ] && ! [[ "$header" =~ $writer ]]; }; then
                allowed=1
            fi
        done
        if [ "$allowed" = 0 ]; then
            echo "$file: $module includes $header"
            bad=1
        fi
    done < <(grep -h '^#include "' "$file" || true)
done < <(find "$src" -mindepth 2 -name '*.[ch]pp' | sort)
exit "$bad"
