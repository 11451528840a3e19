#!/bin/sh
# Install what a fresh Debian machine lacks to build and test rudidu.
#   scripts/deps.sh          everything the tests, benchmarks and packages need
#   scripts/deps.sh demo     only what ./run-demo.sh needs
set -eu
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v g++ >/dev/null 2>&1 || need="$need g++"
command -v unshare >/dev/null 2>&1 || need="$need util-linux"
if [ "${1:-}" != demo ]; then
  command -v nm >/dev/null 2>&1 || need="$need binutils"
  [ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev libgmock-dev"
  [ -f /usr/include/benchmark/benchmark.h ] || need="$need libbenchmark-dev"
  [ -f /usr/include/nlohmann/json.hpp ] || need="$need nlohmann-json3-dev"
  command -v mandoc >/dev/null 2>&1 || need="$need mandoc"
  # A test holds a system call's return with strace's fault injection.
  command -v strace >/dev/null 2>&1 || need="$need strace"
  # The examples and package tests: pkg-config, CPack's dependency scan
  # (dpkg-shlibdeps) and lintian.
  command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
  command -v dpkg-shlibdeps >/dev/null 2>&1 || need="$need dpkg-dev"
  command -v file >/dev/null 2>&1 || need="$need file"
  command -v lintian >/dev/null 2>&1 || need="$need lintian"
  # The cross builds for ARM boards: Debian's cross compilers, qemu-user
  # to run their tests (no binfmt registration needed), GoogleTest's
  # sources to build it for the target, and binutils that read ARM
  # binaries for lintian.
  command -v arm-linux-gnueabihf-g++ >/dev/null 2>&1 || need="$need g++-arm-linux-gnueabihf"
  command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || need="$need g++-aarch64-linux-gnu"
  command -v qemu-arm-static >/dev/null 2>&1 || need="$need qemu-user-static"
  [ -f /usr/src/googletest/CMakeLists.txt ] || need="$need googletest"
  dpkg-query -W -f '${Status}' binutils-multiarch 2>/dev/null | grep -q 'ok installed' ||
    need="$need binutils-multiarch"
  # The Python binding: Debian's interpreter with pytest, setuptools, venv and pip.
  [ -x /usr/bin/python3 ] || need="$need python3"
  /usr/bin/python3 -c 'import pytest' >/dev/null 2>&1 || need="$need python3-pytest"
  /usr/bin/python3 -c 'import setuptools' >/dev/null 2>&1 || need="$need python3-setuptools"
  /usr/bin/python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || need="$need python3-venv"
  /usr/bin/python3 -m pip --version >/dev/null 2>&1 || need="$need python3-pip"
  # The simulator's web console (libmicrohttpd) and its tests: a network
  # namespace with loopback up (ip), headless Chromium driven by Selenium.
  [ -f /usr/include/microhttpd.h ] || need="$need libmicrohttpd-dev"
  command -v ip >/dev/null 2>&1 || need="$need iproute2"
  [ -x /usr/bin/chromium ] || need="$need chromium"
  [ -x /usr/bin/chromedriver ] || need="$need chromium-driver"
  /usr/bin/python3 -c 'import selenium' >/dev/null 2>&1 || need="$need python3-selenium"
fi
if [ -n "$need" ]; then
  echo "installing:$need"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null
fi
