#!/usr/bin/env bash
# Sets up, builds and starts the agent with ./var as its working directory (its "data.dat" lives there).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build
if [ ! -x build/hearth-agent ]; then
  echo "run: the build has no hearth-agent yet; nothing to start" >&2
  exit 0
fi
mkdir -p var
cd var
exec ../build/hearth-agent
