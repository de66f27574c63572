# Installs the Debian packages the build and the tests need, when any is missing.
# Sourced by the other scripts; extra package names may be passed in VEXTAL_EXTRA_PACKAGES.
vextal_packages="cmake g++ make python3 libgtest-dev libbenchmark-dev nlohmann-json3-dev ${VEXTAL_EXTRA_PACKAGES:-}"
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
  apt-get update -q && apt-get install -y -q $vextal_missing
fi
