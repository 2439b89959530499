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

# The labels each preset runs. Qt is not built for ThreadSanitizer, so under tsan the programs
# built on it (the ui label, and the real program the e2e tests start) would report Qt's own
# threads; the tsan run takes everything else.
declare -A labels
labels[asan]='^(unit|x11|wayland|relay|updates|e2e|ui)$'
labels[tsan]='^(unit|x11|wayland|relay|updates)$'

# Tests left out of one preset's run, by name (a ctest regular expression each), with the reason.
declare -A excluded
# The accept-failure test takes the process's descriptors away on purpose; UBSan's check of an
# object's dynamic type needs a pipe to read memory safely, finds no descriptor and reports the
# (valid) exception as having an invalid vptr. The test runs, and must pass, in every other build.
excluded[asan]='^HostListener\.an_accept_failure_shows_on_the_status_and_accepting_resumes$'
# The flood test requires every one of 20 hellos answered within 2 s while 300 hostile connections
# hold the host; under ThreadSanitizer every one of those threads runs 5-15 times slower, so the
# 2 s bound measures the sanitizer, not the host (it runs, and must pass, under asan).
# The tests that start the real program (on Xvfb or in sway) carry the x11 or wayland label but
# are the Qt program: left out for the reason above.
excluded[tsan]='^(AdmissionFlood\.a_technician_is_answered_while_three_hundred_connections_hold_the_host|AppOnDesktop\..*|AppOnSway\..*|Acceptance\..*)$'

declare -A summary
status=0
for preset in "${presets[@]}"; do
    started=$SECONDS
    reports="build/$preset/sanitizer-reports"
    result="failed"
    if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; then
        rm -rf "$reports"
        mkdir -p "$reports" "build/$preset/test-artifacts"
        exclude_args=()
        if [[ -n "${excluded[$preset]}" ]]; then
            exclude_args=(-E "${excluded[$preset]}")
        fi
        log="build/$preset/sanitize-ctest.log"
        ctest --preset "$preset" -L "${labels[$preset]}" "${exclude_args[@]}" 2>&1 | tee "$log"
        ctest_status=${PIPESTATUS[0]}
        ran=$(sed -n 's/.* tests failed out of \([0-9]\+\)$/\1/p' "$log" | tail -n 1)
        failed=$(sed -n 's/.*, \([0-9]\+\) tests failed out of .*/\1/p' "$log" | tail -n 1)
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
        result="$result, ${ran:-0} tests ran, ${failed:-?} failed, ${#found[@]} report(s)"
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
