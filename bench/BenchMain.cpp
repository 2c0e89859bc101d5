#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdlib>

// Settings and takes written by benchmarked code go to a folder of the run's own.
int main (int argc, char** argv)
{
    auto root = juce::File::createTempFile ("quenwick-bench");
    // The fakes write to sockets their peers may already have closed: a failed write, not a signal.
    std::signal (SIGPIPE, SIG_IGN);
    root.createDirectory();
    setenv ("XDG_CONFIG_HOME", root.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_MUSIC_DIR", root.getChildFile ("music").getFullPathName().toRawUTF8(), 1);

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    root.deleteRecursively();
    return 0;
}
