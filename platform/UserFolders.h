#pragma once

#include <juce_core/juce_core.h>

namespace qw
{

/** Where the plug-in keeps its files for the current user.
    Linux: the XDG config folder ($XDG_CONFIG_HOME, else ~/.config) and the XDG music folder
    ($XDG_MUSIC_DIR, else the user-dirs entry, else ~/Music). Any thread. */
juce::File userConfigFolder();
juce::File userMusicFolder();

/** The settings file: "Quenwick/Quenwick Producer.settings" in the config folder. */
juce::File settingsFileLocation();

/** The folder that both take recorders write to: "Quenwick/Takes" in the music folder. */
juce::File takesFolder();

} // namespace qw
