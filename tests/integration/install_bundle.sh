#!/usr/bin/env bash
# `cmake --install` puts the executable, a valid desktop entry and the icons in
# place, also under a prefix the desktop entry has to quote; cpack packs the
# same files under /usr.
source "$(dirname "$0")/common.bash"

prefix="$work/apps \$HOME \"q\" (x)"
cmake --install "$KEL_BUILD_DIR" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/cloud.kel.data.desktop"
check "the executable is installed" yes "$([ -x "$prefix/bin/kel-data" ] && echo yes || echo no)"
check "the desktop entry is valid" "" "$(desktop-file-validate "$entry" 2>&1)"
check "its Exec names the installed executable, quoted" \
  "Exec=\"$work/apps \\\\\$HOME \\\\\"q\\\\\" (x)/bin/kel-data\" %U" "$(grep '^Exec=' "$entry")"
check "and its icon by the theme name the window and tray use" "Icon=cloud.kel.data" "$(grep '^Icon=' "$entry")"
for size in 16 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/cloud.kel.data.png"
  width=$(od -An -tu1 -j16 -N4 "$png" 2>/dev/null | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  check "the ${size}px icon is ${size} pixels wide" "$size" "$width"
done
check "a scalable icon too" yes \
  "$([ -s "$prefix/share/icons/hicolor/scalable/apps/cloud.kel.data.svg" ] && echo yes || echo no)"

# A user's own prefix needs no quoting.
cmake --install "$KEL_BUILD_DIR" --prefix "$work/home/.local" >/dev/null
check "under ~/.local the Exec is the plain path" "Exec=$work/home/.local/bin/kel-data %U" \
  "$(grep '^Exec=' "$work/home/.local/share/applications/cloud.kel.data.desktop")"

cpack --config "$KEL_BUILD_DIR/CPackConfig.cmake" -B "$work/package" >"$work/cpack.out" 2>&1 || cat "$work/cpack.out"
deb=$(ls "$work"/package/kel-data_*_*.deb)
dpkg-deb -x "$deb" "$work/unpacked"
check "the package holds the executable under /usr" yes "$([ -x "$work/unpacked/usr/bin/kel-data" ] && echo yes || echo no)"
check "its desktop entry names /usr/bin/kel-data" "Exec=/usr/bin/kel-data %U" \
  "$(grep '^Exec=' "$work/unpacked/usr/share/applications/cloud.kel.data.desktop")"
check "its desktop entry is valid" "" "$(desktop-file-validate "$work/unpacked/usr/share/applications/cloud.kel.data.desktop" 2>&1)"
check "the icons are packed" 8 "$(find "$work/unpacked/usr/share/icons/hicolor" -name 'cloud.kel.data.*' | wc -l)"
case "$(dpkg-deb -f "$deb" Depends)" in
  *libgtk-3-0*libwebkit2gtk-4.1-0*) check "it depends on the libraries the executable links" ok ok ;;
  *) check "it depends on the libraries the executable links" "libgtk-3-0 ... libwebkit2gtk-4.1-0" "$(dpkg-deb -f "$deb" Depends)" ;;
esac
finish
