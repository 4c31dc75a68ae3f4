#!/bin/sh
# One sitting of every comparison the README's performance table holds, side by side on this
# machine in one run: OpenCV against the default engine; oneDNN in fp32 and, where the CPU
# computes bf16 natively, in bf16; oneDNN's direct kernels without the engine's Winograd kernel;
# and on an AVX-512 CPU the 8-channel layout of AVX2 CPUs. Photo, then Graphic.
#
#   bench/sitting.sh [BUILD_DIR [IMAGE]] > sitting.log
#
# The log holds every benchmark's own lines; the tables, each row named by its sitting, come
# last. TOLVERA_SITTING_THREADS (default 8) and TOLVERA_SITTING_REPEAT (default 3) change the
# thread count and the timed runs per configuration. Build nothing while it runs.
set -eu

build=${1:-build}
image=${2:-/usr/lib/python3/dist-packages/skimage/data/astronaut.png}
bench="$build/bin/tolvera-bench"
threads=${TOLVERA_SITTING_THREADS:-8}
repeat=${TOLVERA_SITTING_REPEAT:-3}

if [ ! -x "$bench" ]; then
    echo "sitting: no benchmark at $bench (build first)" >&2
    exit 1
fi
if [ ! -r "$image" ]; then
    echo "sitting: cannot read the image $image" >&2
    exit 1
fi

flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
has() {
    case "$flags" in *" $1 "*) return 0 ;; esac
    return 1
}
bf16=
if has avx512_bf16 || has amx_bf16; then
    bf16="--precision bf16"
fi

tables=$(mktemp)
trap 'rm -f "$tables"' EXIT INT TERM

echo "sitting: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) CPUs, $threads threads, $repeat runs each"
echo "sitting: CPU flags of note:$(for f in avx2 fma avx512f avx512_bf16 amx_bf16; do has $f && printf ' %s' $f; done)"

# sit NAME SETTING BENCH-ARGUMENTS...: one benchmark with an environment setting (or "").
sit() {
    name=$1
    setting=$2
    shift 2
    echo
    echo "=== $name${setting:+ ($setting)}: $(date -u +%H:%M:%S), load average $(cut -d' ' -f1-3 /proc/loadavg)"
    out=$(mktemp)
    # The benchmark's own lines go to the log as they come; its table is kept for the end.
    env ${setting:+"$setting"} "$bench" --threads "$threads" --repeat "$repeat" --idle 5 "$@" "$image" 2>&1 | tee "$out"
    {
        echo
        echo "$name${setting:+ ($setting)}:"
        grep '^|' "$out" || echo "(no table: see the log above)"
    } >>"$tables"
    rm -f "$out"
}

for model in photo graphic; do
    sit "$model, both engines" "" --model "$model" --engine opencv --engine auto
    # Without native bf16 the default is fp32 already.
    if [ -n "$bf16" ]; then
        sit "$model, oneDNN by precision" "" --model "$model" --engine onednn --precision fp32 $bf16
    fi
    sit "$model, oneDNN's direct kernels alone" "TOLVERA_WINOGRAD=0" --model "$model" --engine onednn --precision fp32
    if has avx512f; then
        sit "$model, 8-channel blocks" "TOLVERA_CHANNEL_BLOCK=8" --model "$model" --engine onednn --precision fp32
    fi
done

echo
echo "=== end: $(date -u +%H:%M:%S), load average $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$tables"
