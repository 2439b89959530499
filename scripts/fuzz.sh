#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for SECONDS each, one after another,
# then prints one table: executions, coverage (libFuzzer's cov: and ft: at the end), corpus size
# and findings per target.
#
#   scripts/fuzz.sh SECONDS [FILTER]
#
# FILTER (optional) keeps the targets whose name contains it. Each target starts from its seeds
# (fuzz/corpus/<folder>) copied into a scratch folder, with its dictionary and a -max_len that
# fits its format. The scratch folder is $FUZZ_WORK (default /tmp/ondalume-fuzz); a corpus left
# there by an earlier run is kept and grows. FUZZ_MAX_RUNS, when set, also ends a target after
# that many executions. Crash, leak, timeout and out-of-memory reproducers stay in
# $FUZZ_WORK/<target>/findings, and the script then exits with status 1.
set -euo pipefail

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS [FILTER]" >&2
    exit 2
fi
seconds=$1
filter=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${FUZZ_WORK:-/tmp/ondalume-fuzz}
bin="$root/build/fuzz/fuzz"

# target  seeds folder (or -)  dictionary (or -)  max_len
targets=(
    "fuzz_recv_frame                 -                      session.dict  8192"
    "fuzz_recv_json_payload          -                      session.dict  4096"
    "fuzz_unpack_tile                -                      -             4096"
    "fuzz_unpack_regions             -                      -             16384"
    "fuzz_apply_changes              apply_changes          -             16384"
    "fuzz_validate_hello             -                      session.dict  4096"
    "fuzz_secure_channel_recv        -                      -             4096"
    "fuzz_host_session_dispatch      host_session_dispatch  session.dict  16384"
    "fuzz_host_file_names            -                      -             512"
    "fuzz_host_discovery             -                      session.dict  1024"
    "fuzz_controller_session_frames  controller             session.dict  16384"
    "fuzz_relay_control_line         relay                  relay.dict    4096"
    "fuzz_relay_dispatch             relay                  relay.dict    4096"
    "fuzz_update_manifest            manifest               updates.dict  8192"
    "fuzz_event_queue                event_queue            state.dict    8192"
    "fuzz_state_files                state_files            state.dict    8192"
)

cd "$root"
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
nice -n 19 cmake --preset fuzz >/dev/null
nice -n 19 cmake --build --preset fuzz -j2

# A target built but missing from the table still runs, with no seeds and no dictionary.
for built in "$bin"/fuzz_*; do
    name=$(basename "$built")
    if ! printf '%s\n' "${targets[@]}" | awk '{print $1}' | grep -qx "$name"; then
        echo "warning: $name is not in scripts/fuzz.sh's table; it runs without seeds" >&2
        targets+=("$name - - 4096")
    fi
done

# Undefined behaviour stops a run like a crash, so that it leaves a reproducer too.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

rows=()
failed=0
for entry in "${targets[@]}"; do
    read -r name seeds dict max_len <<<"$entry"
    [[ -n "$filter" && "$name" != *"$filter"* ]] && continue
    if [[ ! -x "$bin/$name" ]]; then
        echo "error: $bin/$name was not built" >&2
        exit 1
    fi
    dir="$work/$name"
    mkdir -p "$dir/corpus" "$dir/findings"
    if [[ "$seeds" != - ]]; then
        cp -n "$root/fuzz/corpus/$seeds"/* "$dir/corpus/" 2>/dev/null || true
    fi
    args=(-max_total_time="$seconds" -max_len="$max_len" -timeout=25 -print_final_stats=1
          -artifact_prefix="$dir/findings/")
    [[ "$dict" != - ]] && args+=(-dict="$root/fuzz/$dict")
    [[ -n "${FUZZ_MAX_RUNS:-}" ]] && args+=(-runs="$FUZZ_MAX_RUNS")
    echo "== $name (${seconds} s)" >&2
    status=0
    (cd "$dir" && nice -n 19 "$bin/$name" "${args[@]}" corpus) >"$dir/log" 2>&1 || status=$?
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/log" | tail -1 | awk '{print $2}')
    last=$(grep -E '^#[0-9]+' "$dir/log" | grep 'cov:' | tail -1)
    cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}')
    ft=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}')
    corpus=$(find "$dir/corpus" -type f | wc -l)
    findings=$(find "$dir/findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
                    -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
    if [[ $status -ne 0 || $findings -gt 0 ]]; then
        failed=1
        [[ $findings -eq 0 ]] && findings="exit:$status"
    fi
    rows+=("$name ${execs:-?} ${cov:-?} ${ft:-?} $corpus $findings")
done

printf '\n%-32s %12s %7s %8s %8s  %s\n' target executions cov ft corpus findings
for row in "${rows[@]}"; do
    read -r name execs cov ft corpus findings <<<"$row"
    printf '%-32s %12s %7s %8s %8s  %s\n' "$name" "$execs" "$cov" "$ft" "$corpus" "$findings"
done
if [[ $failed -ne 0 ]]; then
    echo "findings kept in $work/<target>/findings; logs in $work/<target>/log" >&2
    exit 1
fi
