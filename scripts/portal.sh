# Starting and stopping the project's test portal, shared by scripts/demo and bench/run. Source it.

portal_pid=""

# start_portal BINARY READY_FILE LOG SECONDS [ARGS...]: starts the portal in the background with
# ARGS and --ready-file READY_FILE, its output in LOG, and sets portal_pid. Returns once the portal
# has written READY_FILE; fails (showing LOG) if it dies first or is not ready within SECONDS.
start_portal() {
    local binary=$1 ready=$2 log=$3 seconds=$4
    shift 4
    "$binary" --ready-file "$ready" "$@" > "$log" 2>&1 < /dev/null &
    portal_pid=$!
    local _
    for _ in $(seq $((seconds * 10))); do
        [ -s "$ready" ] && return 0
        if ! kill -0 "$portal_pid" 2> /dev/null; then
            cat "$log" >&2
            echo "the test portal did not start" >&2
            return 1
        fi
        sleep 0.1
    done
    echo "the test portal was not ready within $seconds seconds" >&2
    return 1
}

# stop_portal: stops the portal that start_portal started, if it still runs, and waits for it.
stop_portal() {
    [ -n "$portal_pid" ] || return 0
    kill -TERM "$portal_pid" 2> /dev/null || true
    wait "$portal_pid" 2> /dev/null || true
    portal_pid=""
}
