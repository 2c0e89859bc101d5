/*
 * Works out per-user folders from the environment first, then the user-dirs.dirs file for music,
 * then fixed names under the home folder. A lookup without a usable absolute path returns an empty
 * juce::File, which its caller takes as the cue to try the next source. Nothing is cached or
 * created, so a changed variable shows at the next call.
 */
#include "platform/UserFolders.h"

namespace qw
{

namespace
{
juce::File homeFolder()
{
    auto home = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    return home.isNotEmpty() && juce::File::isAbsolutePath (home) ? juce::File (home)
                                                                   : juce::File ("~").getLinkedTarget();
}

juce::File absoluteOrEmpty (const juce::String& path)
{
    // A relative path counts as unset, because juce::File expects an absolute one.
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

/** Reads XDG_MUSIC_DIR="$HOME/Music" from user-dirs.dirs; empty when absent. */
juce::File musicFolderFromUserDirs (const juce::File& configFolder)
{
    juce::StringArray lines;
    configFolder.getChildFile ("user-dirs.dirs").readLines (lines);

    for (auto& line : lines)
    {
        auto trimmed = line.trim();
        if (! trimmed.startsWith ("XDG_MUSIC_DIR="))
            continue;

        auto value = trimmed.fromFirstOccurrenceOf ("=", false, false).trim().unquoted();
        // Skipping the six characters of the prefix turns "$HOME/Music" into "Music" below the
        // home folder.
        if (value.startsWith ("$HOME/"))
            return homeFolder().getChildFile (value.substring (6));
        // The first matching line decides, even when its value is unusable and gives an empty
        // file.
        return absoluteOrEmpty (value);
    }
    return {};
}
} // namespace

juce::File userConfigFolder()
{
    auto fromEnv = absoluteOrEmpty (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {}));
    return fromEnv != juce::File() ? fromEnv : homeFolder().getChildFile (".config");
}

juce::File userMusicFolder()
{
    auto fromEnv = absoluteOrEmpty (juce::SystemStats::getEnvironmentVariable ("XDG_MUSIC_DIR", {}));
    if (fromEnv != juce::File())
        return fromEnv;

    auto fromUserDirs = musicFolderFromUserDirs (userConfigFolder());
    return fromUserDirs != juce::File() ? fromUserDirs : homeFolder().getChildFile ("Music");
}

juce::File settingsFileLocation()
{
    return userConfigFolder().getChildFile ("Quenwick").getChildFile ("Quenwick Producer.settings");
}

juce::File takesFolder()
{
    return userMusicFolder().getChildFile ("Quenwick").getChildFile ("Takes");
}

} // namespace qw
