#!/usr/bin/env bash
# Fuzzes the decoders of outside bytes with libFuzzer, AddressSanitizer and UBSan for a bounded
# time: the BSON reader, the wire message decoder (OP_MSG with its checksum, OP_QUERY,
# OP_COMPRESSED with every compressor), and the storage engine's header, page and record readers,
# allocator byte forms, and the open of a damaged database file.
#   tools/fuzz/run.sh [seconds]     build what changed, then fuzz every target; the seconds
#                                   (default 20) are split evenly between the targets
#   tools/fuzz/run.sh --build-only  build only
# Exits non-zero on a finding; the crashing input is left in $NIMBAT_FUZZ_DIR/artifacts/.
# NIMBAT_FUZZ_ONLY="name ..." restricts building and fuzzing to the named targets.
#
# The project builds with g++, but libFuzzer needs clang, so the targets and the sources they test
# are compiled here directly. clang 16 implements what libstdc++ 12's std::expected needs yet still
# reports an older __cpp_concepts value, which hides the header; the override below reveals it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${NIMBAT_FUZZ_DIR:-$root/build/fuzz}
cxx=${NIMBAT_FUZZ_CXX:-clang++-16}
jobs=${NIMBAT_FUZZ_JOBS:-4}
mkdir -p "$out/obj"

flags=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
  -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=undefined -I"$root/src" -I"$root/tools")

# Whether $1 is missing or older than any of the other arguments.
stale() {
  local target=$1
  shift
  [ -e "$target" ] || return 0
  local f
  for f in "$@"; do
    if [ "$f" -nt "$target" ]; then return 0; fi
  done
  return 1
}

# The storage engine (with the common layer it builds on), instrumented for coverage, as one
# archive shared by its targets.
tarn_sources=()
while IFS= read -r f; do tarn_sources+=("$f"); done < <(find "$root/src/kvstore" "$root/src/common" -name '*.cc' | sort)
tarn_headers=()
while IFS= read -r f; do tarn_headers+=("$f"); done < <(find "$root/src/kvstore" "$root/src/common" -name '*.h')
tarn_lib=$out/libtarn_fuzz.a
if stale "$tarn_lib" "${tarn_sources[@]}" "${tarn_headers[@]}" "$0"; then
  echo "fuzz: building the storage engine for fuzzing"
  rm -f "$out"/obj/*.o
  export cxx out
  export FUZZ_FLAGS="${flags[*]} -fsanitize=fuzzer-no-link,address,undefined"
  printf '%s\n' "${tarn_sources[@]}" | xargs -P "$jobs" -I{} sh -c \
    'o="$out/obj/$(echo "{}" | md5sum | cut -c1-12).o"; $cxx $FUZZ_FLAGS -c "{}" -o "$o"'
  rm -f "$tarn_lib.tmp"
  ar rcs "$tarn_lib.tmp" "$out"/obj/*.o
  mv "$tarn_lib.tmp" "$tarn_lib"
fi

# The BSON library with the common helpers it links (the invariant check of Value::as).
bson_sources=("$root"/src/bson/*.cc "$root"/src/common/*.cc)
bson_inputs=("${bson_sources[@]}" "$root"/src/bson/*.h "$root"/src/common/*.h "$0")
wire_sources=("$root"/src/bindings/wire/codec/*.cc)
wire_inputs=("${wire_sources[@]}" "$root"/src/bindings/wire/codec/*.h "${bson_inputs[@]}")

# build NAME SOURCES... -- EXTRA_INPUTS... -- LINK_ARGS...
build() {
  local name=$1
  shift
  local sources=() inputs=() link=()
  while [ "$1" != "--" ]; do sources+=("$1"); shift; done
  shift
  while [ "$1" != "--" ]; do inputs+=("$1"); shift; done
  shift
  link=("$@")
  local bin=$out/$name
  if stale "$bin" "${sources[@]}" "${inputs[@]}"; then
    echo "fuzz: building $bin"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "${sources[@]}" "${link[@]}" \
      -o "$bin.tmp"
    mv "$bin.tmp" "$bin"
  fi
}

tarn_targets=(tarn_header_fuzz tarn_page_fuzz tarn_allocator_fuzz tarn_open_fuzz)
targets=(bson_decode_fuzz wire_decode_fuzz "${tarn_targets[@]}")
if [ -n "${NIMBAT_FUZZ_ONLY:-}" ]; then
  read -r -a targets <<< "$NIMBAT_FUZZ_ONLY"
fi

here=$root/tools/fuzz
tarn_inputs=("$here/tarn_fuzz_input.h" "$root/tools/crash/workload.h" "$tarn_lib" "$0")
for t in "${targets[@]}"; do
  if [ "$t" = bson_decode_fuzz ]; then
    build "$t" "$here/$t.cc" "${bson_sources[@]}" -- "${bson_inputs[@]}" --
  elif [ "$t" = wire_decode_fuzz ]; then
    build "$t" "$here/$t.cc" "${wire_sources[@]}" "${bson_sources[@]}" -- "${wire_inputs[@]}" -- \
      -lsnappy -lz -lzstd
  else
    build "$t" "$here/$t.cc" -- "${tarn_inputs[@]}" -- "$tarn_lib" -lxxhash -lpthread
  fi
done
[ "${1:-}" = "--build-only" ] && exit 0
seconds=${1:-20}
share=$(( seconds / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1

# Seed corpora (written each run; the corpora then grow).
seed() {  # seed TARGET NAME HEX
  mkdir -p "$out/corpus/$1"
  python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$3" \
    > "$out/corpus/$1/seed-$2"
}
# BSON: a few valid documents covering every kind.
seed bson_decode_fuzz 1 0500000000
seed bson_decode_fuzz 2 0c0000001061000100000000
seed bson_decode_fuzz 3 \
  2c0000000261000200000062000362001800000004630010000000103000010000000831000100000a640000
# Every kind once, binary subtypes 0, 2, 4 and 128 included.
seed bson_decode_fuzz 4 "52010000016400000000000000f83f0273000700000068c3a96c6c6f00036f000c00\
0000107800ffffffff000461002a000000103000010000000231000400000074776f000432001000000001300000000000\
0000084000000562300002000000000102056232000600000002020000006162056234001000000004303132333435363738\
396162636465660562380001000000807a0769640065a1b2c3d4e5f60718293a4b08740000096474008ed820c88c01000\
00a6e000b72005e612e2a622400696d78000d630004000000662829000f63730019000000050000006728782900\
0c000000107800010000000010690007000000117473000900000005000000126c00fdffffffffffffff136465630\
07d0000000000000000000000000050b0ff6d6e007f6d78000675000c70000500000064622e630065a1b2c3d4e5f607182\
93a4b0e7379000400000073796d0000"
# Wire: the first byte picks the decoder (see wire_decode_fuzz.cc): OP_MSG with a body and with a
# document sequence, the sections behind a checksum, an OP_QUERY handshake, OP_COMPRESSED with
# each compressor (0 noop, 1 snappy, 2 zlib, 3 zstd) around an OP_MSG and zlib around an
# OP_QUERY, and a compression round trip.
seed wire_decode_fuzz msg 00360000000100000000000000dd07000000000000002100000002696e7365727400020000006300022464620005000000746573740000
seed wire_decode_fuzz seq 00510000000200000000000000dd07000000000000001300000002696e7365727400020000006300000128000000646f63756d656e7473000c00000010610001000000000e00000002620002000000780000
seed wire_decode_fuzz crc 01001300000002696e7365727400020000006300000128000000646f63756d656e7473000c00000010610001000000000e00000002620002000000780000
seed wire_decode_fuzz query 023a0000000300000000000000d40700000000000061646d696e2e24636d640000000000ffffffff130000001069734d6173746572000100000000
seed wire_decode_fuzz noop 035a0000000200000000000000dc070000dd070000410000000000000000001300000002696e7365727400020000006300000128000000646f63756d656e7473000c00000010610001000000000e00000002620002000000780000
seed wire_decode_fuzz snappy 035b0000000200000000000000dc070000dd07000041000000014100000101ec1300000002696e7365727400020000006300000128000000646f63756d656e7473000c00000010610001000000000e00000002620002000000780000
seed wire_decode_fuzz zlib 03540000000200000000000000dc070000dd0700004100000002789c63600002612066cacc2b4e2d2a616002b2931918183580744a7e72696e6a5e4931030f902790c8c00852cd07529d045658c1c000002ec40875
seed wire_decode_fuzz zstd 03630000000200000000000000dc070000dd070000410000000328b52ffd204109020000000000001300000002696e7365727400020000006300000128000000646f63756d656e7473000c00000010610001000000000e00000002620002000000780000
seed wire_decode_fuzz zquery 03430000000300000000000000dc070000d40700002a00000002789c63606060484cc9cdccd35349ce4d610081ff40200ca405328b7d138b4b528b181841c200f2100af8
seed wire_decode_fuzz round 04021aff68656c6c6f2068656c6c6f2068656c6c6f2068656c6c6f68656c6c6f2068656c6c6f2068656c6c6f2068656c6c6f
# tarn: the valid header unchanged (with and without re-checksummed slots); the database
# templates unchanged and with one patch; one seed per page reader and record kind.
seed tarn_header_fuzz 1 0100
seed tarn_header_fuzz 2 030100680007
seed tarn_open_fuzz 1 0000
seed tarn_open_fuzz 2 0100
seed tarn_open_fuzz 3 03010000680007
for k in 00 01 02 03 04; do seed tarn_page_fuzz "$k" "$k"; done
for k in 00 01 02 03 04; do seed tarn_allocator_fuzz "$k" "$k"; done
# A buddy allocator whose free blocks reached past its page count was once accepted.
seed tarn_allocator_fuzz free-past-len "00000000000000000000005700000073000000010000001c00000001000000280000ffffff0700000000001717174100\
000000009e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e00570000007300000001000000001c\
0000200000000000ffffff0700520000001717174100000000000000000000000000fdffba00000002ff070000000000\
11001700"

mkdir -p "$out/artifacts"
for t in "${targets[@]}"; do
  log=$out/$t.log
  status=0
  "$out/$t" -max_total_time="$share" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/artifacts/$t-" "$out/corpus/$t" > "$log" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    tail -n 80 "$log"
    echo "fuzz: $t found a failure (exit $status); log: $log"
    exit "$status"
  fi
  echo "fuzz: $t ran ${share}s with no finding ($(grep -o 'DONE.*' "$log" | tail -n 1))"
done
