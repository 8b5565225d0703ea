#!/usr/bin/env bash
# Sets up, builds and runs the main job: the tool's capability table.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
build/release/tools/tessera info
