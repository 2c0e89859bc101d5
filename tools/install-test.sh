#!/usr/bin/env bash
# Installs the built bundle with `cmake --install` into scratch plug-in folders and checks what each
# folder holds afterwards, then loads the installed copy in the headless host.
#   tools/install-test.sh CMAKE BUILD_DIR BUNDLE HOST
# Installs that succeed leave exactly the built bundle (every file, nothing else, no staging folder);
# installs that fail leave the older copy byte for byte as it was.
set -euo pipefail
cmake="$1"; build="$2"; bundle="$3"; host="$4"
tools="$(cd "$(dirname "$0")" && pwd)"
name=$(basename "$bundle")
binary="Contents/x86_64-linux/${name%.vst3}.so"

. "$tools/scratch-home.sh"
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

install_into() { "$cmake" --install "$build" --prefix "$1" "${@:2}" > "$scratch/install.log" 2>&1; }

# An older install: an old binary, a file the new bundle does not have, a manifest it does not make.
plant_older_copy() {
    mkdir -p "$1/Contents/x86_64-linux" "$1/Contents/Resources"
    echo "an older build" > "$1/$binary"
    echo "left from an older build" > "$1/Contents/x86_64-linux/helper.so"
    echo '{}' > "$1/Contents/Resources/moduleinfo.json"
}

check_whole() {   # LABEL FOLDER: the folder holds the built bundle whole and nothing of an install's own
    local label="$1" folder="$2"
    [ -d "$folder/$name" ] && [ ! -L "$folder/$name" ] || { fail "$label: no bundle folder at $folder/$name"; return; }
    diff -r "$bundle" "$folder/$name" > "$scratch/diff.log" 2>&1 || { fail "$label: the installed bundle differs from the built one"; cat "$scratch/diff.log"; }
    check_no_staging "$label" "$folder"
}

check_no_staging() {
    local left
    left=$(find "$2" -mindepth 1 -maxdepth 1 -name ".$name*")
    [ -z "$left" ] || fail "$1: left behind: $left"
}

# Installs that succeed, each into a folder the case sets up: a new one, one with an older copy, and
# one with a developer's link to a bundle elsewhere (replaced by a copy; what it points to stays).
echo "== installs that succeed"
into_new_folder() { :; }
over_older_copy() { plant_older_copy "$1/$name"; }
over_link() { plant_older_copy "$scratch/elsewhere/$name"; mkdir -p "$1"; ln -s "$scratch/elsewhere/$name" "$1/$name"; }
for case in into_new_folder over_older_copy over_link; do
    folder="$scratch/$case/vst3"
    "$case" "$folder"
    install_into "$folder" || { cat "$scratch/install.log"; fail "$case: the install failed"; }
    check_whole "$case" "$folder"
done
[ "$(cat "$scratch/elsewhere/$name/$binary")" = "an older build" ] || fail "over_link: the folder it pointed to was changed"

# Installs that fail leave the older copy byte for byte as it was.
echo "== installs that fail"
write_fails() { (trap '' XFSZ; ulimit -f 1024; install_into "$1"); }   # writes stop at 1 MiB
read_only() {
    chmod a-w "$1"
    if [ "$(id -u)" -eq 0 ]; then   # root writes anywhere: install as a user without rights
        chmod 755 "$scratch" "$(dirname "$1")"
        setpriv --reuid=65534 --regid=65534 --clear-groups "$cmake" --install "$build" --prefix "$1" \
            > "$scratch/install.log" 2>&1
    else
        install_into "$1"
    fi
}
# Each case: how the install runs, and where the older copy is (an install stopped between its two
# renames leaves it aside, in the hidden sibling).
cases=("write_fails $name" "read_only $name" "write_fails .$name.old")
for n in "${!cases[@]}"; do
    read -r run older <<< "${cases[$n]}"
    case="$run, older copy at $older"
    folder="$scratch/case$n/vst3"
    plant_older_copy "$folder/$older"
    cp -R "$folder/$older" "$scratch/case$n/before"
    if "$run" "$folder"; then
        fail "$case: the install succeeded"
    elif ! tr -s ' \n' ' ' < "$scratch/install.log" | grep -q "is left as it was"; then
        fail "$case: the install failed for another reason"; cat "$scratch/install.log"
    fi
    chmod u+w "$folder"
    diff -r "$scratch/case$n/before" "$folder/$name" > "$scratch/diff.log" 2>&1 || { fail "$case: the older copy changed"; cat "$scratch/diff.log"; }
    check_no_staging "$case" "$folder"
done

# What a user installs (stripped), loaded by the host from the installed copy.
echo "== the headless host loads the installed bundle"
stripped="$scratch/stripped"
install_into "$stripped" --strip || { cat "$scratch/install.log"; fail "stripped: the install failed"; }
[ "$(cd "$bundle" && find . | sort)" = "$(cd "$stripped/$name" && find . | sort)" ] || fail "stripped: not the built bundle's files"
"$tools/run-host.sh" "$host" --plugin "$stripped/$name" --check > "$scratch/host.log" 2>&1 || true
grep -qF "ok: the bundle holds one plug-in class ($stripped/$name)" "$scratch/host.log" \
    && grep -q "result: all checks passed" "$scratch/host.log" || { cat "$scratch/host.log"; fail "the host did not load the installed bundle"; }

[ "$failures" -eq 0 ] || { echo "install: $failures check(s) failed"; exit 1; }
echo "install: passed"
