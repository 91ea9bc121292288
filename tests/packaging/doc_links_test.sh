#!/usr/bin/env bash
# The installed docs are whole: every document that one of them names, and
# every document the service unit points to, is installed too. From a staging
# install of an existing build (no compilation here).
#
# doc_links_test.sh <cmake> <build dir>
#
# A document is named by a Markdown link to a local file ("](nginx-fleet.conf)",
# taken from the naming file's folder), or by a path ending in ".md", or one
# below "docs/", in the text ("docs/SECURITY.md", "bench/README.md"), taken
# from the top of the docs (the source tree's top) or, failing that, from the
# naming file's folder. Addresses (http:, https:, mailto:) and anchors are no
# documents.
set -uo pipefail
cmake=$1 build=$2

tmp=$(mktemp -d /tmp/velmo-test-doclinks-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

stage=$tmp/stage
"$cmake" --install "$build" --prefix "$stage" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; echo "FAIL: cmake --install failed"; exit 1; }
root=$stage/share/doc/velmo-serve
[[ -f $root/README.md ]] || { echo "FAIL: no share/doc/velmo-serve/README.md"; exit 1; }

# shipped <naming file> <path>: the path names an installed file.
shipped() {
  local from=$1 path=${2%%#*}
  [[ -z $path ]] && return 0
  [[ -f $root/$path || -f $(dirname "$from")/$path ]]
}

checked=0
while IFS= read -r -d '' f; do
  rel=${f#"$root"/}
  # Markdown links: ](target) or ](target "title").
  while IFS= read -r target; do
    [[ $target =~ ^(https?:|mailto:|#) ]] && continue
    checked=$((checked + 1))
    shipped "$f" "$target" || fail "$rel links to $target, which is not installed"
  done < <(grep -oE '\]\([^) ]+' "$f" | sed 's/^](//')
  # Paths in the text.
  while IFS= read -r path; do
    checked=$((checked + 1))
    shipped "$f" "$path" || fail "$rel names $path, which is not installed"
  done < <(grep -oE '(^|[^A-Za-z0-9_./:-])([A-Za-z0-9_-]+/)*[A-Za-z0-9_-]+\.md\b|(^|[^A-Za-z0-9_./:-])docs/[A-Za-z0-9_./-]*[A-Za-z0-9_-]' "$f" |
           sed -E 's/^[^A-Za-z0-9_]//' | sort -u)
done < <(find "$root" -type f \( -name '*.md' -o -name '*.conf' \) -print0)
((checked > 10)) || fail "only $checked references found in $root: the patterns no longer match the docs"

# The unit's Documentation= entries.
unit=$stage/lib/systemd/system/velmo-serve.service
for url in $(sed -n 's/^Documentation=//p' "$unit"); do
  [[ $url == file://* ]] || continue
  [[ -f ${url#file://} ]] || fail "velmo-serve.service points to ${url#file://}, which is not installed"
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "doc links ok: $checked references, each to an installed file"
