# Sourced by the session scripts: a scratch folder of the run's own as HOME and as the XDG config and
# music folders, so that a run never touches the user's settings, takes or keyring. Sets `scratch`.
scratch=$(mktemp -d)
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_MUSIC_DIR="$scratch/music"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_MUSIC_DIR"
unset DBUS_SESSION_BUS_ADDRESS   # the account token goes to the file store in the scratch folder
