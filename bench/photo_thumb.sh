#!/usr/bin/env bash
# Thumbnail of a 4000×3000 JPEG: tw_thumb (libvips decode, Lanczos3, JPEG search) against
# ImageMagick's convert -filter Lanczos -resize to the same 192×144, time and peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/tw_thumb
[ -x "$tool" ] || { echo "tw_thumb is not built (make build)"; exit 0; }
command -v convert >/dev/null || { echo "ImageMagick is not installed"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
convert -seed 3 -size 1000x750 plasma:fractal -resize 4000x3000! -quality 90 "$dir/big.jpg"
echo "== thumbnail of a 4000x3000 JPEG ($(stat -c %s "$dir/big.jpg") bytes), 5 runs each"
python3 - "$tool" "$dir" <<'PY'
import resource, subprocess, sys, time
tool, d = sys.argv[1], sys.argv[2]
def measure(name, cmd):
    times, peak = [], 0
    for _ in range(5):
        t = time.perf_counter()
        r = subprocess.run(["python3", "-c",
            "import resource,subprocess,sys; subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL); "
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"] + cmd,
            check=True, capture_output=True, text=True)
        times.append(time.perf_counter() - t)
        peak = max(peak, int(r.stdout.strip()))
    times.sort()
    print(f"{name}: median {times[2]*1000:.0f} ms, min {times[0]*1000:.0f} ms, peak RSS {peak/1024:.0f} MiB")
measure("tw_thumb", [tool, f"{d}/big.jpg", f"{d}/tw.jpg"])
measure("convert -filter Lanczos -resize", ["convert", f"{d}/big.jpg", "-filter", "Lanczos", "-resize", "192x144!", "-quality", "80", f"{d}/im.jpg"])
PY
