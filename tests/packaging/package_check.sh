#!/usr/bin/env bash
# The Debian package of a build folder, as a person installs it:
#   package_check.sh BUILD-FOLDER SOURCE-FOLDER
# -h, --help and --version answer without a display and before anything starts; the package is built
# (cpack -G DEB) and apt resolves its Depends; unpacked into a scratch root it holds the program's
# folder, the link on the PATH, a valid desktop entry and AppStream data, the icons and the man
# page; its program, started headless by its name through the link, serves its main page, and a
# later start through a link to that link finds its files too and hands over.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$build/packaging-check
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $* ($SECONDS s)"; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

step "-h, --help and --version, without a display"
data=$work/no-data
mkdir -p "$data"
# A flag taken for a start would run the program headless until killed: each gets 60 s.
for flag in -h --help --version; do
  out=$(env -u DISPLAY -u PELMORA_HEADLESS XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$data" \
        XDG_RUNTIME_DIR="$data" timeout 60 "$build/bin/pelmora" "$flag" 2>"$work/stderr") ||
    fail "pelmora $flag exited with $?"
  [ -s "$work/stderr" ] && fail "pelmora $flag wrote to standard error: $(cat "$work/stderr")"
  case $flag in
    -h) short=$out ;;
    --help)
      grep -q '^Usage: pelmora \[FOLDER | FILE\]$' <<<"$out" || fail "--help printed: $out"
      [ "$short" = "$out" ] || fail "-h printed another text than --help: $short" ;;
    --version) grep -qx "Pelmora [0-9][0-9.]*" <<<"$(head -1 <<<"$out")" || fail "--version printed: $out" ;;
  esac
done
[ -z "$(ls -A "$data")" ] || fail "-h, --help or --version started something: $(ls -A "$data")"

step "the package"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/cpack/pelmora_*.deb)
[ "$(echo "$deb" | wc -l)" = 1 ] || fail "not one package: $deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for wanted in chromium tesseract-ocr-eng libcups2 libc6 libopenimageio2.4; do
  grep -Eq "(^|, )$wanted( |,|$)" <<<"$depends" || fail "Depends lacks $wanted"
done
(cd "$work/cpack" && apt-get install --simulate -qq "./$(basename "$deb")" >"$work/apt.log" 2>&1) ||
  { cat "$work/apt.log"; fail "apt cannot install the package"; }

step "what it holds"
root=$work/root
dpkg-deb -x "$deb" "$root"
[ -L "$root/usr/bin/pelmora" ] || fail "usr/bin/pelmora is not a link"
link=$(readlink "$root/usr/bin/pelmora")
[[ $link =~ ^\.\./lib(/[a-z0-9_-]+)?/pelmora/pelmora$ ]] || fail "usr/bin/pelmora links to $link"
folder=usr/bin/$(dirname "$link")
for f in "$folder/pelmora" "$folder/librastcore.so" "$folder/librastcore-oiio.so" "$folder/resource.dat" \
         usr/share/applications/pelmora.desktop usr/share/metainfo/io.pelmora.Pelmora.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/pelmora.svg usr/share/man/man1/pelmora.1.gz \
         usr/share/doc/pelmora/copyright usr/share/doc/pelmora/changelog.gz; do
  [ -f "$root/$f" ] || fail "the package has no $f"
done
for size in 16 22 24 32 48 64 128 256 512; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/pelmora.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  [ "$(od -An -tu1 -j16 -N8 "$png" | xargs)" = "0 0 $((size >> 8)) $((size & 255)) 0 0 $((size >> 8)) $((size & 255))" ] ||
    fail "the ${size}x${size} icon is $(od -An -tu1 -j16 -N8 "$png" | xargs)"
done
zcat "$root/usr/share/man/man1/pelmora.1.gz" | groff -man -Tutf8 -ww -z 2>"$work/man.log" || true
[ -s "$work/man.log" ] && { cat "$work/man.log"; fail "the man page has faults"; }

step "Debian's policy (lintian)"
command -v lintian >/dev/null || fail "lintian is not installed (tools/packages/packaging.txt)"
# Its errors fail the package, as does lintian failing to read it: it ends non-zero for either.
lintian_rc=0
lintian --no-cfg --fail-on error --display-level '>=warning' "$deb" >"$work/lintian.log" 2>&1 || lintian_rc=$?
cat "$work/lintian.log"
[ "$lintian_rc" = 0 ] || fail "lintian ended with $lintian_rc"

step "desktop entry and AppStream data"
entry=$root/usr/share/applications/pelmora.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/io.pelmora.Pelmora.metainfo.xml" ||
  fail "appstreamcli validate"
grep -qx 'Exec=pelmora -view %f' "$entry" || fail "Exec"
grep -qx 'StartupWMClass=Pelmora' "$entry" || fail "StartupWMClass"
grep -q '^MimeType=.*image/jpeg;' "$entry" || fail "MimeType"

step "the program started headless through its link"
home=$work/home
mkdir -p "$home/data" "$home/config" "$home/files"
# The running program's socket lies in XDG_RUNTIME_DIR, whose path must stay short: under /tmp.
runtime=$(mktemp -d /tmp/pel-package-XXXXXX)
trap 'rm -rf "$runtime"' EXIT
cp "$root/usr/share/icons/hicolor/32x32/apps/pelmora.png" "$home/files/picture.png"
# Whether the DevTools trace shows the browser asking for main.w and the program answering 200.
main_page_served() {
  python3 - "$1" <<'PY'
import re, sys
asked, answered = set(), set()
for line in open(sys.argv[1], errors="replace"):
    if "devtools<" in line and '"Fetch.requestPaused"' in line and re.search(r'"url":"[^"]*/main\.w"', line):
        asked.update(re.findall(r'"requestId":"([^"]+)"', line)[:1])
    elif "devtools>" in line and '"Fetch.fulfillRequest"' in line and '"responseCode":200' in line:
        answered.update(re.findall(r'"requestId":"([^"]+)"', line)[:1])
sys.exit(0 if asked & answered else 1)
PY
}
# In a subshell of its own: the program takes the subshell's place (its pid is the subshell's).
run() {
  exec env -u DISPLAY PELMORA_HEADLESS=1 HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
      XDG_RUNTIME_DIR="$runtime" PATH="$root/usr/bin:$PATH" "$@"
}
# By its name alone, found on the PATH: argv[0] tells nothing of where the program lies.
(cd "$home" && DESKWEB_TRACE=1 run pelmora >"$work/program.log" 2>&1) &
program=$!
served=0
for _ in $(seq 1 360); do
  # The request for the main page, answered 200 from the bundle (the DevTools trace).
  if main_page_served "$work/program.log"; then
    served=1
    break
  fi
  kill -0 "$program" 2>/dev/null || break
  sleep 0.5
done
if [ "$served" = 1 ]; then
  # A later start through a link to the link, from another folder, by a relative path: it finds
  # resource.dat beside the real program (else it ends with 1) and hands its page over.
  mkdir -p "$home/elsewhere"
  ln -s "$root/usr/bin/pelmora" "$home/elsewhere/pm"
  later=0
  (cd "$home/elsewhere" && run ./pm -view "$home/files/picture.png" >"$work/later.log" 2>&1) || later=$?
fi
# The browser ends with the program.
kill -TERM "$program" 2>/dev/null || true
for _ in $(seq 1 40); do kill -0 "$program" 2>/dev/null || break; sleep 0.25; done
kill -KILL "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
[ "$served" = 1 ] || { tail -50 "$work/program.log"; fail "the main page was not served"; }
[ "$later" = 0 ] || { cat "$work/later.log"; fail "a later start through a link ended with $later"; }
[ -d "$home/data/Pelmora" ] || fail "no data folder"
step "done"
