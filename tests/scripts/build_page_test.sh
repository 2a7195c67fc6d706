#!/usr/bin/env bash
# scripts/build-page joins the main page's frame and parts byte for byte,
# and refuses a frame and folder that disagree instead of writing a page
# with a part missing.
#
#   tests/scripts/build_page_test.sh REPO
set -euo pipefail
repo=$(cd "${1:?usage: build_page_test.sh REPO}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The script finds its parts beside itself (../web/main), so each case gets
# a tree of its own with a copy of it.
fresh() {
  tree=$(mktemp -d "$work/case-XXXXXX")
  mkdir -p "$tree/scripts" "$tree/web/main"
  cp "$repo/scripts/build-page" "$tree/scripts/"
  printf '<style>\n@part a.css\n</style>\n<script>\n@part b.js\n@part c-d.js\n</script>\n' >"$tree/web/main/page.html"
  printf 'p { color: red }\n' >"$tree/web/main/a.css"
  # A part without a final line break, and bytes a shell could mangle.
  printf 'const x = "\\\\n $HOME `id` %%s";\n  \tlet y;' >"$tree/web/main/b.js"
  printf '\n// last\n' >"$tree/web/main/c-d.js"
}

refuses() {
  local name=$1 why=$2 out status=0
  out=$("$tree/scripts/build-page" "$tree/out.html" 2>&1) || status=$?
  if ((status == 0)); then
    echo "FAIL [$name]: accepted" >&2
    failures=$((failures + 1))
  elif ! grep -q -- "$why" <<<"$out"; then
    echo "FAIL [$name]: no clear refusal: $out" >&2
    failures=$((failures + 1))
  fi
  if [[ -e $tree/out.html ]] || compgen -G "$tree/out.html.*" >/dev/null; then
    echo "FAIL [$name]: left a page or a partial file behind" >&2
    failures=$((failures + 1))
  fi
}

fresh
"$tree/scripts/build-page" "$tree/out.html"
expected=$(mktemp "$work/expected-XXXXXX")
{
  printf '<style>\n'
  cat "$tree/web/main/a.css"
  printf '</style>\n<script>\n'
  cat "$tree/web/main/b.js" "$tree/web/main/c-d.js"
  printf '</script>\n'
} >"$expected"
if ! cmp -s "$expected" "$tree/out.html"; then
  echo "FAIL [joined]: the page is not the frame with its parts in place" >&2
  diff <(od -c "$expected") <(od -c "$tree/out.html") >&2 || true
  failures=$((failures + 1))
fi

fresh
printf '@part a.css\n@part b.js\n@part c-d.js\n@part b.js\n' >"$tree/web/main/page.html"
refuses "a part named twice" "b.js is named twice"

fresh
printf '@part a.css\n@part b.js\n@part c-d.js\n@part gone.js\n' >"$tree/web/main/page.html"
refuses "a part that is missing" "names gone.js, which is not in web/main"

fresh
printf 'new()\n' >"$tree/web/main/new.js"
refuses "a part the frame leaves out" "web/main/new.js is not named in page.html"

fresh
printf '@part a.css\n@part b.js\n@part c-d.js\n@include x.js\n' >"$tree/web/main/page.html"
refuses "a line the join does not know" "does not understand: @include x.js"

fresh
printf '@part a.css\n@part b.js\n@part c-d.js\n@part ../../etc.js\n' >"$tree/web/main/page.html"
refuses "a name outside the folder" "does not understand: @part ../../etc.js"

# The real page joins, whole: every part named once.
"$repo/scripts/build-page" "$work/main.html"
if ! grep -q '</html>' "$work/main.html" || grep -q '^@part ' "$work/main.html"; then
  echo "FAIL [the real page]: not one whole document" >&2
  failures=$((failures + 1))
fi

if ((failures)); then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all cases passed"
