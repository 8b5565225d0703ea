#!/usr/bin/env bash
# Sets up, builds and runs the main job: the capability table, then the typical request end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
build/release/tools/tessera info
build/release/tools/tessera demo
