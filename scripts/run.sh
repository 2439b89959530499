#!/usr/bin/env bash
# Sets up a fresh machine, builds the application and the relay server, and starts a trial that
# works on this one computer, without an internet relay or an account of one's own:
#
#   ./scripts/run.sh            a local relay, a demo technician, and the technician build
#   ./scripts/run.sh --client   a client build on the same local relay, with ports and folders
#                               of its own, to be reached from the technician build
#
# The local ondalume-relay listens on a free port of 127.0.0.1 with a throw-away certificate
# authority and a SQLite file, all under build/<preset>/trial/. Each run prints the demo
# technician's user name and a one-time password (the first sign-in asks for a new one).
# Stopping the application stops the relay it started. Other arguments go to the application.
# Environment: RUN_PRESET (CMake preset, default dev).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

role=technician
if [[ "${1:-}" == "--client" ]]; then
    role=client
    shift
fi
preset=${RUN_PRESET:-dev}

bash scripts/setup.sh

# Compiler cache hits across checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target ondalume ondalume-relay

build="$PWD/build/$preset"
app="$build/app/ui/ondalume"
relay_program="$build/server/ondalume-relay"
trial="$build/trial"
mkdir -p "$trial"
chmod 0700 "$trial"

# ---- a throw-away certificate authority and the relay's certificate for 127.0.0.1 ----
pki="$trial/pki"
if [[ ! -s "$pki/ca.pem" || ! -s "$pki/server.pem" ]]; then
    rm -rf "$pki"
    mkdir -m 0700 "$pki"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
        -subj "/CN=Ondalume trial CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=localhost" -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' \
        >"$pki/server.ext"
    openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
        -CAcreateserial -days 3650 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
    chmod 0600 "$pki"/*.key
fi

# ---- the local relay: reused while an earlier run's relay is still up ----
relay_dir="$trial/relay"
mkdir -p -m 0700 "$relay_dir"
started_relay=no
relay_pid=$(cat "$relay_dir/pid" 2>/dev/null || true)
relay_port=$(cat "$relay_dir/port" 2>/dev/null || true)
if [[ -z "$relay_pid" || -z "$relay_port" ]] || ! kill -0 "$relay_pid" 2>/dev/null; then
    cat >"$relay_dir/relay.json" <<EOF
{
  "listen_address": "127.0.0.1",
  "port": 0,
  "cert_file": "$pki/server.pem",
  "key_file": "$pki/server.key",
  "db_path": "$relay_dir/relay.db",
  "require_enrollment": false
}
EOF
    rm -f "$relay_dir/pid" "$relay_dir/port"
    "$relay_program" serve --config "$relay_dir/relay.json" >"$relay_dir/relay.log" 2>&1 &
    relay_pid=$!
    started_relay=yes
    # The relay's first line names the port it took.
    relay_port=""
    for _ in $(seq 300); do
        line=$(head -n 1 "$relay_dir/relay.log" 2>/dev/null || true)
        if [[ "$line" =~ :([0-9]+)[[:space:]]*$ ]]; then
            relay_port=${BASH_REMATCH[1]}
            break
        fi
        kill -0 "$relay_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [[ -z "$relay_port" ]]; then
        echo "run: the local relay did not start; see $relay_dir/relay.log" >&2
        kill "$relay_pid" 2>/dev/null || true
        exit 1
    fi
    echo "$relay_pid" >"$relay_dir/pid"
    echo "$relay_port" >"$relay_dir/port"
fi
stop_relay() {
    if [[ "$started_relay" == yes ]]; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
        rm -f "$relay_dir/pid" "$relay_dir/port"
    fi
}
trap stop_relay EXIT

# ---- the demo technician: a fresh one-time password on every technician run ----
demo_user=demo@ondalume.local
if [[ "$role" == technician ]]; then
    if "$relay_program" list-technicians --db "$relay_dir/relay.db" 2>/dev/null |
        grep -q "$demo_user"; then
        credentials=$("$relay_program" reset-password --db "$relay_dir/relay.db" \
            --username "$demo_user")
    else
        credentials=$("$relay_program" add-technician --db "$relay_dir/relay.db" \
            --username "$demo_user" --display-name "Técnico de demonstração")
    fi
    password=$(sed -n 's/^Senha provisória: //p' <<<"$credentials")
    cat <<EOF

  Relay local:   127.0.0.1:$relay_port (certificados em $pki)
  Técnico demo:  $demo_user
  Senha única:   $password   (no primeiro acesso escolha uma senha nova)
  Cliente:       em outro terminal, ./scripts/run.sh --client

EOF
fi

# ---- the application, with folders and ports of its own for this role ----
instance="$trial/$role"
mkdir -p -m 0700 "$instance/local/Ondalume" "$instance/config"
cat >"$instance/local/Ondalume/relay_config.json" <<EOF
{
  "enabled": true,
  "host": "127.0.0.1",
  "port": $relay_port,
  "tls": true,
  "server_name": "localhost",
  "ca_file": "$pki/ca.pem"
}
EOF
chmod 0600 "$instance/local/Ondalume/relay_config.json"
free_port() { # tcp|udp
    python3 -c 'import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1])' "$1"
}
status=0
ONDALUME_ROLE="$role" LOCALAPPDATA="$instance/local" XDG_CONFIG_HOME="$instance/config" \
    ONDALUME_TCP_PORT="$(free_port tcp)" ONDALUME_DISCOVERY_PORT="$(free_port udp)" \
    "$app" "$@" || status=$?
exit "$status"
