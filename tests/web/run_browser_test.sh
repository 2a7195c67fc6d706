#!/usr/bin/env bash
# Runs one browser test file under node's test runner. Exits 77 (which CTest
# reports as skipped) when the browser or the npm packages are not installed,
# so a machine without them says so instead of failing.
#   run_browser_test.sh FILE.test.mjs
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z ${QUORREL_NODE:-} || ! -x ${QUORREL_NODE:-} ]]; then
  echo "SKIP: node not found (scripts/install-deps installs nodejs)"
  exit 77
fi
if [[ -z ${QUORREL_CHROMIUM:-} || ! -x ${QUORREL_CHROMIUM:-} ]]; then
  echo "SKIP: chromium not found (scripts/install-deps installs Debian's chromium)"
  exit 77
fi
if [[ ! -d $here/node_modules/playwright-core || ! -d $here/node_modules/@axe-core/playwright ]]; then
  echo "SKIP: $here/node_modules is missing (run: npm ci --prefix tests/web)"
  exit 77
fi
mkdir -p "$QUORREL_WEB_ARTIFACTS"
exec "$QUORREL_NODE" --test --test-concurrency=1 "$here/$1"
