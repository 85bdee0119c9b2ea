# Shared by scripts/fuzz-short and scripts/fuzz-long (sourced, not run).
# Builds the fuzz preset, makes the seed corpus and knows each target's
# options.
#   FUZZ_PRESET  fuzz (default, x86-64) or fuzz-x86 (32-bit, where sizes and
#                pointers wrap at 2^32)

fuzz_preset=${FUZZ_PRESET:-fuzz}
fuzz_build_dir=build/$fuzz_preset
fuzz_bin_dir=$fuzz_build_dir/fuzz
fuzz_seed_dir=$fuzz_build_dir/seeds

fuzz_build() {
  cmake --preset "$fuzz_preset" >/dev/null
  cmake --build "$fuzz_build_dir" -j"${FUZZ_BUILD_JOBS:-4}"
  ./scripts/fuzz-seeds "$fuzz_seed_dir" "$fuzz_build_dir"
}

fuzz_targets() {
  local t
  for t in "$fuzz_bin_dir"/*_fuzzer; do
    [ -x "$t" ] && basename "$t" _fuzzer
  done
}

# Options per target: input size limit, and the dictionary where the target
# reads archive bytes.
fuzz_options() {
  case "$1" in
    archive) echo "-max_len=8192 -dict=fuzz/dict/archive.dict" ;;
    header) echo "-max_len=4096 -dict=fuzz/dict/archive.dict" ;;
    lz) echo "-max_len=32768" ;;
    *) echo "-max_len=8192" ;;
  esac
}

# fuzz_run TARGET SECONDS CORPUS_DIR ARTIFACT_DIR LOG [extra libFuzzer flags]
# Runs one target in the background; the caller waits.
fuzz_run() {
  local target=$1 seconds=$2 corpus=$3 artifacts=$4 log=$5
  shift 5
  mkdir -p "$corpus" "$artifacts"
  local seeds=()
  [ -d "$fuzz_seed_dir/$target" ] && seeds=("$fuzz_seed_dir/$target")
  # A timeout of 10 s: no input of a few KB may take longer. Leaks count.
  # shellcheck disable=SC2046
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$fuzz_bin_dir/${target}_fuzzer" $(fuzz_options "$target") \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" \
      "$corpus" "${seeds[@]}" >"$log" 2>&1 &
}
