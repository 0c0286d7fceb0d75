#!/bin/sh
# Builds the Debian packages from a copy of the work tree:
#   debian/build.sh [OUTDIR [ARCH...]]
# OUTDIR (default out-deb) receives lptbus_<version>_<arch>.deb for each ARCH
# (default: this machine's). Another ARCH is cross-built with Debian's cross
# toolchain (crossbuild-essential-ARCH) and its tests run under qemu-user
# (qemu-user-static); DEB_BUILD_OPTIONS=nocheck builds without the tests.
# The version is the one of project() in CMakeLists.txt: debian/changelog
# is written into the copy from it, never kept in the tree.
set -eu
cd "$(dirname "$0")/.."
out=${1:-out-deb}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- "$(dpkg --print-architecture)"

version=$(sed -n 's/^project(lptbus VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "debian/build.sh: no version in project() of CMakeLists.txt" >&2; exit 1; }
date=$(git log -1 --format=%aD 2>/dev/null || date -R)
case " ${DEB_BUILD_OPTIONS:-} " in
    *" nocheck "*) export DEB_BUILD_PROFILES="${DEB_BUILD_PROFILES:-} nocheck" ;;
esac

mkdir -p "$out"
out=$(cd "$out" && pwd)
for arch in "$@"; do
    src="$out/$arch/lptbus-$version"
    rm -rf "$out/$arch"
    mkdir -p "$src"
    # The tracked and new files as they are in the work tree, not the builds.
    git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"
    cat > "$src/debian/changelog" <<END
lptbus ($version) unstable; urgency=medium

  * Built from the lptbus source tree.

 -- lptbus maintainers <maintainers@users.noreply.c-seed-5cafa5c2.example>  $date
END
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        (cd "$src" && dpkg-buildpackage -b -us -uc -J2)
    else
        (cd "$src" && dpkg-buildpackage -b -us -uc -J2 -a"$arch" -Pcross)
    fi
    mv "$out/$arch"/lptbus_"$version"_"$arch".deb "$out/"
    echo "debian/build.sh: $out/lptbus_${version}_$arch.deb"
done
