#!/bin/sh
# Publishes a status page for the freshly installed version.
. "$(dirname "$0")/common.sh"
version=$(cat "$TARGET/site/VERSION" 2>/dev/null || echo unknown)
cat >"$TARGET/status.html" <<PAGE
<!doctype html>
<html><head><title>${APPLICATION_NAME:-sample-app} status</title></head>
<body>
<h1>${APPLICATION_NAME:-sample-app}</h1>
<p id="state">running</p>
<p>Version ${version}, deployment ${DEPLOYMENT_ID:-?} in group ${DEPLOYMENT_GROUP_NAME:-?}.</p>
</body></html>
PAGE
record "status page written"
