#!/usr/bin/env bash
# The splash and notification pages in headless Chromium (playwright-core), with the
# shell's init scripts and a recording stand-in for the page-side command call.
# Usage: splash_pages.sh <build dir>. Screenshots land in <build dir>/artifacts.
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
peers=$here/tests/peers-ui

if [ ! -x /usr/bin/chromium ]; then
  echo "splash_pages: /usr/bin/chromium is missing (scripts/setup installs it)" >&2
  exit 1
fi
if [ ! -d "$peers/node_modules/playwright-core" ]; then
  (cd "$peers" && npm ci --silent --no-audit --no-fund)
fi

export DRAVIK_ARTIFACT_DIR=$build/artifacts
mkdir -p "$DRAVIK_ARTIFACT_DIR"
cd "$peers"
exec node --test --test-reporter=spec splash_pages.test.mjs
