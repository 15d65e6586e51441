#!/usr/bin/env bash
# Runs a command while every processor is busy: one busy loop per processor, started before the
# command and stopped after it (also on Ctrl-C), so that races show up as they do on a slow machine.
#
#     scripts/under_load.sh [-n LOOPS] COMMAND [ARGS...]
#
# The command's exit status is the script's.
set -uo pipefail
loops=$(nproc)
if [ "${1:-}" = "-n" ]; then
    loops=$2
    shift 2
fi
if [ $# -eq 0 ]; then
    echo "usage: $0 [-n LOOPS] COMMAND [ARGS...]" >&2
    exit 2
fi
pids=()
stop_loops() {
    [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
    wait "${pids[@]}" 2>/dev/null
    pids=()
}
trap stop_loops EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$loops"); do
    (while :; do :; done) &
    pids+=($!)
done
echo "under load: $loops busy loops" >&2
"$@"
