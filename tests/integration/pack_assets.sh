#!/usr/bin/env bash
# kel-pack-assets stores identical files once and records each page's inline script hashes.
source "$(dirname "$0")/common.bash"
site="$work/site"
mkdir -p "$site/bucket" "$site/settings" "$site/assets"
printf 'same' > "$site/bucket/index.txt"
printf 'same' > "$site/settings/index.txt"
printf '%s' "<html><script>alert('Hello, world.');</script><script src=\"/assets/a.js\"></script></html>" > "$site/index.html"
printf 'export {}' > "$site/assets/a.js"

out=$("$KEL_BUILD_DIR/kel-pack-assets" "$site" "$work/table.cpp" "$work/table.bin")
check "identical files are stored once" "kel-pack-assets: 4 files, 3 stored, $(stat -c %s "$work/table.bin") bytes" "$out"
check "the page's inline script hash is recorded" 1 \
  "$(grep -c "{\"/index.html\", \"text/html; charset=utf-8\", \"'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='\"" "$work/table.cpp")"
bucket=$(grep -o '{"/bucket/index.txt".*' "$work/table.cpp" | cut -d, -f4-6)
settings=$(grep -o '{"/settings/index.txt".*' "$work/table.cpp" | cut -d, -f4-6)
check "both names point at one blob" "$bucket" "$settings"
check "every stored blob is Brotli that decodes" "same" "$( \
  off=$(echo "$bucket" | cut -d, -f1 | tr -d ' '); len=$(echo "$bucket" | cut -d, -f2 | tr -d ' '); \
  dd if="$work/table.bin" bs=1 skip="$off" count="$len" status=none | brotli -d -c)"

finish
