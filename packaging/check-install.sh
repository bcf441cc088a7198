#!/usr/bin/env bash
# Builds the Debian package, installs it and checks the installed program.
#
#   bash packaging/check-install.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build-pkg at the top of the source tree. Needs root
# (apt-get). Steps: install the tools it uses; configure a Release build with
# Debian's hardening flags, build the program and run cpack -G DEB; lintian
# (errors fail); apt-get install the .deb (a copy already installed is
# removed first); desktop-file-validate and appstreamcli on the installed
# files; the command line answers --help without a display; the firewall
# definitions with firewalld's offline check and ufw; then the installed
# program must still be running 2 s after it starts
# with QT_QPA_PLATFORM=offscreen, and under Xvfb it must show a window titled
# 網際網路檔案傳送程式. Exits non-zero on the first failure.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build-pkg}
title='網際網路檔案傳送程式'
program=/usr/bin/udpfiletransfer
desktop=/usr/share/applications/udpfiletransfer.desktop
metainfo=/usr/share/metainfo/io.github.udpfiletransfer.metainfo.xml

step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "check-install: FAILED: $*" >&2
    exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

step "tools"
# command -> Debian package that provides it
declare -A needed=(
    [cmake]=cmake [g++]=g++ [qmake6]=qt6-base-dev [gzip]=gzip [file]=file
    [dpkg-shlibdeps]=dpkg-dev [lintian]=lintian [desktop-file-validate]=desktop-file-utils
    [appstreamcli]=appstream [Xvfb]=xvfb [xdotool]=xdotool [ufw]=ufw
)
# firewalld's package starts its daemon, which closes ports, wherever systemd
# runs; there firewalld's own reader of service files checks instead.
if [[ -d /run/systemd/system ]]; then
    [[ -d /usr/lib/python3/dist-packages/firewall ]] || needed[firewalld-reader]=python3-firewall
else
    needed[firewall-offline-cmd]=firewalld
fi
missing=()
for command in "${!needed[@]}"; do
    command -v "$command" >/dev/null || missing+=("${needed[$command]}")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

step "build the package in $build"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j2 --target udpfiletransfer udpfiletransfer-cli
rm -f "$build"/udpfiletransfer_*.deb
(cd "$build" && cpack -G DEB)
debs=("$build"/udpfiletransfer_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single udpfiletransfer_*.deb in $build"
deb=$(realpath "${debs[0]}")
dpkg-deb --info "$deb"

step "lintian"
# lintian warns that it runs as root; that line is not a finding.
lintian --fail-on error --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
    fail "lintian reports errors"

step "install"
if dpkg-query -W -f='${Status}' udpfiletransfer 2>/dev/null | grep -q 'ok installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove -y -qq udpfiletransfer >/dev/null
fi
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "$deb" >/dev/null || fail "apt-get install $deb"
dpkg-query -W -f='${Package} ${Version} ${Status}\n' udpfiletransfer
for file in "$program" "$desktop" "$metainfo" \
    /usr/share/icons/hicolor/scalable/apps/udpfiletransfer.svg \
    /usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/udpfiletransfer.png \
    /usr/share/man/man1/udpfiletransfer.1.gz /usr/share/doc/udpfiletransfer/copyright \
    /usr/bin/udpfiletransfer-cli /usr/share/man/man1/udpfiletransfer-cli.1.gz; do
    [[ -s $file ]] || fail "not installed: $file"
done
# The command line runs with no display at all.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/udpfiletransfer-cli --help >/dev/null ||
    fail "udpfiletransfer-cli --help"

step "desktop-file-validate"
desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
echo "ok"

if command -v appstreamcli >/dev/null; then
    step "appstreamcli"
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
    # The metadata together with the desktop file and icons it refers to.
    mkdir -p "$workdir/tree"
    dpkg-deb -x "$deb" "$workdir/tree"
    appstreamcli validate-tree --no-net "$workdir/tree" || fail "appstreamcli validate-tree"
fi

step "firewall definitions"
firewalld_service=/usr/lib/firewalld/services/udpfiletransfer.xml
[[ -s $firewalld_service ]] || fail "not installed: $firewalld_service"
if command -v firewall-offline-cmd >/dev/null; then
    # Reads every service file, the package's among them, and changes nothing.
    firewall-offline-cmd --check-config || fail "firewall-offline-cmd --check-config"
    firewall-offline-cmd --info-service=udpfiletransfer | tee "$workdir/firewalld.txt"
else
    /usr/bin/python3 -c '
import sys
from firewall.core.io.service import service_reader
service = service_reader("udpfiletransfer.xml", "/usr/lib/firewalld/services")
print("ports: " + " ".join(port + "/" + protocol for port, protocol in service.ports))' | tee "$workdir/firewalld.txt" ||
        fail "firewalld cannot read $firewalld_service"
fi
grep -Eq '^ *ports: 6668/udp 6668/tcp$' "$workdir/firewalld.txt" ||
    fail "the firewalld service does not open UDP and TCP 6668"
ufw app info udpfiletransfer | tee "$workdir/ufw.txt" || fail "ufw app info udpfiletransfer"
grep -qx '  6668/udp' "$workdir/ufw.txt" && grep -qx '  6668/tcp' "$workdir/ufw.txt" ||
    fail "the ufw profile does not open UDP and TCP 6668"
echo "ok"

# Runs the installed program in the background with a private home; the
# arguments go to env before the program.
start_program() {
    env "$@" HOME="$workdir/home" XDG_CONFIG_HOME="$workdir/home/config" XDG_RUNTIME_DIR="$workdir/runtime" \
        "$program" >"$workdir/program.log" 2>&1 &
    started+=($!)
    pid=$!
}
stop_program() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
mkdir -p "$workdir/home"
mkdir -m 700 -p "$workdir/runtime"

step "run offscreen"
start_program QT_QPA_PLATFORM=offscreen
sleep 2
if ! kill -0 "$pid" 2>/dev/null; then
    cat "$workdir/program.log" >&2
    fail "the installed program did not keep running under QT_QPA_PLATFORM=offscreen"
fi
stop_program
echo "ok: still running after 2 s"

step "run under Xvfb"
start_xvfb || fail "Xvfb did not start"
display=$xvfb_display
start_program -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY="$display"
window=
for _ in $(seq 150); do
    window=$(DISPLAY=$display xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1) || true
    [[ -n $window ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $window ]]; then
    cat "$workdir/program.log" >&2
    fail "no window titled $title appeared"
fi
echo "ok: window $window titled $(DISPLAY=$display xdotool getwindowname "$window")"
sleep 1
kill -0 "$pid" 2>/dev/null || { cat "$workdir/program.log" >&2; fail "the program exited after showing its window"; }
stop_program

echo
echo "check-install: all checks passed"
