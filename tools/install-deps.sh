#!/bin/bash
# Installs what building, running and testing the program need on Debian 12.
#   install-deps.sh          to build and run
#   install-deps.sh --test   also what the tests need
set -euo pipefail
packages=(cmake g++ make pkg-config qt6-base-dev libssl-dev libavahi-client-dev qt6-translations-l10n fonts-arphic-bsmi00lp fonts-arphic-uming)
if [ "${1:-}" = "--test" ]; then
    packages+=(libgtest-dev clang-format iproute2 clang-14 libclang-rt-14-dev llvm-14 nftables xvfb xauth xdotool wmctrl openbox
                  tftpd-hpa atftp iperf3 python3 util-linux
                  dbus-daemon avahi-daemon avahi-utils)
fi
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} = 0 ] && exit 0
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
# An apt already running (a fresh machine's unattended upgrades) is waited for.
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
