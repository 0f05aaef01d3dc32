# Shared by the hook scripts: where the sample application lives on this host.
TARGET=/tmp/velmora-sample-app
mkdir -p "$TARGET"
record() {
  printf '%s %s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "${LIFECYCLE_EVENT:-unknown}" "$1" >>"$TARGET/hooks.log"
}
