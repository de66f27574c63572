# Installs the Debian packages the build and the tests need, when any is
# missing. Sourced by the other scripts. With VEXTAL_WINDOWS=1 it adds what
# building for 32-bit Windows and running that under wine take.
vextal_packages="cmake g++ make python3 libgtest-dev libbenchmark-dev nlohmann-json3-dev libsimdjson-dev libsqlite3-dev clang libclang-rt-14-dev util-linux time iproute2 nftables"
if [ "${VEXTAL_WINDOWS:-0}" = 1 ]; then
  vextal_packages="$vextal_packages g++-mingw-w64-i686 wine wine32:i386"
fi
vextal_missing=""
for package in $vextal_packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    vextal_missing="$vextal_missing $package"
done
if [ -n "$vextal_missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$vextal_missing (install them as root)" >&2
    exit 1
  fi
  echo "installing:$vextal_missing"
  export DEBIAN_FRONTEND=noninteractive
  case "$vextal_missing" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
  esac
  apt-get update -q && apt-get install -y -q $vextal_missing
fi
