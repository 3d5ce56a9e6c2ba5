#!/usr/bin/env bash
# tests/install/installcheck.sh — checks of the installed suite.
#
#   installcheck.sh MODE BUILD SOURCE WORK
#   prefix    cmake --install BUILD into a fresh prefix: the four programs, the OAuth2 module, the
#             four pages, the example unit and the licence are there, the installed quorbel and
#             brundel show their usage, the installed quorbel finds its module, and the installed
#             pages render without a warning
#   package   cpack -G DEB from BUILD into a fresh folder: the package lists the same files under
#             /usr, names the project as its maintainer and the module's libraries among its
#             dependencies, recommends libsecret-tools (the keyring recipe's secret-tool), and its quorbel and brundel, unpacked, show their usage and quorbel
#             finds its module
#   manpages  every page of SOURCE/man renders without a warning, and the quorbel page names
#             every exit code that report/exitcodes.h defines
#   unit      the example unit installed into a fresh prefix names that prefix's quorbel, names
#             no network-online.target (a user manager has none), and an instance of it passes
#             `systemd-analyze --user verify` without a word; skipped (77) without systemd-analyze
# Each run works in a folder of its own under WORK, removed when the check passes.
set -uo pipefail

mode=$1 build=$2 source=$3 work=$4

programs=(bin/quorbel bin/brundel bin/pelwin bin/tobrinel)
module=lib/quorbel/quorbel-oauth.so
pages=(share/man/man1/quorbel.1 share/man/man1/brundel.1 share/man/man1/pelwin.1
       share/man/man1/tobrinel.1)
unit=share/doc/vorlane-pop-suite/examples/quorbel-receive@.service
licence=share/doc/vorlane-pop-suite/copyright

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

mkdir -p "$work"
dir=$(mktemp -d "$work/$mode.XXXXXX") || exit 1

# Renders a page at a terminal's width with every groff warning on; any word on standard error
# is a fault.
renderPage() {
    local page=$1 said
    said=$(groff -t -ww -man -Tutf8 -z "$page" 2>&1)
    [ -z "$said" ] || fail "groff -ww warns about $page: $said"
    said=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)
    [ -z "$said" ] || fail "man --warnings warns about $page: $said"
}

# The installed programs in `root`/bin must show their usage and end with status 1.
checkUsage() {
    local root=$1 out status
    out=$(cd "$dir" && "$root/bin/quorbel" 2>&1)
    status=$?
    [ "$status" -eq 1 ] || fail "installed quorbel without arguments ended with $status, not 1"
    grep -qxF '   quorbel -r host user password maildir indexfile [cycletime]' <<<"$out" ||
        fail "installed quorbel shows no receive usage line: $out"
    grep -qxF '   quorbel -s host user password [...]' <<<"$out" ||
        fail "installed quorbel shows no send usage line: $out"

    out=$(cd "$dir" && "$root/bin/brundel" 2>&1)
    status=$?
    [ "$status" -eq 1 ] || fail "installed brundel without arguments ended with $status, not 1"
    grep -qxF 'Usage: brundel index_filename message_filename[s]' <<<"$out" ||
        fail "installed brundel shows no usage line: $out"
}

# The installed quorbel in `root`/bin must load the module of `root`/lib/quorbel: an --oauth2 pass
# for a user without tokens then ends with 56 (no token stored), not 60 (no module).
checkModuleFound() {
    local root=$1 out status
    mkdir -p "$dir/config"
    out=$(cd "$dir" && XDG_CONFIG_HOME=$dir/config "$root/bin/quorbel" --oauth2 \
        -s pop3s://localhost nobody - </dev/null 2>&1)
    status=$?
    [ "$status" -eq 56 ] || fail "installed quorbel --oauth2 ended with $status, not 56: $out"
}

checkPrefix() {
    local prefix=$dir/prefix said
    said=$(cmake --install "$build" --prefix "$prefix" 2>&1) || {
        fail "cmake --install failed: $said"
        return
    }
    local file
    for file in "${programs[@]}"; do
        [ -x "$prefix/$file" ] && [ -f "$prefix/$file" ] || fail "$file not installed as a program"
    done
    for file in "${pages[@]}"; do
        if cmp -s "$prefix/$file" "$source/man/$(basename "$file")"; then
            renderPage "$prefix/$file"
        else
            fail "$file not installed, or not the page of man/"
        fi
    done
    sed "s|@BINDIR@|$prefix/bin|g; s|@EXAMPLES_DIR@|$prefix/share/doc/vorlane-pop-suite/examples|g" \
        "$source/packaging/quorbel-receive@.service" | cmp -s "$prefix/$unit" - ||
        fail "$unit not installed, or not the unit of packaging/ with the prefix's paths"
    [ -f "$prefix/$module" ] && [ ! -x "$prefix/$module" ] ||
        fail "$module not installed, or installed executable"
    cmp -s "$prefix/$licence" "$source/LICENSE" || fail "$licence not installed, or not LICENSE"
    checkUsage "$prefix"
    checkModuleFound "$prefix"
}

checkPackage() {
    local said
    said=$(cpack -G DEB -B "$dir/out" --config "$build/CPackConfig.cmake" 2>&1) || {
        fail "cpack -G DEB failed: $said"
        return
    }
    local debs=("$dir"/out/*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        fail "cpack made no single .deb: ${debs[*]}"
        return
    fi
    local deb=${debs[0]} listing
    listing=$(dpkg-deb -c "$deb") || {
        fail "dpkg-deb -c cannot list $deb"
        return
    }
    echo "$listing"
    local file
    for file in "${programs[@]}"; do
        grep -Eq "^-rwxr-xr-x root/root .* \./usr/$file\$" <<<"$listing" ||
            fail "the package holds no program ./usr/$file (mode 0755, owner root)"
    done
    for file in "${pages[@]}" "$module" "$unit" "$licence"; do
        grep -Eq "^-rw-r--r-- root/root .* \./usr/$file\$" <<<"$listing" ||
            fail "the package holds no file ./usr/$file (mode 0644, owner root)"
    done
    [ "$(dpkg-deb -f "$deb" Package)" = vorlane-pop-suite ] || fail "package name is not vorlane-pop-suite"
    [ "$(dpkg-deb -f "$deb" Maintainer)" = "The Vorlane POP suite's maintainers" ] ||
        fail "the maintainer field does not name the project: $(dpkg-deb -f "$deb" Maintainer)"
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -q 'libc6' <<<"$depends" || fail "the package names no library dependencies: $depends"
    # Those of the module too: dpkg-shlibdeps must have read it.
    grep -q 'libcurl4' <<<"$depends" && grep -q 'libsecret-1-0' <<<"$depends" ||
        fail "the package's dependencies lack the module's libcurl and libsecret: $depends"
    # The keyring recipe's secret-tool.
    grep -qw 'libsecret-tools' <<<"$(dpkg-deb -f "$deb" Recommends)" ||
        fail "the package does not recommend libsecret-tools: $(dpkg-deb -f "$deb" Recommends)"

    dpkg-deb -x "$deb" "$dir/unpacked" || {
        fail "dpkg-deb -x cannot unpack $deb"
        return
    }
    cmp -s "$dir/unpacked/usr/$licence" "$source/LICENSE" || fail "the package's $licence is not LICENSE"
    grep -q '^ExecStart=/usr/bin/quorbel ' "$dir/unpacked/usr/$unit" ||
        fail "the package's unit does not start /usr/bin/quorbel: $(grep ExecStart "$dir/unpacked/usr/$unit")"
    checkUsage "$dir/unpacked/usr"
    checkModuleFound "$dir/unpacked/usr"
}

checkManPages() {
    local page
    for page in quorbel brundel pelwin tobrinel; do
        renderPage "$source/man/$page.1"
    done
    # Each status of quorbel is a tagged paragraph ".B N" under EXIT STATUS.
    local statuses codes code
    statuses=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$source/man/quorbel.1")
    codes=$(grep -Eo '= [0-9]+,' "$source/src/report/exitcodes.h" | tr -dc '0-9\n' | sort -un)
    [ -n "$codes" ] || fail "no exit codes found in src/report/exitcodes.h"
    for code in $codes; do
        grep -qx "\.B $code" <<<"$statuses" || fail "quorbel.1 has no exit status $code"
    done
}

checkUnit() {
    if ! command -v systemd-analyze >/dev/null; then
        echo "SKIP: systemd-analyze is not installed (Debian package systemd), so the unit cannot be verified"
        rm -rf "$dir"
        exit 77
    fi
    local prefix=$dir/prefix said
    said=$(cmake --install "$build" --prefix "$prefix" 2>&1) || {
        fail "cmake --install failed: $said"
        return
    }
    grep -q "^ExecStart=$prefix/bin/quorbel " "$prefix/$unit" ||
        fail "the installed unit does not start $prefix/bin/quorbel"
    grep -v '^#' "$prefix/$unit" | grep -q 'network-online' &&
        fail "the unit names network-online.target, which a user manager does not have"
    # An instance as a user would enable it; its own runtime folder, and the installed page
    # for the Documentation= line.
    mkdir -p "$dir/units" "$dir/runtime" && chmod 700 "$dir/runtime"
    cp "$prefix/$unit" "$dir/units/quorbel-receive@jdoe.service"
    said=$(cd "$dir/units" && XDG_RUNTIME_DIR=$dir/runtime MANPATH=$prefix/share/man \
        systemd-analyze --user verify ./quorbel-receive@jdoe.service 2>&1) ||
        fail "systemd-analyze verify refuses the unit: $said"
    [ -z "$said" ] || fail "systemd-analyze verify warns about the unit: $said"
}

case $mode in
prefix) checkPrefix ;;
unit) checkUnit ;;
package) checkPackage ;;
manpages) checkManPages ;;
*)
    echo "usage: installcheck.sh prefix|package|manpages|unit BUILD SOURCE WORK" >&2
    exit 2
    ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s); the files are left in $dir" >&2
    exit 1
fi
rm -rf "$dir"
exit 0
