#!/usr/bin/env bash
# Fails, naming the file and the include, when a source file includes a
# header of a layer above its own, or of a sibling layer.
#   check_layers.sh ROOT
# Layers, bottom up: platform, service, base, {kernels, comm, node}, solver,
# driver. The three in braces stand side by side and include none of each
# other. A file's layer is its top folder; tests/ and bench/ may include
# anything and are not checked. Quoted and angle-bracket includes both count,
# and a relative include counts for the folder it reaches.
set -u
root=${1:?usage: check_layers.sh ROOT}
cd "$root" || exit 2

layers="platform:0 service:1 base:2 kernels:3 comm:3 node:3 solver:4 driver:5"
dirs=()
for l in $layers; do [ -d "${l%%:*}" ] && dirs+=("${l%%:*}"); done
[ ${#dirs[@]} -gt 0 ] || { echo "no layer folders under $root"; exit 2; }

find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' \
                             -o -name '*.cpp' -o -name '*.inc' \) -print0 | sort -z |
  xargs -0 awk -v layers="$layers" '
    BEGIN {
      n = split(layers, pairs, " ")
      for (i = 1; i <= n; ++i) { split(pairs[i], kv, ":"); rank[kv[1]] = kv[2] }
      bad = 0
    }
    # The path of an include relative to the root: as written when it starts
    # with a layer folder, else resolved against the including file.
    function resolve(file, inc,    parts, out, m, k, i, dir) {
      split(inc, parts, "/")
      if (inc !~ /^\./ && (parts[1] in rank)) return inc
      dir = file; sub(/\/[^\/]*$/, "", dir)
      m = split(dir "/" inc, parts, "/")
      k = 0
      for (i = 1; i <= m; ++i) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == "..") { if (k > 0) --k; continue }
        out[++k] = parts[i]
      }
      return k > 0 ? out[1] : ""
    }
    /^[ \t]*#[ \t]*include[ \t]*[<"]/ {
      inc = $0
      sub(/^[ \t]*#[ \t]*include[ \t]*[<"]/, "", inc)
      sub(/[>"].*$/, "", inc)
      own = FILENAME; sub(/\/.*$/, "", own)
      target = resolve(FILENAME, inc)
      split(target, t, "/")
      layer = t[1]
      if (!(layer in rank) || layer == own) next
      if (rank[layer] >= rank[own]) {
        printf "%s:%d: includes \"%s\": %s is not below %s\n", FILENAME, FNR, inc, layer, own
        bad = 1
      }
    }
    END { exit bad }' || exit 1
