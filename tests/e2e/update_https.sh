#!/usr/bin/env bash
# The hot-update tests of test_src once more over HTTPS: the package server has a
# certificate from a CA of this run, which a mount namespace of this run alone trusts (the
# CA bound over the system bundle libcurl reads); nothing of the system changes.
set -euo pipefail
BUILD=${1:?build folder}
source "$(dirname "$0")/lib/test_ca.sh"
if ! can_bind_ca; then
  echo "skip: no mount namespace for a private CA bundle here"
  exit 0
fi
WORK=$(mktemp -d /tmp/dravik-https.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
make_test_ca "$WORK"
unshare -m bash -c 'mount --bind "$1/ca.pem" /etc/ssl/certs/ca-certificates.crt &&
  DRAVIK_TEST_TLS_DIR="$1" exec "$2/tests/test_src" --gtest_filter="HotUpdate.*"' _ "$WORK" "$BUILD"
