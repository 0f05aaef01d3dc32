#!/bin/sh
# Notes each lifecycle event in hooks.log, so the order of a deployment can be read afterwards.
. "$(dirname "$0")/common.sh"
record "deployment ${DEPLOYMENT_ID:-?} of ${APPLICATION_NAME:-?}"
