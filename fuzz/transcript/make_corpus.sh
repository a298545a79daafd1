#!/bin/sh
# Writes the seed corpus of the transcript target: every recorded run of the
# repository (the bundled sample and the golden cases) as one input, its
# init file, a NUL byte, its messages, a NUL byte and its raw-data blocks.
# Usage: fuzz/transcript/make_corpus.sh [repository root]
set -eu
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
out="$root/fuzz/transcript/corpus"
mkdir -p "$out"
convert() {
    { cat "$1/init.json"; printf '\0'; cat "$1/messages.json"; printf '\0'; cat "$1/data.bin"; } >"$out/$2"
}
convert "$root/samples/stm_demo" stm_demo
for d in "$root"/tests/golden/*/transcript; do
    convert "$d" "$(basename "$(dirname "$d")")"
done
