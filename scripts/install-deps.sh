#!/bin/sh
# Installs every Debian package the build, the server and the tests need.
# Run as root on Debian 12. Safe to run again.
set -eu
export DEBIAN_FRONTEND=noninteractive
PKGS="cmake ninja-build g++ pkg-config
  python3 python3-dev python3-pytest pybind11-dev python3-dateutil python3-configobj
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libexpat1-dev libcurl4-openssl-dev libx11-dev
  libmariadb-dev mariadb-server mariadb-client python3-mysqldb
  libldap-dev slapd ldap-utils
  nlohmann-json3-dev gettext libicu-dev
  libtiff-dev libpng-dev libjpeg-dev libpoppler-cpp-dev
  libtesseract-dev libleptonica-dev libxrandr-dev libnotify-dev tesseract-ocr-deu tesseract-ocr-eng tesseract-ocr-osd
  python3-pil
  xvfb xclip xauth locales openssl
  libxft-dev fonts-dejavu-core xdotool x11-utils dunst dbus-daemon
  python3-aiosmtpd
  libzip-dev zlib1g-dev subversion
  clang-format
  dpkg-dev systemd adduser"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  # slapd asks questions at install time; answer them with defaults.
  echo "slapd slapd/no_configuration boolean true" | debconf-set-selections 2>/dev/null || true
  apt-get update -q
  apt-get install -y -q --no-install-recommends $missing
fi
# The tests switch between a few locales.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf8$'; then
  sed -i -e 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' -e 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  locale-gen >/dev/null
fi
