#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from its committed seed corpus (copied to a scratch
# corpus so that the tree stays clean). Any crash, leak or sanitizer report fails the run.
set -euo pipefail
target=$1 seeds=$2 corpus=$3 seconds=$4
rm -rf "$corpus" && mkdir -p "$corpus"
if [ -d "$seeds" ]; then cp -r "$seeds"/. "$corpus"/; fi
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
