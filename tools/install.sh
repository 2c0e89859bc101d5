#!/usr/bin/env bash
# Builds the plug-in and installs its bundle, without debug information, where VST3 hosts look:
#   tools/install.sh [FOLDER]
# FOLDER is ~/.vst3 unless given; /usr/local/lib/vst3 serves every user of the machine (the build
# runs as you, the install through sudo when you may not write there). An older copy in FOLDER is
# replaced whole; a failed install leaves it as it was.
set -euo pipefail
folder=$(realpath -m "${1:-$HOME/.vst3}")
cd "$(dirname "$0")/.."
tools/build.sh build
as_root=()
if ! mkdir -p "$folder" 2>/dev/null || [ ! -w "$folder" ]; then
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
fi
"${as_root[@]}" cmake --install build --prefix "$folder" --strip
# The install writes its list of files into the build folder: keep that file yours.
[ ${#as_root[@]} -eq 0 ] || sudo chown "$(id -u):$(id -g)" build/install_manifest.txt
echo "Installed $folder/Quenwick Producer.vst3: let the DAW rescan its plug-ins to find it."
