#!/usr/bin/env bash
# Fleets of 50 and 200 real workers against one rate-limited commands stand-in (bench/fleet/fleet.py
# says what is measured). AGENTS, IDLE and OUTAGE change the sizes and phase lengths.
set -euo pipefail
cd "$(dirname "$0")/../.."
for n in ${AGENTS:-50 200}; do
  python3 bench/fleet/fleet.py --agents "$n" --idle "${IDLE:-120}" --outage "${OUTAGE:-60}"
done
