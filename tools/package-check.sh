#!/usr/bin/env bash
# Makes the Debian package from a build folder that is already built, unpacks
# it into a scratch root (dpkg -x) and runs the installed program from there:
# its files, its dependencies, a stamp as this user, and a stamp with a preset
# as the unprivileged uid 65534 with a settings folder of its own.
#   tools/package-check.sh [BUILD_DIR]    (default build/release)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${1:-build/release}
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "package-check: ok: $what"
  else
    echo "package-check: FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$PWD/package") >"$build/cpack.log" 2>&1 || {
  cat "$build/cpack.log" >&2
  exit 1
}
deb=$(ls "$build"/package/lumastamp_*.deb)
echo "package-check: built $deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
root=$scratch/root
dpkg -x "$deb" "$root"
program=$root/usr/bin/lumastamp
share=$root/usr/share

depends=$(dpkg-deb -f "$deb" Depends)
echo "package-check: Depends: $depends"
# From dpkg-shlibdeps (the libraries the binaries link) and from the package's
# own list (what is loaded at run time).
for package in libqt6core6 libqt6widgets6 libjpeg62-turbo libpng16-16 libopenjp2-7 libwebp7 libheif1 libraw20 \
  qt6-qpa-plugins fonts-liberation2; do
  check "depends on $package" grep -q "\\b$package\\b" <<<"$depends"
done

for file in usr/bin/lumastamp usr/lib/lumastamp/lumastamp-window.so usr/share/applications/lumastamp.desktop \
  usr/share/icons/hicolor/scalable/apps/lumastamp.svg usr/share/icons/hicolor/48x48/apps/lumastamp.png \
  usr/share/icons/hicolor/256x256/apps/lumastamp.png usr/share/man/man1/lumastamp.1 \
  usr/share/bash-completion/completions/lumastamp usr/share/zsh/vendor-completions/_lumastamp; do
  check "installs /$file" test -f "$root/$file"
done
runpath_names_module_folder() { readelf -d "$program" | grep -qE 'R(UN)?PATH.*\[\$ORIGIN/\.\./lib/lumastamp\]'; }
check "the program's run path leads to its window module" runpath_names_module_folder
check "desktop entry passes desktop-file-validate" desktop-file-validate "$share/applications/lumastamp.desktop"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$share/man/man1/lumastamp.1" 2>&1 >/dev/null)
check "man -l shows the manual page without warnings" test -z "$man_warnings"
[ -z "$man_warnings" ] || echo "$man_warnings" >&2

# The installed program on a picture, from a folder anyone may read.
mkdir -p "$scratch/work"
cp samples/chelsea.png "$scratch/work/"
chmod -R a+rwX "$scratch/work"
check "installed program stamps a picture" \
  "$program" stamp "$scratch/work/chelsea.png" -o "$scratch/work/as-caller.jpg" --frame
check "installed program reads its output" grep -q '^Format: ' <("$program" info "$scratch/work/as-caller.jpg")
check "under taskset -c 0 a stamp runs one job" \
  grep -q ', 1 job (1 usable CPU)' <(taskset -c 0 "$program" stamp -v "$scratch/work/chelsea.png" \
    -o "$scratch/work/one-job.png" 2>&1)
no_display=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" 2>&1) && status=0 || status=$?
check "without a display the window start says so and fails with 1" \
  test "$status:$no_display" = "1:lumastamp: no display: set DISPLAY or use a command (stamp, convert, info)"
# On the offscreen platform the window opens and keeps running until stopped.
QT_QPA_PLATFORM=offscreen timeout 15 "$program" >"$scratch/window.log" 2>&1 && status=0 || status=$?
check "the installed window module loads and the window runs" test "$status" = 124
[ "$status" = 124 ] || cat "$scratch/window.log" >&2

# An ordinary user: settings and presets in its own XDG_CONFIG_HOME, a text
# GBK cannot hold kept whole.
as_nobody=()
if [ "$(id -u)" = 0 ]; then
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
elif sudo -n true 2>/dev/null; then
  as_nobody=(sudo -n setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
if [ ${#as_nobody[@]} -gt 0 ]; then
  config=$scratch/work/nobody-config
  text='© {year} שלום Ngọc 📷'
  nobody() {
    "${as_nobody[@]}" env -i PATH=/usr/bin:/bin HOME=/nonexistent XDG_CONFIG_HOME="$config" "$program" "$@"
  }
  check "uid 65534 saves a preset" nobody stamp --save-preset web --text "$text" --position bottom-right
  check "the preset is under its own XDG_CONFIG_HOME, in UTF-8" \
    grep -qF "text=$text" "$config/lumastamp/lumastamp.ini"
  check "uid 65534 stamps with the preset" \
    nobody stamp --preset web "$scratch/work/chelsea.png" -o "$scratch/work/as-nobody.png"
  check "the output belongs to uid 65534" test "$(stat -c %u "$scratch/work/as-nobody.png")" = 65534
else
  echo "package-check: skipped the run as uid 65534 (needs root or sudo)"
fi

if [ "$failures" -gt 0 ]; then
  echo "package-check: $failures check(s) FAILED"
  exit 1
fi
echo "package-check: all checks passed"
