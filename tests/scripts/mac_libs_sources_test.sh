#!/usr/bin/env bash
# scripts/mac-libs --sources against stand-ins for apt, dpkg and sudo that
# record every call: whatever the archive offers, the machine's packages are
# never touched, the Mac build takes the newest sources of the installed
# package's upstream release that download, and the private apt
# configuration keeps its own validity rule over the machine's.
#
#   tests/scripts/mac_libs_sources_test.sh REPO
set -euo pipefail
repo=$(cd "${1:?usage: mac_libs_sources_test.sh REPO}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}

stubs=$work/bin
mkdir -p "$stubs"
real_dpkg=$(command -v dpkg)

# Installed -dev packages: "package source version".
cat >"$work/installed" <<'LIST'
libssl-dev openssl 3.0.19-1~deb12u2
libcurl4-openssl-dev curl 7.88.1-10+deb12u15
libzip-dev libzip 1.7.3-1
zlib1g-dev zlib 1:1.2.13.dfsg-1
nlohmann-json3-dev nlohmann-json3 3.11.2-2
LIST

cat >"$stubs/dpkg-query" <<'STUB'
#!/usr/bin/env bash
pkg=${!#}
line=$(grep "^$pkg " "$WORK/installed") || exit 1
read -r _ src ver <<<"$line"
echo "installed $src $ver"
STUB

# Comparing versions is harmless, and "-s" is how scripts/install-deps asks
# whether a package is there; anything else would change the machine.
cat >"$stubs/dpkg" <<STUB
#!/usr/bin/env bash
case \$1 in
  --compare-versions) exec "$real_dpkg" "\$@" ;;
  -s) echo "Status: install ok installed"; exit 0 ;;
esac
echo "dpkg \$*" >>"\$WORK/calls"
exit 1
STUB

cat >"$stubs/sudo" <<'STUB'
#!/usr/bin/env bash
echo "sudo $*" >>"$WORK/calls"
exit 1
STUB

cat >"$stubs/npm" <<'STUB'
#!/bin/sh
exit 0
STUB

# The machine's apt configuration: a proxy the archive needs, and a rule
# that would let an expired index through.
cat >"$stubs/apt-config" <<'STUB'
#!/usr/bin/env bash
printf '%s\n' 'Acquire::http::Proxy "http://proxy.invalid:3128";' \
  'Acquire::Check-Valid-Until "false";' 'APT::Sandbox::User "_apt";'
STUB

# apt-get and apt-cache log their arguments with the configuration file
# they were given. Versions in $WORK/index are offered; those also in
# $WORK/downloadable download.
cat >"$stubs/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get APT_CONFIG=${APT_CONFIG:-} $*" >>"$WORK/calls"
for a in "$@"; do
  case $a in
    update) echo "Hit:1 http://deb.debian.org/debian bookworm InRelease"; exit 0 ;;
    source) ;;
    *=*) want=$a ;;
  esac
done
if [[ " $* " == *" source "* ]]; then
  if grep -qx "$want" "$WORK/downloadable"; then
    src=${want%%=*} ver=${want#*=}
    touch "${src}_${ver#*:}.dsc"
    exit 0
  fi
  echo "E: Failed to fetch http://deb.debian.org/$want  404  Not Found"
  exit 100
fi
exit 0
STUB

cat >"$stubs/apt-cache" <<'STUB'
#!/usr/bin/env bash
echo "apt-cache APT_CONFIG=${APT_CONFIG:-} $*" >>"$WORK/calls"
[[ " $* " == *" showsrc "* ]] || exit 0
src=${!#}
awk -v s="$src" '$1 == s { print "Package: " s; print "Version: " $2; print "" }' "$WORK/index"
STUB

cat >"$stubs/dpkg-source" <<'STUB'
#!/usr/bin/env bash
mkdir -p "${!#}"
STUB
chmod +x "$stubs"/*

# Each case: the versions the index offers and which of them download
# ("source version" lines), the openssl version the Mac build should get
# (empty: the run must refuse), and the line it should print.
others='curl 7.88.1-10+deb12u15
libzip 1.7.3-1
zlib 1:1.2.13.dfsg-1
nlohmann-json3 3.11.2-2
libmicrohttpd 1.0.1-4'
run_case() {
  case_name=$1
  local index=$2 downloadable=$3 want=$4 said=$5 out status
  rm -rf "$work/cache" "$work/calls"
  touch "$work/calls"
  printf '%s\n%s\n' "$index" "$others" >"$work/index"
  printf '%s\n%s\n' "$downloadable" "$others" | tr ' ' '=' >"$work/downloadable"
  status=0
  out=$(env WORK="$work" PATH="$stubs:$PATH" XDG_CACHE_HOME="$work/cache" \
    "$repo/scripts/mac-libs" --sources 2>&1) || status=$?

  # Only the private index's update and downloads, never a package change.
  if grep -vE '^apt-(get|cache) ' "$work/calls" | grep -q .; then
    fail "changed or tried to change packages: $(grep -vE '^apt-(get|cache) ' "$work/calls" | head -3)"
  fi
  if grep -E '^apt-get ' "$work/calls" | grep -vqE ' -q (update|source --download-only --only-source [^ ]+)$'; then
    fail "an apt-get call other than the private update and source: $(grep -E '^apt-get ' "$work/calls" | grep -vE ' -q (update|source)' | head -3)"
  fi
  if grep -E '^apt-(get|cache) ' "$work/calls" | grep -v -- "Dir::State::Lists=$work/cache/quorrel-mac/apt" | grep -q .; then
    fail "an apt call outside the private index"
  fi
  if grep -E '^apt-(get|cache) ' "$work/calls" | grep -v -- '-o Acquire::Check-Valid-Until=true ' | grep -q .; then
    fail "an apt call without its own validity rule"
  fi
  if grep -E '^apt-(get|cache) ' "$work/calls" | grep -v "APT_CONFIG=$work/cache/quorrel-mac/apt.conf " | grep -q .; then
    fail "an apt call on the machine's configuration"
  fi
  local conf=$work/cache/quorrel-mac/apt.conf
  if [[ -f $conf ]]; then
    grep -qx 'Dir::Etc::Parts "/dev/null";' "$conf" || fail "the private configuration reads the machine's apt.conf.d"
    grep -qx 'Acquire::http::Proxy "http://proxy.invalid:3128";' "$conf" || fail "the machine's proxy was not carried over"
    ! grep -qi 'Valid-Until\|Sandbox' "$conf" || fail "the machine's validity or sandbox rule was carried over"
  else
    fail "no private apt configuration was written"
  fi
  if grep -q -- 'openssl=3\.1' "$work/calls"; then
    fail "fetched a later upstream release"
  fi

  if [[ -z $want ]]; then
    ((status != 0)) || fail "succeeded with no downloadable sources of the release"
    grep -q "no version of openssl 3.0 in the index downloads completely" <<<"$out" ||
      fail "no clear refusal: $out"
    return
  fi
  ((status == 0)) || fail "exit $status: $out"
  local got
  got=$(awk '$1 == "openssl" { print $2 " " $3 }' "$work/cache/quorrel-mac/sources/selected" 2>/dev/null || true)
  [[ $got == "3.0.19-1~deb12u2 $want" ]] || fail "recorded '$got', expected Linux 3.0.19-1~deb12u2 and Mac $want"
  local lines
  lines=$(grep -c 'the Mac build takes' <<<"$out" || true)
  if [[ -n $said ]]; then
    if [[ $lines != 1 ]] || ! grep -qF "$said" <<<"$out"; then
      fail "expected the one line '$said', got: $out"
    fi
  else
    [[ $lines == 0 ]] || fail "said a difference where there is none: $out"
  fi
}

# The installed version's sources are gone: the newest of the same release
# that downloads, never a later release, and no package moves.
run_case "installed sources gone" \
  "$(printf '%s\n' 'openssl 3.1.4-1' 'openssl 3.0.22-1~deb12u2' 'openssl 3.0.20-1~deb12u2' 'openssl 3.0.19-1~deb12u2' 'openssl 3.0.17-1~deb12u2')" \
  "$(printf '%s\n' 'openssl 3.1.4-1' 'openssl 3.0.20-1~deb12u2' 'openssl 3.0.17-1~deb12u2')" \
  3.0.20-1~deb12u2 "openssl: the Mac build takes 3.0.20-1~deb12u2, the Linux build has 3.0.19-1~deb12u2"
# A security release newer than the installed one downloads: the Mac build
# takes it, the machine keeps its version.
run_case "newer release downloads" \
  "$(printf '%s\n' 'openssl 3.0.22-1~deb12u2' 'openssl 3.0.19-1~deb12u2')" \
  "$(printf '%s\n' 'openssl 3.0.22-1~deb12u2' 'openssl 3.0.19-1~deb12u2')" \
  3.0.22-1~deb12u2 "openssl: the Mac build takes 3.0.22-1~deb12u2, the Linux build has 3.0.19-1~deb12u2"
# The installed version is the newest: nothing to say.
run_case "installed is newest" \
  "$(printf '%s\n' 'openssl 3.0.19-1~deb12u2' 'openssl 3.0.17-1~deb12u2')" \
  "$(printf '%s\n' 'openssl 3.0.19-1~deb12u2' 'openssl 3.0.17-1~deb12u2')" \
  3.0.19-1~deb12u2 ""
# Nothing of the release downloads: a clear refusal, still no package moves.
run_case "no sources of the release" \
  "$(printf '%s\n' 'openssl 3.1.4-1' 'openssl 3.0.19-1~deb12u2')" \
  "openssl 3.1.4-1" "" ""

# A cache another user can write to is refused before anything in it is
# used, by both scripts that read it.
for script in mac-libs http-server-lib; do
  case_name="$script, cache writable by others"
  rm -rf "$work/cache" "$work/calls"
  touch "$work/calls"
  mkdir -p "$work/cache/quorrel-mac"
  chmod 0757 "$work/cache/quorrel-mac"
  args=()
  [[ $script == mac-libs ]] && args=(--sources)
  status=0
  out=$(env WORK="$work" PATH="$stubs:$PATH" XDG_CACHE_HOME="$work/cache" \
    "$repo/scripts/$script" "${args[@]}" 2>&1) || status=$?
  ((status != 0)) || fail "accepted the cache"
  grep -q "refusing the cache $work/cache/quorrel-mac" <<<"$out" || fail "no clear refusal: $out"
  [[ ! -s $work/calls ]] || fail "went on to use apt: $(head -1 "$work/calls")"
  [[ -z $(ls -A "$work/cache/quorrel-mac") ]] || fail "wrote into the cache: $(ls -A "$work/cache/quorrel-mac")"
done

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "mac-libs --sources: all cases passed"
