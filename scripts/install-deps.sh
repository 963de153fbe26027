#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need. Quick and
# silent when everything is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config git ca-certificates openssl procps curl
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev
  libspdlog-dev libbrotli-dev libgtest-dev
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth dbus-x11
  libx11-dev libxtst-dev libegl-dev iproute2 util-linux
  # The end-to-end journeys keep pictures of the real window (ImageMagick's import).
  imagemagick
  # The page is Chinese and shows emoji: without these every such character
  # is a box. WenQuanYi Micro Hei (1.6 MB) has the Simplified Chinese forms;
  # fontconfig builds the system font cache when they are installed.
  fontconfig fonts-wqy-microhei fonts-noto-color-emoji
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
