#!/usr/bin/env bash
# Reference rates printed before tw_bench's pack file benchmarks (BM_SealFileChunks100MiB,
# BM_AssemblePackFile100MiB, BM_RotatePackFiles100MiB):
# OpenSSL's ChaCha20-Poly1305 and SHA-256 on 256 KiB blocks, on one core and on all cores,
# and the disk's write rate (dd with fdatasync of the same 100 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
n=$(nproc)
echo "== openssl speed, 262144-byte blocks (one core, then $n cores)"
for alg in chacha20-poly1305 sha256; do
  openssl speed -evp "$alg" -seconds 2 -bytes 262144 2>/dev/null | tail -1
  openssl speed -multi "$n" -evp "$alg" -seconds 2 -bytes 262144 2>/dev/null | tail -1
done
# The disk's own rate for the same bytes: sealing writes (and flushes) every chunk to the cache.
tmp=$(mktemp -d)
echo "== dd of 100 MiB with fdatasync into the temp folder (the disk's rate; load $(cut -d' ' -f1 /proc/loadavg))"
dd if=/dev/zero of="$tmp/dd.bin" bs=1M count=100 conv=fdatasync 2>&1 | tail -1
rm -rf "$tmp"
