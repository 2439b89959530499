#!/usr/bin/env bash
# Kills real programs with SIGKILL at random moments while they work, starts them again and
# checks what they left, after every kill:
#   1. transfers: an upload and a download between a real host and the technician's session
#      engine over loopback, killing either end; no final file may be incomplete, a new transfer
#      of the same file must succeed, and the next file removes what killed receivers left;
#   2. state files: identity.json, known_peers.json, the session panel's settings, recent.json and
#      relay_config.json rewritten by the product's own save functions; each must load with the
#      product's own loader and hold the last acknowledged version or the one after it;
#   3. the access-log queue (events_queue.jsonl) under load: every event acknowledged before the
#      kill must be in the queue when it is loaded again, and, with the application's relay
#      client delivering to a real relay, must reach that relay once the client runs again;
#   4. the relay's database: the real `ondalume-relay serve` receiving access-log events and
#      sign-ins from a load client is killed and started again; PRAGMA integrity_check must be ok,
#      every event the relay acknowledged must be in the database, a computer it registered must
#      still be known by the token it was given, and every access token it returned must work.
#
# Usage: scripts/crash_safety.sh [KILLS]       (default 200 kills, spread over the four scenes)
#   KILL_SEED=N     replays a run: the victims, the directions and the kill moments come from it
#   ONDALUME_CRASH_DRIVER, ONDALUME_RELAY   the programs (default: the ci build's)
#   KEEP_WORK=1     keeps the work folder (printed at the start) for a look after a failure
# Exits 0 when every check passed, 1 otherwise.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

KILLS=${1:-200}
SEED=${KILL_SEED:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}
RANDOM=$SEED
DRIVER=${ONDALUME_CRASH_DRIVER:-build/ci/tests/crash/ondalume_crash_driver}
RELAY=${ONDALUME_RELAY:-build/ci/server/ondalume-relay}
for program in "$DRIVER" "$RELAY"; do
    if [[ ! -x $program ]]; then
        echo "missing $program: build ondalume_crash_driver and ondalume-relay first" >&2
        exit 2
    fi
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ondalume-crash.XXXXXX")
# No program here may see the real home folder or the real settings.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/settings" QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

echo "crash safety: $KILLS kills, KILL_SEED=$SEED, work folder $WORK"

# Stops the programs this script started that still run: its own background jobs, by their id
# (never a process id kept from earlier, which the system may have given to another program).
cleanup() {
    local pid
    for pid in $(jobs -p); do
        kill -KILL "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    if [[ ${KEEP_WORK:-0} != 1 ]]; then
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

FAILURES=0
declare -A SCENE_KILLS SCENE_CHECKS SCENE_FAILS SCENE_STEPS
fail() {  # scene, text
    SCENE_FAILS[$1]=$((${SCENE_FAILS[$1]:-0} + 1))
    FAILURES=$((FAILURES + 1))
    echo "FAIL [$1] $2 (replay: KILL_SEED=$SEED $0 $KILLS)"
}
passed() { SCENE_CHECKS[$1]=$((${SCENE_CHECKS[$1]:-0} + 1)); }
killed() { SCENE_KILLS[$1]=$((${SCENE_KILLS[$1]:-0} + 1)); }
# Adds the steps a killed run acknowledged (lines starting with $3 in file $2) to scene $1; for
# transfers, the whole transfers are counted.
acknowledged_steps() {
    SCENE_STEPS[$1]=$((${SCENE_STEPS[$1]:-0} + $(grep -c "^$3" "$2")))
}

# A pause of 0..$1 milliseconds drawn from the seed.
pause_up_to() {
    local ms=$(((RANDOM * 32768 + RANDOM) % ($1 + 1)))
    sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
}

# Waits until file $1 has a line starting with $2 (at most $3 seconds); prints that line.
wait_line() {
    local deadline=$((SECONDS + $3)) line
    while ((SECONDS <= deadline)); do
        line=$(grep -m1 "^$2" "$1" 2>/dev/null) && { echo "$line"; return 0; }
        sleep 0.02
    done
    return 1
}

# SIGKILL unless already gone; returns 0 when the program was still running.
# Only a background job of this script that still runs is signalled: a program that has ended
# gave its process id back to the system.
kill_now() {
    if [[ " $(jobs -pr | tr '\n' ' ') " == *" $1 "* ]]; then
        kill -KILL "$1" 2>/dev/null
        wait "$1" 2>/dev/null
        return 0
    fi
    wait "$1" 2>/dev/null
    return 1
}

# ---- 1. transfers ----
TRANSFER="$WORK/transfer"
HOST_HOME="$TRANSFER/host"
TECH_HOME="$TRANSFER/tech"
SOURCE="$HOST_HOME/fonte.bin"
mkdir -p "$HOST_HOME" "$TECH_HOME"
# Large enough that a kill lands while the file moves far more often than around it.
head -c 64000000 /dev/urandom >"$SOURCE"
SOURCE_SHA=$(sha256sum "$SOURCE" | cut -d' ' -f1)
mkfifo "$TRANSFER/hold"
exec 7<>"$TRANSFER/hold"
HOST_PID=""
HOST_PORT=""

start_host() {
    local log="$TRANSFER/host.log"
    : >"$log"
    # The host runs until its standard input closes; this script holds the pipe open.
    "$DRIVER" host "$HOST_HOME" <"$TRANSFER/hold" >"$log" 2>>"$TRANSFER/host.err" &
    HOST_PID=$!
    local line
    line=$(wait_line "$log" port 20) || return 1
    HOST_PORT=${line#port }
}

# Starts a transfer in the background: $1 upload|download.
start_transfer() {
    local log="$TRANSFER/transfer.log"
    : >"$log"
    if [[ $1 == upload ]]; then
        "$DRIVER" upload "$HOST_PORT" "$SOURCE" "$TECH_HOME" >"$log" 2>>"$TRANSFER/transfer.err" &
    else
        "$DRIVER" download "$HOST_PORT" "$SOURCE" "$TECH_HOME" >"$log" 2>>"$TRANSFER/transfer.err" &
    fi
    TRANSFER_PID=$!
}

check_received() {  # scene label
    local folder
    for folder in "$HOST_HOME/Downloads/Ondalume Recebidos" "$TECH_HOME/Downloads/Ondalume Recebidos"; do
        local out
        if out=$("$DRIVER" check-files "$folder" "$SOURCE_SHA" 2>&1); then
            passed transfer
        else
            fail transfer "$1: $out"
        fi
    done
}

# TRANSFER_MS: how long the last whole transfer took to go across.
TRANSFER_MS=0
host_running() { [[ -n $HOST_PID && " $(jobs -pr | tr '\n' ' ') " == *" $HOST_PID "* ]]; }

# A whole transfer, not killed, with the host that runs (started when none does).
full_transfer() {  # direction, label
    if ! host_running; then
        start_host || { fail transfer "$2: the host did not start"; return 1; }
    fi
    start_transfer "$1"
    local status=0
    if wait "$TRANSFER_PID" && grep -q '^done' "$TRANSFER/transfer.log"; then
        passed transfer
        SCENE_STEPS[transfer]=$((${SCENE_STEPS[transfer]:-0} + 1))
        TRANSFER_MS=$(awk '$1 == "done" { print $2 }' "$TRANSFER/transfer.log")
    else
        fail transfer "$2: the $1 failed: $(tail -1 "$TRANSFER/transfer.err")"
        status=1
    fi
    check_received "$2"
    # The next round starts without final files; the temporaries of killed receivers stay, so
    # that a later transfer meets them.
    find "$HOST_HOME/Downloads" "$TECH_HOME/Downloads" -type f ! -name '*.part' -delete 2>/dev/null
    return $status
}

scene_transfers() {  # kills
    local target=$1 round=0 during=0
    # Kills land while the file goes across: from the start of the transfer to a little past the
    # time a whole one took.
    full_transfer upload "first upload" || { kill_now "$HOST_PID"; return; }
    local length=$TRANSFER_MS
    full_transfer download "first download" || { kill_now "$HOST_PID"; return; }
    ((TRANSFER_MS > length)) && length=$TRANSFER_MS
    echo "  transfers: a whole transfer of $(stat -c %s "$SOURCE") bytes takes ${length} ms"
    length=$((length * 11 / 10 + 5))
    while ((${SCENE_KILLS[transfer]:-0} < target && round < target * 3)); do
        round=$((round + 1))
        local direction=upload victim=host
        ((RANDOM % 2)) && direction=download
        ((RANDOM % 2)) && victim=controller
        if ! host_running; then
            start_host || { fail transfer "round $round: the host did not start"; continue; }
        fi
        start_transfer "$direction"
        # The session itself is made first; a kill before the file moves is not the point here.
        wait_line "$TRANSFER/transfer.log" sending 30 >/dev/null
        pause_up_to "$length"
        local victim_pid=$HOST_PID survivor_pid=$TRANSFER_PID
        [[ $victim == controller ]] && { victim_pid=$TRANSFER_PID; survivor_pid=$HOST_PID; }
        if kill_now "$victim_pid"; then
            killed transfer
            grep -q '^done' "$TRANSFER/transfer.log" || during=$((during + 1))
        fi
        # Only the killed end starts again. A host that lost its technician keeps running, as it
        # would for a person, and the next technician's session comes to it; a technician's
        # application whose host went away is closed (its host comes back on another port).
        if [[ $victim == host ]]; then
            sleep 0.3
            kill_now "$survivor_pid"
        fi
        check_received "round $round ($direction, $victim killed)"
        full_transfer "$direction" "round $round ($direction, $victim killed)"
    done
    kill_now "$HOST_PID"
    # What killed receivers left is removed by the next file into the same folder once it is old
    # enough to be surely abandoned: made old here, then one more file each way.
    local parts
    parts=$(find "$HOST_HOME/Downloads" "$TECH_HOME/Downloads" -name '*.part' | wc -l)
    find "$HOST_HOME/Downloads" "$TECH_HOME/Downloads" -name '*.part' -exec touch -d '-2 minutes' {} +
    full_transfer upload "upload after the kills"
    full_transfer download "download after the kills"
    kill_now "$HOST_PID"
    local left
    left=$(find "$HOST_HOME/Downloads" "$TECH_HOME/Downloads" -name '*.part' | wc -l)
    if ((left == 0)); then
        passed transfer
    else
        fail transfer "$left of the $parts temporaries left by killed receivers stayed"
    fi
    echo "  transfers: $during kills before the file was confirmed whole"
    echo "  transfers: temporaries left by killed receivers: $parts, removed by the next file"
}

# ---- 2. state files ----
STATE="$WORK/state"
declare -A STATE_VERSION

scene_state() {  # kills
    local target=$1 round=0
    local kinds=(identity known_peers settings recent relay_config)
    while ((${SCENE_KILLS[state]:-0} < target && round < target * 3)); do
        local kind=${kinds[$((round % ${#kinds[@]}))]}
        round=$((round + 1))
        local dir="$STATE/$kind" log="$STATE/$kind.log"
        mkdir -p "$STATE"
        "$DRIVER" state "$kind" "$dir" >"$log" 2>>"$STATE/errors.log" &
        local pid=$!
        pause_up_to 400
        if kill_now "$pid"; then
            killed state
        fi
        # The last acknowledged version: the last "saved", else what the run started from,
        # else what the previous check found.
        acknowledged_steps state "$log" saved
        local acknowledged
        acknowledged=$(awk '$1 == "saved" || $1 == "start" { v = $2 } END { print v }' "$log")
        [[ -z $acknowledged ]] && acknowledged=${STATE_VERSION[$kind]:-0}
        local out
        if out=$("$DRIVER" check-state "$kind" "$dir" "$acknowledged" 2>&1); then
            passed state
            STATE_VERSION[$kind]=$acknowledged
        else
            fail state "round $round ($kind, acknowledged $acknowledged): $out"
        fi
    done
}

# ---- 4. the relay's database ----
RELAY_PID=""
RELAY_PORT=""

make_relay_config() {  # folder
    local d=$1
    mkdir -p "$d"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/server.ext"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" \
        -out "$d/ca.pem" -days 2 -subj "/CN=Ondalume Test CA" 2>/dev/null &&
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/server.key" \
            -out "$d/server.csr" -subj "/CN=localhost" 2>/dev/null &&
        openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
            -CAcreateserial -out "$d/server.pem" -days 2 -extfile "$d/server.ext" 2>/dev/null ||
        return 1
    # The load is far above what one computer sends; the limits must not turn it away.
    cat >"$d/relay.json" <<EOF
{"listen_address": "127.0.0.1", "port": 0, "cert_file": "$d/server.pem",
 "key_file": "$d/server.key", "db_path": "$d/relay.db",
 "limits": {"audits_per_device": 100000, "registrations_per_address": 100000}}
EOF
}

start_relay() {  # folder
    local log="$1/serve.log"
    : >"$log"
    "$RELAY" serve --config "$1/relay.json" >"$log" 2>>"$1/serve.err" &
    RELAY_PID=$!
    local line
    line=$(wait_line "$log" "ondalume-relay escutando" 30) || return 1
    RELAY_PORT=${line##*:}
}

RELAY_WORK="$WORK/relay"

scene_relay() {  # kills
    local target=$1 round=0
    make_relay_config "$RELAY_WORK" || { fail relay "could not make the test CA"; return; }
    : >"$RELAY_WORK/acknowledged.log"
    # A technician whose sign-ins are part of the load.
    local added provisional password=senha-da-carga-de-teste
    added=$("$RELAY" add-technician --db "$RELAY_WORK/relay.db" --username carga \
        --display-name Carga 2>&1) || { fail relay "add-technician failed: $added"; return; }
    provisional=$(sed -n 's/^Senha provisória: //p' <<<"$added")
    start_relay "$RELAY_WORK" || { fail relay "ondalume-relay did not start"; return; }
    "$DRIVER" relay-password "$RELAY_PORT" "$RELAY_WORK/ca.pem" carga "$provisional" "$password" ||
        { fail relay "the technician's password could not be set"; return; }
    while ((${SCENE_KILLS[relay]:-0} < target && round < target * 3)); do
        round=$((round + 1))
        "$DRIVER" relay-load "$RELAY_PORT" "$RELAY_WORK/ca.pem" "$round" carga "$password" \
            >"$RELAY_WORK/round.log" 2>>"$RELAY_WORK/load.err" &
        local load=$!
        wait_line "$RELAY_WORK/round.log" registered 20 >/dev/null
        pause_up_to 800
        if kill_now "$RELAY_PID"; then
            killed relay
        fi
        # The load client fails on its next event; it is stopped either way.
        sleep 0.2
        kill_now "$load"
        acknowledged_steps relay "$RELAY_WORK/round.log" "\(ack\|login\)"
        cat "$RELAY_WORK/round.log" >>"$RELAY_WORK/acknowledged.log"
        if start_relay "$RELAY_WORK"; then
            passed relay
        else
            fail relay "round $round: ondalume-relay did not start again: $(tail -2 "$RELAY_WORK/serve.err")"
            return
        fi
        local out
        if out=$("$DRIVER" check-relay "$RELAY_WORK/relay.db" "$RELAY_WORK/acknowledged.log" 2>&1); then
            passed relay
        else
            fail relay "round $round: $out"
        fi
        if out=$("$DRIVER" check-devices "$RELAY_PORT" "$RELAY_WORK/ca.pem" "$RELAY_WORK/round.log" 2>&1); then
            passed relay
        else
            fail relay "round $round: $out"
        fi
    done
    kill_now "$RELAY_PID"
}

# ---- 3. access-log queue ----
# Odd rounds: the queue alone, appended to as fast as it goes and loaded again after the kill.
# Even rounds: the application's relay client records while it delivers to a real relay; after
# the kill a new run delivers what was left, and the relay must then hold every acknowledged event.
QUEUE="$WORK/queue"

scene_queue() {  # kills
    local target=$1 round=0
    mkdir -p "$QUEUE"
    : >"$QUEUE/acknowledged.log"
    : >"$QUEUE/delivered.log"
    make_relay_config "$QUEUE/relay" || { fail queue "could not make the test CA"; return; }
    start_relay "$QUEUE/relay" || { fail queue "ondalume-relay did not start"; return; }
    local shipped="$QUEUE/relay_config.json"
    printf '{"enabled": true, "host": "127.0.0.1", "port": %d, "server_name": "localhost", "ca_file": "%s"}\n' \
        "$RELAY_PORT" "$QUEUE/relay/ca.pem" >"$shipped"
    while ((${SCENE_KILLS[queue]:-0} < target && round < target * 3)); do
        round=$((round + 1))
        local pid out
        if ((round % 2)); then
            "$DRIVER" queue "$QUEUE/data" >"$QUEUE/round.log" 2>>"$QUEUE/errors.log" &
        else
            "$DRIVER" relay-queue "$QUEUE/client" "$shipped" "$round" \
                >"$QUEUE/round.log" 2>>"$QUEUE/errors.log" &
        fi
        pid=$!
        pause_up_to 500
        if kill_now "$pid"; then
            killed queue
        fi
        acknowledged_steps queue "$QUEUE/round.log" ack
        if ((round % 2)); then
            cat "$QUEUE/round.log" >>"$QUEUE/acknowledged.log"
            if out=$("$DRIVER" check-queue "$QUEUE/data" "$QUEUE/acknowledged.log" 2>&1); then
                passed queue
            else
                fail queue "round $round: $out"
            fi
            continue
        fi
        cat "$QUEUE/round.log" >>"$QUEUE/delivered.log"
        if out=$("$DRIVER" relay-drain "$QUEUE/client" "$shipped" 2>&1); then
            passed queue
        else
            fail queue "round $round: the relay client did not deliver its queue: $out"
        fi
        if out=$("$DRIVER" check-relay "$QUEUE/relay/relay.db" "$QUEUE/delivered.log" 2>&1); then
            passed queue
        else
            fail queue "round $round: $out"
        fi
    done
    kill_now "$RELAY_PID"
}

# ---- the run ----
QUARTER=$(((KILLS + 3) / 4))
scene_transfers "$QUARTER"
scene_state "$QUARTER"
scene_queue "$QUARTER"
scene_relay $((KILLS - 3 * QUARTER > 0 ? KILLS - 3 * QUARTER : 1))

echo "crash safety results (KILL_SEED=$SEED):"
for scene in transfer state queue relay; do
    printf '  %-9s kills %4d  checks passed %4d  failures %d  acknowledged steps %d\n' \
        "$scene" "${SCENE_KILLS[$scene]:-0}" "${SCENE_CHECKS[$scene]:-0}" \
        "${SCENE_FAILS[$scene]:-0}" "${SCENE_STEPS[$scene]:-0}"
done
if ((FAILURES > 0)); then
    echo "$FAILURES failed checks; replay with KILL_SEED=$SEED $0 $KILLS"
    exit 1
fi
echo "all checks passed"
