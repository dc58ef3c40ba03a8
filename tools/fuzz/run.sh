#!/usr/bin/env bash
# Fuzzes the BSON reader with libFuzzer, AddressSanitizer and UBSan for a bounded time.
#   tools/fuzz/run.sh [seconds]     build when sources changed, then fuzz (default 20 s)
#   tools/fuzz/run.sh --build-only  build only
# Exits non-zero on a finding; the crashing input is left in $NIMBAT_FUZZ_DIR/artifacts/.
#
# The project builds with g++, but libFuzzer needs clang, so the target and the BSON sources are
# compiled here directly. clang 16 implements what libstdc++ 12's std::expected needs yet still
# reports an older __cpp_concepts value, which hides the header; the override below reveals it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${NIMBAT_FUZZ_DIR:-$root/build/fuzz}
cxx=${NIMBAT_FUZZ_CXX:-clang++-16}
bin=$out/bson_decode_fuzz
mkdir -p "$out"

sources=("$root/tools/fuzz/bson_decode_fuzz.cc" "$root"/src/bson/*.cc)
inputs=("${sources[@]}" "$root"/src/bson/*.h "$root"/src/common/*.h "$0")
stale=0
if [ ! -x "$bin" ]; then
  stale=1
else
  for f in "${inputs[@]}"; do
    if [ "$f" -nt "$bin" ]; then stale=1; break; fi
  done
fi
if [ "$stale" = 1 ]; then
  echo "fuzz: building $bin"
  "$cxx" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined \
    -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$root/src" "${sources[@]}" -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
[ "${1:-}" = "--build-only" ] && exit 0
seconds=${1:-20}

# Seed corpus: a few valid documents covering every kind (written once; the corpus then grows).
corpus=$out/corpus
mkdir -p "$corpus" "$out/artifacts"
seeds=(
  0500000000
  0c0000001061000100000000
  2c0000000261000200000062000362001800000004630010000000103000010000000831000100000a640000
  # Every kind once, binary subtypes 0, 2, 4 and 128 included.
  52010000016400000000000000f83f0273000700000068c3a96c6c6f00036f000c000000107800ffffffff00046100\
2a000000103000010000000231000400000074776f0004320010000000013000000000000000084000000562300002\
000000000102056232000600000002020000006162056234001000000004303132333435363738396162636465660562\
380001000000807a0769640065a1b2c3d4e5f60718293a4b08740000096474008ed820c88c0100000a6e000b72005e61\
2e2a622400696d78000d630004000000662829000f637300190000000500000067287829000c00000010780001000000\
0010690007000000117473000900000005000000126c00fdffffffffffffff13646563007d0000000000000000000000\
000050b0ff6d6e007f6d78000675000c70000500000064622e630065a1b2c3d4e5f60718293a4b0e7379000400000073\
796d0000
)
i=0
for hex in "${seeds[@]}"; do
  i=$((i + 1))
  python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$hex" \
    > "$corpus/seed-$i"
done

log=$out/bson_decode_fuzz.log
status=0
"$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" "$corpus" > "$log" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  tail -n 80 "$log"
  echo "fuzz: bson_decode_fuzz found a failure (exit $status); log: $log"
  exit "$status"
fi
echo "fuzz: bson_decode_fuzz ran ${seconds}s with no finding ($(grep -o 'DONE.*' "$log" | tail -n 1))"
