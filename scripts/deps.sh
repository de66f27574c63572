# Installs the Debian packages a build needs, when any is missing. Sourced by
# the other scripts. VEXTAL_NEEDS=run (the default): what building and
# running the tool, the library and the collector take. VEXTAL_NEEDS=test:
# besides, what the tests take: Python, GoogleTest, Google Benchmark,
# nlohmann-json, clang with libFuzzer and the sanitizers, pkg-config,
# dpkg-dev and lintian for the packages, iproute2 and nftables for the fault
# runs, e2fsprogs and mount for the full-disk runs (an ext4 image, a tmpfs),
# socat for a plain listener that no one here wrote,
# and, for the 32-bit Windows build, mingw-w64 and wine with the i386
# architecture added to dpkg; and Chromium with its WebDriver and Selenium,
# for the page's tests in a real browser; and the PostgreSQL server, which
# the tests start a throwaway cluster of (tests/pg_cluster.py); devscripts
# for hardening-check, which looks at the packages' binaries (without what
# devscripts recommends, which hardening-check does not use); and npm,
# which brings the map's world into collector/web/node_modules (the build
# serves it from the program; without it the map draws its grid alone).
vextal_packages="cmake g++ make libsimdjson-dev libsqlite3-dev libmicrohttpd-dev libpq-dev libxxhash-dev"
vextal_bare_packages=""
if [ "${VEXTAL_NEEDS:-run}" = test ]; then
  vextal_packages="$vextal_packages python3 pkg-config dpkg-dev lintian libgtest-dev libbenchmark-dev nlohmann-json3-dev
    clang libclang-rt-14-dev util-linux mount e2fsprogs time iproute2 nftables socat g++-mingw-w64-i686 wine wine32:i386
    chromium chromium-driver python3-selenium postgresql"
  vextal_bare_packages="devscripts"
  # Node.js from elsewhere brings its own npm, which Debian's would replace.
  command -v npm >/dev/null 2>&1 || vextal_packages="$vextal_packages npm"
fi
vextal_missing_from() {
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$package"
  done
}
vextal_missing=$(vextal_missing_from $vextal_packages)
vextal_bare_missing=$(vextal_missing_from $vextal_bare_packages)
if [ -n "$vextal_missing$vextal_bare_missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$vextal_missing$vextal_bare_missing (install them as root)" >&2
    exit 1
  fi
  echo "installing:$vextal_missing$vextal_bare_missing"
  export DEBIAN_FRONTEND=noninteractive
  case "$vextal_missing" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
  esac
  apt-get update -q
  [ -z "$vextal_missing" ] || apt-get install -y -q $vextal_missing
  [ -z "$vextal_bare_missing" ] || apt-get install -y -q --no-install-recommends $vextal_bare_missing
fi
# The map's packages, as collector/web/package-lock.json has them, unless
# they are in place already.
if [ "${VEXTAL_NEEDS:-run}" = test ] &&
    ! cmp -s collector/web/package-lock.json collector/web/node_modules/.vextal-lock 2>/dev/null; then
  (cd collector/web && npm ci --no-audit --no-fund --loglevel=error)
  cp collector/web/package-lock.json collector/web/node_modules/.vextal-lock
fi
