#!/bin/sh
# Marks the running version as stopped before the new files arrive.
. "$(dirname "$0")/common.sh"
if [ -f "$TARGET/status.html" ]; then
  sed -i 's/<p id="state">running<\/p>/<p id="state">stopped<\/p>/' "$TARGET/status.html"
fi
record "stopped"
