#!/usr/bin/env bash
# Writes the seed corpus of the transcript target: every recorded run of the
# repository (the bundled sample and the golden cases) as one input, its
# init file, a NUL byte, its messages, a NUL byte and its raw-data blocks;
# then runs made from them that reach what no recorded run does:
#  - probe_events*: a parallel-port capture with every injected probe event
#    (each probe event code, every HSST link event, the other subtypes), its
#    raw-packet lines as text packets or in the raw-packets text file, with
#    the trace-problem switches on or off;
#  - bytestream: the same capture decoded in shingle mode by a client that
#    takes bytestream output, with the encoder's statistics and self-check;
#  - task_trace_*: the sample under each operating system's task-trace
#    switches, with address spaces and tasks in the application information;
#  - long_capture: one Decode of a ~60 KiB capture, so that libFuzzer, which
#    takes the largest seed's size as its input limit, makes inputs of up to
#    64 KiB.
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

# ---- made runs ---------------------------------------------------------------------

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Bytes from hex pairs ("90 00 ..."), and a 32-bit little-endian number.
hex() { for b in "$@"; do printf "\\x$b"; done; }
le32() { hex $(printf '%02x ' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255))); }

# Every injected event, one 8-byte parallel-port packet each (0x90 | subtype).
events() {
    hex 90 00 00 02 00 00 80 00 # status change
    hex 91 00 00 00 00 00 00 00 # trigger, external
    hex 91 00 00 00 00 00 00 01 # trigger
    hex 92 00 00 13 00 00 12 34 # status change 2 and register information
    hex 93 00 00 05 00 00 55 aa # register information
    hex 95 00 00 00 00 12 d6 87 # clock sync
    for code in 00 01 03 04 05 06 08 09 0a 0b 0c ff; do
        hex 94 00 $code 00 00 00 12 34 # probe event
    done
    hex 94 00 02 06 00 00 00 00 # autotune
    hex 94 00 02 05 00 00 00 00 # code 2 without autotune
    for link in 00 01 02 03 04 05 06 07 08 09; do
        hex 94 00 07 00 00 00 00 $link # HSST link event
    done
    hex 99 00 00 01 00 00 00 10 # probe code list: append
    hex 99 00 00 02 00 00 00 20 # set the last pair's second word
    hex 99 00 00 03 00 00 00 30 # probe code: the list is emptied
    hex 99 00 00 07 00 00 00 00 # unknown probe code
    hex 9b 00 21 02 01 02 03 04 # alternate trace ID
    for sub in 97 98 9c 9f; do
        hex $sub 00 00 00 00 00 00 00 # ignored subtypes
    done
}

# The injected-events capture (parallel port) with every event after its
# first 64 bytes.
src="$root/tests/golden/injected_events/transcript"
tail -c +5 "$src/data.bin" >"$tmp/capture"
{ head -c 64 "$tmp/capture"; events; tail -c +65 "$tmp/capture"; } >"$tmp/events"
n=$(stat -c %s "$tmp/events")
{ le32 "$n"; cat "$tmp/events"; } >"$tmp/events.bin"

decode() { # units first last [more params]
    printf '{ "msg" : "Decode", "params" : { "shm_key" : 1, "packet_offset" : 0, "num_packets" : %s, "max_packets" : %s, "first_chunk" : %s, "real_first_chunk" : %s, "last_chunk" : %s%s } }\n' \
        "$1" "$1" "$2" "$2" "$3" "${4:-}"
}

# An init file from a recorded one: switches (names, values), members added
# to init_data, to config_data and to the file itself.
init() { # file switch-names switch-values init-data config-data top
    sed -e "0,/^{/s//{ \"xswitch_names\" : [ $2 ], \"xswitch_values\" : [ $3 ], $6/" \
        -e "s/\"init_data\" : { /\"init_data\" : { $4/" \
        -e "s/\"config_data\" : { /\"config_data\" : { $5/" "$1"
}

seed() { # name init messages data.bin
    { cat "$2"; printf '\0'; cat "$3"; printf '\0'; cat "$4"; } >"$out/$1"
}

decode "$n" true true >"$tmp/one_decode"
init "$src/init.json" '"TraceDecodeTranscriptFull"' true '' '"display_raw_packets" : true, ' '' >"$tmp/init"
seed probe_events "$tmp/init" "$tmp/one_decode" "$tmp/events.bin"
# The raw-packets text file is written in shingle mode only.
decode "$n" true true ', "shingle" : true' >"$tmp/shingle_decode"
init "$src/init.json" '"CoresightSyncError", "TraceDecoderBailOnSyncFailure", "TraceStringBeforeError"' \
    'false, false, true' '' '"display_raw_packets" : true, "raw_packets_text_dir" : ".", ' '' >"$tmp/init"
seed probe_events_text_file "$tmp/init" "$tmp/shingle_decode" "$tmp/events.bin"

# Bytestream: the client takes versions 6 to 6; the Decode asks for shingle.
init "$src/init.json" '"TraceBytestreamStats", "TraceBytestreamInPluginCheck"' 'true, true' \
    '"traceserv_can_accept_bytestream" : true, "traceserv_min_bytestream_version" : 6, "traceserv_max_bytestream_version" : 6, ' \
    '"display_raw_packets" : true, ' '' >"$tmp/init"
seed bytestream "$tmp/init" "$tmp/shingle_decode" "$tmp/events.bin"

# Task trace: address spaces and tasks, and where the kernel writes the
# current ones.
app='{ "aid_write_address" : 4096, "tid_write_address" : 4104, "task_info" : [ { "_aid_tcs_id.num" : 1, "_aid_tcs_id.type" : 8, "_tid_tcs_id.num" : 5, "_tid_tcs_id.type" : 9, "name" : "main" }, { "_aid_tcs_id.num" : 1, "_aid_tcs_id.type" : 8, "_tid_tcs_id.num" : 6, "_tid_tcs_id.type" : 9, "name" : "idle" } ], "as_info" : [ { "_aid_tcs_id.num" : 1, "_aid_tcs_id.type" : 8, "hw_pid" : 7, "name" : "app", "is_virtual" : true, "mem_range_info" : [ { "addr" : 4096, "size" : 256, "flags" : 4 } ] } ] }'
sample="$root/samples/stm_demo"
task() { # name switch-names switch-values init-data
    sed '/^  "xswitch_/d' "$sample/init.json" >"$tmp/sample_init"
    init "$tmp/sample_init" "$2" "$3" "$4" '' '' |
        sed -e "s/\"app_info\" : { }/\"app_info\" : $app/" >"$tmp/init"
    seed "$1" "$tmp/init" "$sample/messages.json" "$sample/data.bin"
}
task task_trace_qorv '"GenericQOrvTraceTaskAwareness", "QorvTraceDelayTid"' 'true, true' \
    '"os" : 10, "has_address_spaces" : true, '
task task_trace_wd '"WDTaskTrace", "WDSeveralELFTrace", "WDSuppressToELFTransitionOnError"' 'true, true, true' \
    '"cpu_type.cpuMajorType" : 24, "cpu_type.cpuMinorType" : 37, "has_address_spaces" : true, '
task task_trace_intel '"IntelTaskTrace"' 'true' '"has_address_spaces" : true, '
task task_trace_data_writes '"AllowTaskAwareTraceUsingDataTrace"' 'true' ''

# One long capture: the parallel-port capture of parallel_full repeated,
# with the events between the copies, in one Decode; cut so that the seed is
# exactly 64 KiB.
long="$root/tests/golden/parallel_full/transcript"
tail -c +5 "$long/data.bin" >"$tmp/parallel"
for _ in $(seq 1 400); do cat "$tmp/parallel"; done >"$tmp/long"
{ head -c 30000 "$tmp/long"; events; tail -c +30001 "$tmp/long"; } >"$tmp/long_events"
decode 99999 true true >"$tmp/long_decode" # the count's digits, for the size
n=$((65536 - $(stat -c %s "$long/init.json") - $(stat -c %s "$tmp/long_decode") - 6))
head -c "$n" "$tmp/long_events" >"$tmp/long_cut"
{ le32 "$n"; cat "$tmp/long_cut"; } >"$tmp/long.bin"
decode "$n" true true >"$tmp/long_decode"
seed long_capture "$long/init.json" "$tmp/long_decode" "$tmp/long.bin"
