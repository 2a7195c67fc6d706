#!/usr/bin/env bash
# scripts/private-cache refuses a cache folder another user could write to
# (or owns), and accepts and creates one that is the caller's alone.
#
#   tests/scripts/private_cache_test.sh REPO
set -euo pipefail
repo=$(cd "${1:?usage: private_cache_test.sh REPO}" && pwd)
check=$repo/scripts/private-cache
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
skipped=()

# Another user's id, for the cases only root can set up.
other=nobody
as_root=false
[[ $(id -u) == 0 ]] && as_root=true

# Each case prepares $base (a fresh folder of ours) and names the cache
# folder to check; "refuse" or "accept" is what must happen.
expect() {
  local name=$1 want=$2 dir=$3 out status=0
  out=$("$check" "$dir" 2>&1) || status=$?
  if [[ $want == accept ]]; then
    if ((status != 0)); then
      echo "FAIL [$name]: refused: $out" >&2
      failures=$((failures + 1))
    fi
  elif ((status == 0)); then
    echo "FAIL [$name]: accepted" >&2
    failures=$((failures + 1))
  elif ! grep -q "refusing the cache $dir" <<<"$out"; then
    echo "FAIL [$name]: no clear refusal: $out" >&2
    failures=$((failures + 1))
  fi
}

fresh() {
  base=$(mktemp -d "$work/case-XXXXXX")
  mkdir -p "$base/cache/sources/openssl/tree"
  echo 'int main(void) { return 0; }' >"$base/cache/sources/openssl/tree/main.c"
}

fresh
expect "own folder, 0755 inside" accept "$base/cache"

fresh
expect "missing folder is created" accept "$base/new/quorrel-mac"
mode=$(stat -c %a "$base/new/quorrel-mac" 2>/dev/null || echo missing)
if [[ $mode != 700 || $(stat -c %a "$base/new") != 700 ]]; then
  echo "FAIL [missing folder is created]: mode $mode, parent $(stat -c %a "$base/new"), expected 700" >&2
  failures=$((failures + 1))
fi

fresh
chmod 0757 "$base/cache"
expect "cache writable by others" refuse "$base/cache"

fresh
chmod 0775 "$base/cache/sources"
expect "a folder inside writable by the group" refuse "$base/cache"

fresh
chmod 0666 "$base/cache/sources/openssl/tree/main.c"
expect "a source file writable by others" refuse "$base/cache"

fresh
chmod 0777 "$base"
expect "a folder above writable by others" refuse "$base/cache"

fresh
chmod 1777 "$base"
expect "a sticky folder above (/tmp)" accept "$base/cache"

fresh
ln -s "$base/cache" "$base/link"
expect "reached through a link to our own folder" accept "$base/link"

if $as_root; then
  fresh
  chown "$other" "$base/cache"
  expect "cache owned by another user" refuse "$base/cache"

  fresh
  chown -R "$other" "$base/cache/sources/openssl"
  expect "a folder inside owned by another user" refuse "$base/cache"

  fresh
  chown "$other" "$base"
  chmod 0755 "$base"
  expect "a folder above owned by another user" refuse "$base/cache"
else
  skipped+=("the other-owner cases (they need root to give a folder away)")
fi

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
for s in "${skipped[@]}"; do echo "skipped: $s"; done
echo "private-cache: all cases passed"
