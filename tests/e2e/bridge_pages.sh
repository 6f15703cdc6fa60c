#!/usr/bin/env bash
# The bridge through real pages under Xvfb: invokes reach the sample engine and come
# back, an engine event reaches only its target window, an <img> loads through
# "ra-rezed" from the engine, and the scheme answers 502 once the engine is gone.
set -euo pipefail
build=${1:?usage: bridge_pages.sh <build folder>}
BRIDGE_GTK_E2E=1 bash "$(dirname "$0")/lib/gtest_under_x.sh" "$build/tests/test_src" 'BridgeGtkPages.*'
