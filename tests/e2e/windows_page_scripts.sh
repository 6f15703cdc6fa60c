#!/usr/bin/env bash
# The console mirror and the context-menu guard, as the shell embeds them, run in node's
# vm with a virtual clock (no display needed).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
node "$ROOT/tests/e2e/lib/page_scripts_vm.js" "$ROOT"
