#!/usr/bin/env bash
# Shows that a kernel set's built objects need none of the instruction
# classes its processors may lack.
#
#   scripts/check_isa.sh --forbid vl,dq,bw,er,pf,4fmaps OBJECT_OR_ARCHIVE...
#
# Every vector, mask and prefetch instruction of the objects' code is taken
# from the disassembly and assembled again with the forbidden classes
# switched off in the assembler, which knows what each instruction form
# needs. An EVEX-encoded instruction is assembled with {evex}, so a 128- or
# 256-bit EVEX form counts as VL even where the same text has a VEX form. An
# instruction the assembler refuses is listed with the class that lets it
# through; the check then fails. Before that, a probe instruction of each
# forbidden class must be refused, so a toolchain that does not know a class
# cannot pass the check by accident. OBJDUMP and AS name the tools.
set -euo pipefail

OBJDUMP=${OBJDUMP:-objdump}
AS=${AS:-as}

# class  assembler extension  probe that needs exactly that class
classes='
vl      avx512vl            {evex} vaddps %xmm1,%xmm2,%xmm3
dq      avx512dq            vxorps %zmm1,%zmm2,%zmm3
bw      avx512bw            vpaddw %zmm1,%zmm2,%zmm3
cd      avx512cd            vplzcntd %zmm1,%zmm2
er      avx512er            vexp2ps %zmm1,%zmm2
pf      avx512pf            vgatherpf0dps 0x8(%rax,%zmm1,4){%k1}
4fmaps  avx512_4fmaps       v4fmaddps (%rax),%zmm4,%zmm1
4vnniw  avx512_4vnniw       vp4dpwssd (%rax),%zmm4,%zmm1
ifma    avx512ifma          vpmadd52luq %zmm1,%zmm2,%zmm3
vbmi    avx512vbmi          vpermb %zmm1,%zmm2,%zmm3
vnni    avx512_vnni         vpdpbusd %zmm1,%zmm2,%zmm3
bf16    avx512_bf16         vdpbf16ps %zmm1,%zmm2,%zmm3
fp16    avx512_fp16         vaddph %zmm1,%zmm2,%zmm3
amx     amx_tile            tilerelease
prfchw  prfchw              prefetchw (%rax)
'
declare -A ext probe
while read -r c e p; do
  [ -n "$c" ] || continue
  ext[$c]=$e
  probe[$c]=$p
done <<<"$classes"

# Everything the check knows; an instruction outside it fails the check too.
known="generic64+avx2+fma+f16c+bmi+bmi2+lzcnt+popcnt+movbe+aes+pclmul+avx512f"
known+="+avx512_vbmi2+avx512_bitalg+avx512_vpopcntdq+avx512_vp2intersect"
known+="+vaes+vpclmulqdq+gfni+avx_vnni+amx_int8+amx_bf16"
for c in "${!ext[@]}"; do known+="+${ext[$c]}"; done

usage() {
  echo "usage: $0 --forbid CLASS[,CLASS...] OBJECT_OR_ARCHIVE..." >&2
  echo "classes: $(awk 'NF { printf "%s ", $1 }' <<<"$classes")" >&2
  exit 2
}

forbid=""
if [ "${1:-}" = "--forbid" ] && [ $# -ge 3 ]; then
  forbid=${2//,/ }
  shift 2
else
  usage
fi
for c in $forbid; do
  [ -n "${ext[$c]:-}" ] || { echo "check_isa: unknown class $c" >&2; usage; }
done

# The assembler's -march with every forbidden class off except the named one.
arch_without() {
  local arch=$known c
  for c in $forbid; do
    [ "$c" = "${1:-}" ] || arch+="+no${ext[$c]}"
  done
  echo "$arch"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Line numbers of $2 that the assembler refuses under -march=$1.
refused() {
  { "$AS" --64 -march="$1" -o /dev/null "$2" 2>&1 || true; } |
    sed -n 's/^[^:]*:\([0-9][0-9]*\): Error:.*/\1/p' | sort -un
}

# The probes: refused with their class off, accepted with it on.
for c in $forbid; do
  echo "${probe[$c]}" >"$work/probe.s"
  if [ -z "$(refused "$(arch_without)" "$work/probe.s")" ] ||
     [ -n "$(refused "$(arch_without "$c")" "$work/probe.s")" ]; then
    echo "check_isa: the assembler cannot tell class $c (${probe[$c]})" >&2
    exit 2
  fi
done

# Disassembly to one instruction a line (insns.s) and where it stands
# (where.txt): VEX, EVEX and XOP encodings, and prefetches and the few
# general-purpose instructions of later extensions.
"$OBJDUMP" -d -C --insn-width=16 "$@" >"$work/dis.txt"
awk -F'\t' -v insns="$work/insns.s" -v where="$work/where.txt" '
  function digit(c) { return index("0123456789abcdef", c) - 1 }
  function hex(s) { return 16 * digit(substr(s, 1, 1)) + digit(substr(s, 2, 1)) }
  /^In archive / { next }
  /^[^ \t].*:[ \t]+file format / { obj = $0; sub(/:[ \t]+file format.*/, "", obj); next }
  /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
  NF >= 3 && $1 ~ /^ *[0-9a-f]+:$/ {
    addr = $1; gsub(/[ :]/, "", addr)
    n = split($2, b, " "); k = 1
    while (k <= n && b[k] ~ /^(26|2e|36|3e|64|65|66|67|f0|f2|f3|4[0-9a-f])$/) k++
    enc = ""
    if (b[k] == "62") enc = "evex"
    else if (b[k] == "c4" || b[k] == "c5") enc = "vex"
    else if (b[k] == "8f" && k < n && hex(b[k + 1]) % 32 >= 8) enc = "xop"
    text = $3; sub(/[ \t]*#.*$/, "", text); sub(/[ \t]+$/, "", text)
    if (enc == "" && text !~ /^(prefetch|popcnt|lzcnt|tzcnt|movbe|crc32|adcx|adox)/) next
    print obj ": " fn "+0x" addr ": " text > where
    if (enc == "evex" && text !~ /\{evex\}/) text = "{evex} " text
    print text > insns
  }' "$work/dis.txt"

total=$(wc -l <"$work/where.txt")
if [ "$total" -eq 0 ]; then
  echo "check_isa: no vector instruction found in $*" >&2
  exit 1
fi

bad=$(refused "$(arch_without)" "$work/insns.s")
if [ -z "$bad" ]; then
  echo "check_isa: $total vector, mask and prefetch instructions; none needs ${forbid// /, }"
  exit 0
fi

# Name the class that lets each refused instruction through: one of the
# forbidden ones, several of them together, or one the check does not know.
printf '%s\n' $bad >"$work/bad.txt"
pick() { awk 'NR == FNR { want[$1] = 1; next } FNR in want' "$work/bad.txt" "$1"; }
pick "$work/insns.s" >"$work/bad.s"
pick "$work/where.txt" >"$work/bad_where.txt"
: >"$work/named.txt"
for c in $forbid all; do
  if [ "$c" = all ]; then
    arch=$known label="several of ${forbid// /, }"
  else
    arch=$(arch_without "$c") label=$c
  fi
  still=" $(echo $(refused "$arch" "$work/bad.s")) "
  awk -v c="$label" -v still="$still" 'index(still, " " FNR " ") == 0 { print FNR "\t" c }' \
    "$work/bad.s" >>"$work/named.txt"
done
awk -F'\t' 'NR == FNR { if (!($1 in cls)) cls[$1] = $2; next }
     { print "needs " (FNR in cls ? cls[FNR] : "an unknown extension") ": " $0 }' \
  "$work/named.txt" "$work/bad_where.txt"
echo "check_isa: $(wc -l <"$work/bad.s") of $total instructions need more than the set may use" >&2
exit 1
