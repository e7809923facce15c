#!/usr/bin/env bash
# Builds the Debian package of rowcast from the release build:
#   scripts/package.sh          build/rowcast_<version>_<arch>.deb
#   scripts/package.sh check    the same, then checks it: lintian reports no
#                               error, and the program unpacked into a
#                               scratch root answers --version and --check
# The package holds /usr/bin/rowcast, the unit, /etc/rowcast/config.yaml (a
# conffile), the man page rowcast(8); its postinst makes the system user
# rowcast, /var/lib/rowcast and /var/log/rowcast. It is not enabled on
# install: the settings need the instance's serviceId first.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-build}
case "$mode" in
  build | check) ;;
  *) echo "usage: $0 [check]" >&2; exit 2 ;;
esac

bash scripts/build.sh release rowcast >/dev/null

version=$(sed -n 's/^project(rowcast VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb=build/rowcast_${version}_${arch}.deb
stage=build/package/root
# The changelog's date: the last commit's, so the same tree packs the same.
date=$(git log -1 --format=%aD 2>/dev/null || date -R)
# Who answers for the package; a site building its own sets its address.
maintainer=${ROWCAST_MAINTAINER:-rowcast developers <rowcast@example.com>}

rm -rf build/package
mkdir -p "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" "$stage/etc/rowcast" \
  "$stage/usr/share/man/man8" "$stage/usr/share/doc/rowcast"

install -m 0755 build/rowcast "$stage/usr/bin/rowcast"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/rowcast"
install -m 0644 packaging/rowcast.service "$stage/lib/systemd/system/rowcast.service"
install -m 0644 packaging/config.yaml "$stage/etc/rowcast/config.yaml"
gzip -9n <packaging/rowcast.8 >"$stage/usr/share/man/man8/rowcast.8.gz"
install -m 0644 packaging/debian/copyright "$stage/usr/share/doc/rowcast/copyright"
cat >build/package/changelog <<EOF
rowcast ($version) stable; urgency=medium

  * Release $version.

 -- $maintainer  $date
EOF
gzip -9n <build/package/changelog >"$stage/usr/share/doc/rowcast/changelog.gz"
for script in postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$stage/DEBIAN/$script"
done
echo /etc/rowcast/config.yaml >"$stage/DEBIAN/conffiles"
(cd "$stage" && find usr lib -type f -exec md5sum {} + | sort -k2) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"

# The shared libraries the binary links, as dpkg-shlibdeps finds their
# packages (it reads a control file from the directory it runs in).
mkdir -p build/package/shlibs/debian
printf 'Source: rowcast\n\nPackage: rowcast\nArchitecture: any\n' >build/package/shlibs/debian/control
depends=$(cd build/package/shlibs &&
  dpkg-shlibdeps -O -e"$OLDPWD/$stage/usr/bin/rowcast" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)

cat >"$stage/DEBIAN/control" <<EOF
Package: rowcast
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends, adduser
Suggests: tdsodbc, odbc-mdbtools
Section: net
Priority: optional
Description: database acquisition driver for an industrial IoT platform
 rowcast reads relational databases (MySQL/MariaDB, PostgreSQL, SQLite,
 SQL Server, Oracle, Access) on configured intervals, turns every matched
 row into one device sample and publishes it as a JSON message on MQTT,
 AMQP 0-9-1 or Kafka. The platform configures and drives it over gRPC.
 .
 The package installs it as the systemd service rowcast.service, run by
 the system user rowcast, with its settings in /etc/rowcast/config.yaml.
EOF

dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package: $deb ($(stat -c %s "$deb") bytes)"

[ "$mode" = check ] || exit 0

# lintian: errors fail the check; warnings and the rest are shown.
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null || true)
[ -n "$lintian_out" ] && echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then
  echo "package: lintian reports errors" >&2
  exit 1
fi

# The package's own files, unpacked into a scratch root, run as installed.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch"
program=$scratch/usr/bin/rowcast

printed=$("$program" --version) || { echo "package: --version failed" >&2; exit 1; }
case "$printed" in
  "rowcast $version" | "rowcast v$version") ;;
  *) echo "package: --version printed '$printed', not 'rowcast $version'" >&2; exit 1 ;;
esac

# The shipped settings pass the check once the instance's id is given ...
if ! "$program" --check --config "$scratch/etc/rowcast" --serviceId package-check; then
  echo "package: --check refused the shipped settings" >&2
  exit 1
fi
# ... and a directory without settings does not.
mkdir "$scratch/empty"
status=0
"$program" --check --config "$scratch/empty" >/dev/null 2>&1 || status=$?
if [ "$status" -ne 1 ]; then
  echo "package: --check on a directory without settings exited $status, not 1" >&2
  exit 1
fi
echo "package: checked (lintian, --version, --check)"
