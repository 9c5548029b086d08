#!/usr/bin/env bash
# Regenerates blake3_vectors.txt next to this script, using b3sum as an
# independent oracle so the tests never check the code against itself.
#
# Line format (one digest per line, input byte i is i mod 251):
#   plain  <len> <hex>
#   derive <len> <hex> <context>    context is the rest of the line
set -euo pipefail

b3sum=${B3SUM:-/usr/bin/b3sum}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out="$here/blake3_vectors.txt"

lengths=(0 1 63 64 65 127 128 129 1023 1024 1025 2048 2049 3072 3073 4096 4097
         5120 5121 6144 6145 7168 7169 8192 8193 16384 31744 102400)
standard_context="BLAKE3 2019-12-27 16:29:52 test vectors context"
extra_context="vostrel 2025-06-01 12:00:00 membership gossip key context"
extra_len=32

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One period of the pattern, then enough periods to cover the longest input.
esc=""
for ((i = 0; i < 251; i++)); do esc+=$(printf '\\%03o' "$i"); done
printf "$esc" >"$tmp/period"
: >"$tmp/pattern"
for ((i = 0; i < 102400 / 251 + 1; i++)); do cat "$tmp/period" >>"$tmp/pattern"; done

digest() {  # digest <len> [b3sum options...]
    local len=$1
    shift
    head -c "$len" "$tmp/pattern" | "$b3sum" --no-names "$@"
}

{
    for len in "${lengths[@]}"; do
        echo "plain $len $(digest "$len")"
    done
    for len in "${lengths[@]}"; do
        echo "derive $len $(digest "$len" --derive-key "$standard_context") $standard_context"
    done
    echo "derive $extra_len $(digest "$extra_len" --derive-key "$extra_context") $extra_context"
} >"$out.new"
mv "$out.new" "$out"
