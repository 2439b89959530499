#!/usr/bin/env bash
# Builds the tests and the application with the sanitizers and runs them: "asan" (AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer) and "tsan" (ThreadSanitizer). With no argument
# both run, one after the other. Any finding, in a test program or in a program a test starts
# (ondalume, ondalume-relay), or any failing test makes the script exit non-zero.
#
#   scripts/sanitize.sh [asan|tsan]...
#
# The suppressions (third-party libraries only) are in cmake/sanitizers/; each preset's reports
# are written to build/<preset>/sanitizer-reports/ and printed at the end.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

presets=("$@")
if ((${#presets[@]} == 0)); then
    presets=(asan tsan)
fi
for preset in "${presets[@]}"; do
    case "$preset" in
    asan | tsan) ;;
    *)
        echo "usage: $0 [asan|tsan]..." >&2
        exit 2
        ;;
    esac
done

bash scripts/setup.sh || exit 1

# Compiler cache hits across checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

# The labels each preset runs: the same for both. Qt is not built for ThreadSanitizer; its own
# hand-offs between threads are suppressed in cmake/sanitizers/tsan.supp (Qt's libraries only),
# so the widget tests and the real program run under tsan like everything else.
declare -A labels
labels[asan]='^(unit|x11|wayland|relay|updates|e2e|ui)$'
labels[tsan]='^(unit|x11|wayland|relay|updates|e2e|ui)$'

# Tests left out of one preset's run, by name (a ctest regular expression each), with the reason.
declare -A excluded
# The accept-failure test takes the process's descriptors away on purpose; UBSan's check of an
# object's dynamic type needs a pipe to read memory safely, finds no descriptor and reports the
# (valid) exception as having an invalid vptr. The test runs, and must pass, in every other build.
excluded[asan]='^HostListener\.an_accept_failure_shows_on_the_status_and_accepting_resumes$'
# The flood test requires every one of 20 hellos answered within 2 s while 300 hostile connections
# hold the host; under ThreadSanitizer every one of those threads runs 5-15 times slower, so the
# 2 s bound measures the sanitizer, not the host (it runs, and must pass, under asan).
excluded[tsan]='^AdmissionFlood\.a_technician_is_answered_while_three_hundred_connections_hold_the_host$'

# Tests that run under one preset for their sanitizer reports only: a report from them fails the
# run, their own result is printed but does not. The acceptance test reads the technician's
# screen by OCR within a person's time limits (the reconnect banner within 6 s of the link being
# cut, "Reconectado" within 30 s); with both programs under ThreadSanitizer and the OCR beside
# them on two cores, some runs miss one of those limits while the screen printed with the failure
# shows the banner up or the session connected again, so the limits measure the sanitizer. The
# test must pass in every other build; under tsan it still takes the real program through the LAN,
# the relay and a resumed session, and its reports count.
declare -A reports_only
reports_only[tsan]='^Acceptance\.a_technician_helps_a_client_over_the_lan_and_through_the_relay$'

declare -A summary
status=0
for preset in "${presets[@]}"; do
    started=$SECONDS
    reports="build/$preset/sanitizer-reports"
    result="failed"
    if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; then
        rm -rf "$reports"
        mkdir -p "$reports" "build/$preset/test-artifacts"
        leave_out="${excluded[$preset]:-}"
        only_reports="${reports_only[$preset]:-}"
        if [[ -n "$only_reports" ]]; then
            leave_out="${leave_out:+$leave_out|}$only_reports"
        fi
        exclude_args=()
        if [[ -n "$leave_out" ]]; then
            exclude_args=(-E "$leave_out")
        fi
        log="build/$preset/sanitize-ctest.log"
        ctest --preset "$preset" -L "${labels[$preset]}" "${exclude_args[@]}" 2>&1 | tee "$log"
        ctest_status=${PIPESTATUS[0]}
        ran=$(sed -n 's/.* tests failed out of \([0-9]\+\)$/\1/p' "$log" | tail -n 1)
        failed=$(sed -n 's/.*, \([0-9]\+\) tests failed out of .*/\1/p' "$log" | tail -n 1)
        reports_only_note=""
        if [[ -n "$only_reports" ]]; then
            only_log="build/$preset/sanitize-reports-only.log"
            ctest --preset "$preset" -R "$only_reports" 2>&1 | tee "$only_log"
            only_ran=$(sed -n 's/.* tests failed out of \([0-9]\+\)$/\1/p' "$only_log" | tail -n 1)
            only_failed=$(sed -n 's/.*, \([0-9]\+\) tests failed out of .*/\1/p' "$only_log" |
                tail -n 1)
            reports_only_note=", ${only_ran:-0} more for reports only"
            reports_only_note+=" (${only_failed:-?} of them failed)"
        fi
        mapfile -t found < <(find "$reports" -type f -size +0 | sort)
        if ((${#found[@]} > 0)); then
            echo "== $preset: ${#found[@]} sanitizer report(s) =="
            for file in "${found[@]}"; do
                echo "-- $file"
                cat "$file"
            done
        fi
        if ((ctest_status == 0 && ${#found[@]} == 0)); then
            result="clean"
        else
            status=1
        fi
        result="$result, ${ran:-0} tests ran, ${failed:-?} failed$reports_only_note"
        result+=", ${#found[@]} report(s)"
    else
        status=1
        result="$result to configure or build"
    fi
    elapsed=$((SECONDS - started))
    summary[$preset]="$result, $((elapsed / 60)) min $((elapsed % 60)) s"
done

echo
for preset in "${presets[@]}"; do
    echo "sanitize $preset: ${summary[$preset]}"
done
exit $status
