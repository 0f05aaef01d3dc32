#!/bin/sh
# Fails the deployment unless the status page says the application is running and the installed
# site is complete.
. "$(dirname "$0")/common.sh"
grep -q '<p id="state">running</p>' "$TARGET/status.html" || { echo "status page not running" >&2; exit 1; }
[ -f "$TARGET/site/index.html" ] || { echo "site/index.html missing" >&2; exit 1; }
record "validated"
echo "sample application is running"
