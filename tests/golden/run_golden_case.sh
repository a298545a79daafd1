#!/usr/bin/env bash
# Runs one golden decode case: `run_golden_case.sh <program> <case dir>
# <transcript dir>`. The transcript is copied into a fresh temporary
# directory, `<program> -replay transcript` runs there, and then
#  - every file under <case dir>/expected must exist in the run with the
#    same bytes (relative to the run; transcript/replay_output.bin lies in
#    the copied transcript);
#  - the run may have made no other file;
#  - standard output must equal <case dir>/responses.txt, with the values of
#    "shm_key" (names of this process's output segments) replaced by KEY;
#  - the exit code must be 0.
set -u
program=$1
case_dir=$2
transcript=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run" "$work/home" "$work/tmp" "$work/cfg"
cp -r "$transcript" "$work/run/transcript"
(cd "$work/run/transcript" && find . -type f | sort) > "$work/inputs"

status=0
(cd "$work/run" && HOME="$work/home" TMP="$work/tmp" TMPDIR="$work/tmp" KVT_VAL_CFG_DIR="$work/cfg" \
    "$program" -replay transcript > "$work/stdout" 2> "$work/stderr") || status=$?

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

[ "$status" -eq 0 ] || fail "exit code $status"

sed -E 's/"shm_key" : [0-9]+/"shm_key" : KEY/g' "$work/stdout" > "$work/responses"
if ! cmp -s "$work/responses" "$case_dir/responses.txt"; then
    fail "response lines differ"
    diff "$case_dir/responses.txt" "$work/responses" | head -40
fi

while IFS= read -r f; do
    f=${f#./}
    if [ ! -f "$work/run/$f" ]; then
        fail "$f was not written"
    elif ! cmp -s "$case_dir/expected/$f" "$work/run/$f"; then
        fail "$f differs from the expected file"
        cmp -l "$case_dir/expected/$f" "$work/run/$f" | head -10
    fi
done < <(cd "$case_dir/expected" && find . -type f | sort)

while IFS= read -r f; do
    f=${f#./}
    case $f in
        transcript/*) grep -qxF "./${f#transcript/}" "$work/inputs" && continue ;;
    esac
    [ -f "$case_dir/expected/$f" ] || fail "unexpected output file $f"
done < <(cd "$work/run" && find . -type f | sort)

if [ "$failed" -ne 0 ]; then
    echo "--- standard error of the run"
    head -40 "$work/stderr"
    exit 1
fi
exit 0
