// A headless VST3 host for the plug-in: loads the built bundle through JUCE's VST3 hosting, checks
// what a DAW sees of it, plays blocks under a scripted play head and reports what happened.
//
//   quenwick-host [--plugin PATH] [--check] [--snapshot FILE.png] [--session SECONDS] [--live SECONDS]
//
// The script runs on a thread of its own that acts as the host's audio thread; everything a DAW
// does on its message thread (creating the instance, state, the editor) is posted there.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include "XWindowCapture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <vector>

namespace
{

// Each play method keeps one of these on its own stack, attaches it with setPlayHead and sets it
// back to nullptr before returning, so the plug-in is not left pointing at a dead object. The
// script thread fills it before the processBlock call that may read it.
struct ScriptedPlayHead final : public juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        // An empty result means the host gives no position at all. That is a different case from a
        // PositionInfo that is there but lacks its tempo or time signature, and playTransport
        // plays both.
        if (! hasPosition)
            return {};
        return info;
    }

    bool hasPosition = true;
    PositionInfo info;
};

// Play methods call the plug-in directly from this thread, while anything that creates, saves,
// restores or destroys goes through onMessageThread. The message loop therefore has to be running
// before the thread starts, and the owner must stop the thread before deleting the object.
class HostScript final : public juce::Thread
{
public:
    HostScript (juce::String pluginPathIn, bool strictIn, juce::File snapshotIn, double sessionSecondsIn)
        : juce::Thread ("host script"), pluginPath (std::move (pluginPathIn)), strict (strictIn),
          snapshotFile (std::move (snapshotIn)), sessionSeconds (sessionSecondsIn)
    {
    }

    // Counts failed checks from this thread and from lambdas on the message thread. The two do not
    // overlap, because the script thread waits while such a lambda runs. HostApplication::shutdown
    // turns the count into the exit code.
    int failures = 0;

    void run() override
    {
        // script() may return early when there is no plug-in to work with; the result line and the
        // quit below still follow.
        script();
        say (failures == 0 ? "result: all checks passed" : "result: " + juce::String (failures) + " check(s) failed");
        // Quitting is posted and not waited for, so this thread can finish while the message
        // thread goes on to shutdown(), which in turn waits for the thread.
        juce::MessageManager::callAsync ([] { juce::JUCEApplicationBase::quit(); });
    }

private:
    // std::endl flushes every line, so the report up to that point is already out if the plug-in
    // brings the process down.
    void say (const juce::String& line) { std::cout << line << std::endl; }

    // A failed check is counted and printed in either mode; strict only adds the "ok" lines. It
    // never stops the script, so a caller that cannot go on without the checked thing has to
    // return by itself.
    void check (bool ok, const juce::String& what)
    {
        if (! ok)
        {
            ++failures;
            say ("FAIL: " + what);
        }
        else if (strict)
            say ("ok: " + what);
    }

    /** Runs f on the message thread and waits for it. */
    void onMessageThread (std::function<void()> f)
    {
        // The posted lambda refers to f and done on this stack frame, so the wait below must last
        // until the lambda is through. Calling this method from the message thread would block for
        // good, as the lambda could not be run.
        juce::WaitableEvent done;
        juce::MessageManager::callAsync ([&] {
            f();
            done.signal();
        });
        // There is no timeout: a slow bundle scan or instance creation simply holds the script.
        // Once the wait ends, results that f wrote through its captures can be used.
        done.wait();
    }

    // Holds up the script thread only; the message loop keeps running, which the waits after a
    // state restore and after showing the editor rely on.
    void pause (int ms) { juce::Thread::sleep (ms); }

    void script()
    {
        juce::AudioPluginFormatManager formats;
        // The manager takes ownership of the format. It is the only one added, which is why
        // getFormat (0) below is the VST3 one.
        formats.addFormat (new juce::VST3PluginFormat());

        juce::OwnedArray<juce::PluginDescription> found;
        onMessageThread ([&] { formats.getFormat (0)->findAllTypesForFile (found, pluginPath); });
        // Two classes in the bundle fail this check, yet the script goes on with the first; only
        // an empty result ends it.
        check (found.size() == 1, "the bundle holds one plug-in class (" + pluginPath + ")");
        if (found.isEmpty())
            return;

        auto desc = *found[0];
        say ("loaded: " + desc.name + " by " + desc.manufacturerName + " " + desc.version + " (" + desc.category + ")");
        // These comparisons are exact, so changing the plug-in's name, vendor or version means
        // changing the strings here as well, or the run ends with exit code 1.
        check (desc.name == "Quenwick Producer", "name");
        check (desc.manufacturerName == "Quenwick", "vendor");
        check (desc.version == "0.2.15", "version");
        check (desc.category.contains ("Fx"), "category Fx");
        check (! desc.isInstrument, "not an instrument");

        std::unique_ptr<juce::AudioPluginInstance> plugin;
        juce::String error;
        // The 48 kHz and 512 samples are only starting values, since each play method sets its own
        // rate and block size before playing. On failure error holds the reason, which the check
        // then prints.
        onMessageThread ([&] { plugin = formats.createPluginInstance (desc, 48000.0, 512, error); });
        check (plugin != nullptr, "instance created " + error);
        if (plugin == nullptr)
            return;

        onMessageThread ([&] {
            check (plugin->getName() == "Quenwick Producer", "instance name");
            check (! plugin->acceptsMidi() && ! plugin->producesMidi(), "no MIDI");
            check (plugin->getTailLengthSeconds() == 0.0, "zero tail");
            check (plugin->getNumPrograms() <= 1, "one program (VST3 lists no program parameter for one)");
            check (plugin->hasEditor(), "has an editor");
            int ownParameters = 0;
            // Parameters with "bypass" in their name, in any case, are left out of the count. The
            // others are printed by name, so a failing count shows what caused it.
            for (auto* p : plugin->getParameters())
                if (! p->getName (64).containsIgnoreCase ("bypass"))
                {
                    ++ownParameters;
                    say ("parameter: " + p->getName (64));
                }
            check (ownParameters == 0, "no parameters of its own");
            check (plugin->getBusCount (true) == 1 && plugin->getBusCount (false) == 1, "one bus each way");
            // A missing bus is already reported by the count above; the null tests here only avoid
            // reading through it.
            if (auto* in = plugin->getBus (true, 0))
                check (in->getName() == "Input" && in->getCurrentLayout() == juce::AudioChannelSet::stereo(),
                       "stereo Input bus");
            if (auto* out = plugin->getBus (false, 0))
                check (out->getName() == "Output" && out->getCurrentLayout() == juce::AudioChannelSet::stereo(),
                       "stereo Output bus");
            // One mono bus each way matches the plug-in's bus count, so only the channel layout is
            // being put to the test. The check passes when the plug-in says no.
            juce::AudioProcessor::BusesLayout mono;
            mono.inputBuses.add (juce::AudioChannelSet::mono());
            mono.outputBuses.add (juce::AudioChannelSet::mono());
            check (! plugin->checkBusesLayoutSupported (mono), "mono layout refused");
        });

        // A session comes first, so that the beat the artist hears starts with it.
        if (sessionSeconds > 0)
            playSession (*plugin);
        if (voiceSeconds > 0)
            playLive (*plugin);
        // Runs whatever the options, on the same instance that a session or live part has used and
        // released before.
        playTransport (*plugin);
        roundTripState (formats, desc, *plugin);
        openEditor (*plugin);

        // The instance is destroyed on the message thread and while formats still exists.
        // reportTakes comes after it, so it lists the folder as it stands once the plug-in is
        // gone.
        onMessageThread ([&] { plugin.reset(); });
        say ("released");
        if (sessionSeconds > 0)
            reportTakes();
    }

    /** The take files the session left in the user's music folder, as a DAW user would find them. */
    void reportTakes()
    {
        // An unset or empty variable falls back to Music in the home directory, giving
        // ~/Music/Quenwick/Takes.
        auto music = juce::SystemStats::getEnvironmentVariable ("XDG_MUSIC_DIR", {});
        const auto folder = (music.isNotEmpty() ? juce::File (music) : juce::File ("~/Music")).getChildFile ("Quenwick/Takes");
        // Subfolders are not searched. A folder that does not exist gives an empty list and so
        // ends in the "none" line, not in a failure.
        auto files = folder.findChildFiles (juce::File::findFiles, false, "*.wav");
        // The directory listing comes in no fixed order; sorting by path keeps reports comparable
        // between runs.
        files.sort();
        juce::WavAudioFormat wav;
        for (const auto& file : files)
        {
            // The reader owns the stream, and passing true has the stream deleted when no reader
            // can be made, so neither path leaks it.
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
            if (reader == nullptr)
            {
                // An unreadable take is reported but not counted as a failure, and the remaining
                // files are still listed.
                say ("take: " + file.getFullPathName() + " cannot be read");
                continue;
            }
            const auto sidecar = file.withFileExtension ("json");
            // The length in seconds uses the file's own rate: 96000 samples at 48000 Hz print as
            // 2.00 s.
            say ("take: " + file.getFullPathName() + ", " + juce::String (reader->lengthInSamples) + " samples ("
                 + juce::String ((double) reader->lengthInSamples / reader->sampleRate, 2) + " s) at "
                 + juce::String (reader->sampleRate, 0) + " Hz, " + juce::String (reader->bitsPerSample) + "-bit, "
                 + (sidecar.existsAsFile() ? "sidecar " + sidecar.getFileName() : juce::String ("no sidecar")));
        }
        if (files.isEmpty())
            say ("take: none in " + folder.getFullPathName());
    }

    void playTransport (juce::AudioPluginInstance& plugin)
    {
        constexpr int blockSize = 512;
        constexpr double rate = 48000.0;
        ScriptedPlayHead head;
        // The order matters: play head, rate and block size, prepare, blocks, release, and last
        // the play head taken away again.
        plugin.setPlayHead (&head);
        plugin.setRateAndBufferSizeDetails (rate, blockSize);
        plugin.prepareToPlay (rate, blockSize);

        juce::AudioBuffer<float> buffer (2, blockSize), expected (2, blockSize);
        juce::MidiBuffer midi;
        bool exact = true;
        // Moves on only in playing blocks, so a stopped step repeats the same position and the
        // same piece of the tone. The three playing steps have 200 + 40 + 40 blocks, which makes
        // 280 blocks or 143360 samples.
        int64_t samplePos = 0;
        int blocksPlayed = 0;

        // withTempo and withSig decide whether bpm and num/den are sent at all; the zeros in the
        // table are fillers that do not reach the plug-in.
        struct Step { bool hasPosition, playing, withTempo, withSig; double bpm; int num, den; int blocks; };
        // The steps follow each other on one prepared instance, so each change of tempo, signature
        // or position reaches the plug-in in mid-stream, without a new prepare.
        const Step steps[] = {
            { true, false, true, true, 120.0, 4, 4, 20 },
            { true, true, true, true, 128.0, 4, 4, 200 },
            { true, true, false, true, 0.0, 3, 4, 40 },    // tempo missing
            { true, true, true, false, 90.0, 0, 0, 40 },   // time signature missing
            { false, false, false, false, 0.0, 0, 0, 20 }, // no position at all
            { true, false, true, true, 128.0, 6, 8, 20 },
        };

        for (auto& step : steps)
        {
            for (int b = 0; b < step.blocks; ++b)
            {
                head.hasPosition = step.hasPosition;
                juce::AudioPlayHead::PositionInfo info;
                info.setIsPlaying (step.playing);
                info.setTimeInSamples (samplePos);
                // A step without tempo still sends a quarter-note position, worked out at 120 BPM.
                // As it is computed from the start each time, it jumps when the tempo changes: at
                // sample 102400 it would be about 4.55 at 128 BPM but is sent as about 4.27 when
                // the tempo goes missing.
                const double bpmForPos = step.withTempo ? step.bpm : 120.0;
                info.setPpqPosition ((double) samplePos / rate * bpmForPos / 60.0);
                if (step.withTempo)
                    info.setBpm (step.bpm);
                if (step.withSig)
                    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { step.num, step.den });
                head.info = info;

                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < blockSize; ++i)
                    {
                        const auto t = (double) (samplePos + i) / rate;
                        // The left channel gets 220 Hz and the right 330 Hz, so swapped or mixed
                        // channels show up in the comparison. The same float goes into both
                        // buffers, so any differing bit comes from the plug-in.
                        const auto v = (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * (220.0 + 110.0 * c) * t));
                        buffer.setSample (c, i, v);
                        expected.setSample (c, i, v);
                    }

                plugin.processBlock (buffer, midi);

                // Comparing bytes is stricter than comparing values: 0.0 turned into -0.0 counts
                // as a change. Once false, exact stays false for the rest of the run.
                for (int c = 0; c < 2; ++c)
                    exact = exact && std::memcmp (buffer.getReadPointer (c), expected.getReadPointer (c),
                                                  sizeof (float) * blockSize) == 0;
                if (step.playing)
                {
                    samplePos += blockSize;
                    ++blocksPlayed;
                }
            }
            // Comes once per step, not per block; within a step the blocks run as fast as the
            // plug-in takes them.
            pause (2);
        }

        // After a session the artist may still be sending takes back, which the plug-in rightly adds.
        if (sessionSeconds <= 0)
            check (exact, "audio passes through bit-exactly");
        say ("transport: played " + juce::String (blocksPlayed) + " blocks of " + juce::String (blockSize)
             + " at 48 kHz through tempo, time-signature and missing-position changes");
        plugin.releaseResources();
        plugin.setPlayHead (nullptr);
    }

    /** Plays the transport in real time for a while, as a DAW does during a session, with a beat of
        clicks on every quarter note over a low tone, and listens for what the plug-in adds to it. */
    void playSession (juce::AudioPluginInstance& plugin)
    {
        constexpr int blockSize = 480;
        constexpr double rate = 48000.0, bpm = 120.0;
        ScriptedPlayHead head;
        plugin.setPlayHead (&head);
        plugin.setRateAndBufferSizeDetails (rate, blockSize);
        plugin.prepareToPlay (rate, blockSize);

        juce::AudioBuffer<float> buffer (2, blockSize), input (2, blockSize);
        juce::MidiBuffer midi;
        // A block lasts 10 ms, so 30 s give 3000 blocks, and the second prepare falls at block
        // 2000, 20 s in.
        const int blocks = (int) (sessionSeconds * rate / blockSize);
        // Two thirds in, the host prepares the plug-in again while the transport plays on, as a DAW
        // does after a render: the beat so far must reach the artist whole and ended, and the rest
        // as a stream of its own.
        const int preparedAgainAt = blocks * 2 / 3;
        // Only the announced maximum changes; the blocks themselves stay at 480 samples, which
        // fits within it.
        constexpr int renderBlockSize = 1024;
        // One entry per prepare, with the last one counting the current stream. A 30 s session
        // ends with 960000 and 480000 samples.
        std::vector<int64_t> streamSamples { 0 };
        int64_t time = 0;
        double returnedSeconds = 0.0, firstReturn = -1.0;
        auto next = juce::Time::getMillisecondCounterHiRes();

        say ("session: playing " + juce::String (sessionSeconds, 1) + " s in real time at 120 BPM");
        for (int b = 0; b < blocks && ! threadShouldExit(); ++b)
        {
            // With a single block the two-thirds point rounds down to 0, and the test for b > 0
            // avoids preparing twice before anything has played.
            if (b == preparedAgainAt && b > 0)
            {
                say ("session: prepared again after " + juce::String ((double) time / rate, 2)
                     + " s, as after a render, while the transport plays on");
                // (The hosting layer skips a prepare that changes neither rate nor block size.)
                plugin.prepareToPlay (rate, renderBlockSize);
                streamSamples.push_back (0);
            }

            juce::AudioPlayHead::PositionInfo info;
            info.setIsPlaying (true);
            info.setTimeInSamples (time);
            // At 120 BPM there are two quarter notes a second, so sample 24000 is position 1.0,
            // just where the second click starts.
            info.setPpqPosition ((double) time / rate * bpm / 60.0);
            info.setBpm (bpm);
            info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
            head.info = info;

            for (int i = 0; i < blockSize; ++i)
            {
                // Time is taken from the start of the session, not of the block, so both tones run
                // on without a jump at block edges or across the second prepare.
                const auto t = (double) (time + i) / rate;
                const auto sinceBeat = std::fmod (t, 60.0 / bpm);
                // The click is a 1500 Hz burst in the first 10 ms of every half second. Click and
                // low tone together stay within 0.8, below full scale.
                const auto click = sinceBeat < 0.01 ? 0.6 * std::sin (2.0 * juce::MathConstants<double>::pi * 1500.0 * t) : 0.0;
                const auto v = (float) (click + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * t));
                for (int c = 0; c < 2; ++c)
                    buffer.setSample (c, i, v);
            }
            // processBlock works in place, so the input has to be copied first to have something
            // to compare with.
            input.makeCopyOf (buffer);
            plugin.processBlock (buffer, midi);
            streamSamples.back() += blockSize;

            double added = 0.0;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    added = juce::jmax (added, (double) std::abs (buffer.getSample (c, i) - input.getSample (c, i)));
            // A block counts as heard when any sample in either channel differs by more than 0.01.
            // It then adds its full 10 ms, so returnedSeconds leaves out gaps and very quiet
            // passages.
            if (added > 0.01)
            {
                returnedSeconds += blockSize / rate;
                // -1 stands for nothing heard yet, because 0.00 s is a possible first time.
                if (firstReturn < 0.0)
                    firstReturn = (double) time / rate;
            }
            time += blockSize;

            // The deadline moves by exactly one block length and is not reset to the current time,
            // so a late block is made up by shorter waits and the session keeps to real time on
            // average.
            next += 1000.0 * blockSize / rate;
            const auto wait = next - juce::Time::getMillisecondCounterHiRes();
            // Waits of 1 ms or less are skipped, and the cast rounds down, so a wait of 9.7 ms
            // sleeps 9; the next deadline takes up the difference.
            if (wait > 1.0)
                juce::Thread::sleep ((int) wait);
        }

        // The transport stops: what the artist sent plays out of the jitter buffer, then nothing more.
        int drainBlocks = 0;
        // At most 500 blocks, or 5 s of audio, are drained, without real-time pacing. The input is
        // silence, so whatever is left in the buffer comes from the plug-in.
        for (; drainBlocks < (int) (5.0 * rate / blockSize); ++drainBlocks)
        {
            juce::AudioPlayHead::PositionInfo stopped;
            stopped.setIsPlaying (false);
            stopped.setTimeInSamples (time);
            head.info = stopped;
            buffer.clear();
            plugin.processBlock (buffer, midi);
            // The first block silent in both channels ends the drain before it is counted: three
            // sounding blocks and then silence report 0.03 s.
            if (buffer.getMagnitude (0, blockSize) == 0.0f && buffer.getMagnitude (1, blockSize) == 0.0f)
                break;
        }

        // What was heard is only reported, not checked, so a session in which no artist plays does
        // not fail the run.
        if (firstReturn >= 0.0)
            say ("session: the artist's audio was heard from " + juce::String (firstReturn, 2) + " s, for "
                 + juce::String (returnedSeconds, 2) + " s in all; it played out "
                 + juce::String (drainBlocks * blockSize / rate, 2) + " s after the stop");
        else
            say ("session: no returned audio was heard");
        for (size_t s = 0; s < streamSamples.size(); ++s)
            say ("session: beat stream " + juce::String ((int) s + 1) + " of " + juce::String (streamSamples[s])
                 + " samples played");
        plugin.releaseResources();
        plugin.setPlayHead (nullptr);
    }

    // Each way of not finding the plug-in's bytes returns an empty string, which roundTripState's
    // check of the text then reports as a failure.
    static juce::String pluginBytesOf (const juce::MemoryBlock& hostState)
    {
        // JUCE's VST3 host wraps the component state as binary XML,
        // <VST3PluginState><IComponent>base64...; the plug-in's own bytes start that stream and
        // the framework's private data follows them.
        auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        if (xml == nullptr)
            return {};
        auto* component = xml->getChildByName ("IComponent");
        if (component == nullptr)
            return {};
        juce::MemoryBlock bytes;
        bytes.fromBase64Encoding (component->getAllSubText());
        auto text = bytes.toString();
        // The marker itself is cut off too, and the match is case-sensitive. Without a marker the
        // whole text is returned.
        return text.upToFirstOccurrenceOf ("JUCEPrivateData", false, false);
    }

    void roundTripState (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& desc,
                         juce::AudioPluginInstance& plugin)
    {
        juce::MemoryBlock state;
        onMessageThread ([&] { plugin.getStateInformation (state); });
        const auto text = pluginBytesOf (state);
        // The first line takes 15 characters with its newline and the P is the 16th; 36 characters
        // of id and a final newline make 53. Anything more in the state, or less, fails the check.
        check (text.startsWith ("quenwick-links\nP") && text.length() == 16 + 36 + 1 && text.endsWithChar ('\n'),
               "state text of a fresh project");
        // The end index is exclusive, so this takes characters 16 to 51 and leaves out the newline
        // at 52.
        const auto id = text.substring (16, 52);
        say ("state: project " + id);

        std::unique_ptr<juce::AudioPluginInstance> second;
        juce::String error;
        // The second instance is created and given the state in one go on the message thread,
        // while the first is still alive.
        onMessageThread ([&] {
            second = formats.createPluginInstance (desc, 48000.0, 512, error);
            if (second != nullptr)
                second->setStateInformation (state.getData(), (int) state.getSize());
        });
        check (second != nullptr, "second instance");
        if (second == nullptr)
            return;

        pause (200); // the restored state is applied on the plug-in's message thread
        juce::MemoryBlock restored;
        onMessageThread ([&] { second->getStateInformation (restored); });
        // Only the plug-in's own text is compared; the framework's private data may differ between
        // the two instances.
        check (pluginBytesOf (restored) == text, "state survives a save and restore in another instance");
        // Reset here so that the instance goes on the message thread, and not on this one when the
        // pointer leaves scope.
        onMessageThread ([&] { second.reset(); });
    }

    /** Opens the editor as a DAW does. With a snapshot file and a display, the editor is shown in
        a window of its own and, once the plug-in has painted its view (an X window of its own inside
        the host's), the window's pixels are read from the X server and written as a PNG. */
    void openEditor (juce::AudioPluginInstance& plugin)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor;
        bool shown = false;
        onMessageThread ([&] {
            // The caller owns the returned editor. It must be deleted before the plug-in it
            // belongs to, which the reset at the end of this method sees to.
            editor.reset (plugin.createEditorIfNeeded());
            check (editor != nullptr, "editor created");
            if (editor == nullptr)
                return;
            say ("editor: " + juce::String (editor->getWidth()) + "x" + juce::String (editor->getHeight()));
            // Without a snapshot file or a display, creating the editor and printing its size is
            // the whole test, so it also works on a machine with no screen.
            if (snapshotFile == juce::File() || juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
                return;
            editor->setTopLeftPosition (20, 20);
            editor->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
            editor->setVisible (true);
            editor->toFront (false);
            shown = true;
        });

        if (shown)
        {
            // This wait has to be outside onMessageThread: inside, it would hold up the very loop
            // that does the painting.
            pause (1500); // the message loop runs meanwhile: the plug-in attaches and paints its view
            unsigned long window = 0;
            onMessageThread ([&] {
                // Without a peer the handle stays 0, and the check below reports it in place of a
                // capture.
                if (auto* peer = editor->getPeer())
                    window = (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle();
            });
            check (window != 0, "the editor has a window on the screen");
            if (window != 0)
                writeLiveSnapshot (qwhost::captureXWindow (window));
        }
        // Also covers the paths where the editor was not created or not shown; resetting an empty
        // pointer does nothing.
        onMessageThread ([&] { editor.reset(); });
    }

    void writeLiveSnapshot (const qwhost::CapturedPixels& pixels)
    {
        check (pixels.error.empty() && pixels.width > 0 && pixels.height > 0,
               "the live editor's pixels were read from the X server " + juce::String (pixels.error));
        // Ends only when there are no pixels to work on; the check above has by then printed the
        // capture's error text.
        if (pixels.argb.empty())
            return;

        // The image is not cleared first, because the loops below set every pixel.
        juce::Image image (juce::Image::ARGB, pixels.width, pixels.height, false);
        {
            // The inner scope ends the write access before the image is read for the PNG.
            juce::Image::BitmapData data (image, juce::Image::BitmapData::writeOnly);
            for (int y = 0; y < pixels.height; ++y)
                for (int x = 0; x < pixels.width; ++x)
                    data.setPixelColour (x, y, juce::Colour (pixels.argb[(size_t) (y * pixels.width + x)]));
        }
        // A capture that missed the plug-in's window comes back as one colour (black, as a rule).
        const auto first = pixels.argb.front();
        const auto varied = std::any_of (pixels.argb.begin(), pixels.argb.end(), [first] (uint32_t p) { return p != first; });
        // A failure here does not stop the writing, so the one-colour image can still be looked
        // at.
        check (varied, "the live editor's image is not all one colour (#" + juce::String::toHexString ((int) first) + ")");

        snapshotFile.getParentDirectory().createDirectory();
        // JUCE's FileOutputStream writes on at the end of an existing file, so an older snapshot
        // has to go first or the new PNG would land behind it.
        snapshotFile.deleteFile();
        juce::FileOutputStream out (snapshotFile);
        juce::PNGImageFormat png;
        const bool written = out.openedOk() && png.writeImageToStream (image, out);
        check (written, "the live editor's image written to " + snapshotFile.getFullPathName());
        if (written)
            say ("editor snapshot: " + snapshotFile.getFullPathName() + " (" + juce::String (pixels.width) + "x"
                 + juce::String (pixels.height) + ", live from the screen)");
    }

    juce::String pluginPath;
    bool strict;
    juce::File snapshotFile;
    double sessionSeconds;

public:
    // Set from outside after construction and before startThread, since script() reads it on the
    // new thread. At 0 the live part is skipped.
    double voiceSeconds = 0.0;

private:
    /** The transport stopped while the producer plays live (a 220 Hz tone), in real time, listening
        for the artist's voice that the plug-in adds to the output. */
    void playLive (juce::AudioPluginInstance& plugin)
    {
        constexpr int blockSize = 480;
        constexpr double rate = 48000.0;
        ScriptedPlayHead head;
        // Carries nothing but the stopped state: no time, tempo or signature. It does not change
        // during the run, so it is attached once and not per block.
        juce::AudioPlayHead::PositionInfo stopped;
        stopped.setIsPlaying (false);
        head.info = stopped;
        plugin.setPlayHead (&head);
        plugin.setRateAndBufferSizeDetails (rate, blockSize);
        plugin.prepareToPlay (rate, blockSize);

        juce::AudioBuffer<float> buffer (2, blockSize), input (2, blockSize);
        juce::MidiBuffer midi;
        // Counts on although the transport stands still; it keeps the tone continuous and times
        // the first return.
        int64_t time = 0;
        double heardSeconds = 0.0, firstHeard = -1.0;
        auto next = juce::Time::getMillisecondCounterHiRes();
        say ("live: playing " + juce::String (voiceSeconds, 1) + " s with the transport stopped");
        // threadShouldExit is asked before every block, so a quit in the middle ends the loop
        // within about one block of 10 ms.
        for (int b = 0; b < (int) (voiceSeconds * rate / blockSize) && ! threadShouldExit(); ++b)
        {
            for (int i = 0; i < blockSize; ++i)
                for (int c = 0; c < 2; ++c)
                    buffer.setSample (c, i, (float) (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * (double) (time + i) / rate)));
            input.makeCopyOf (buffer);
            plugin.processBlock (buffer, midi);
            double added = 0.0;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < blockSize; ++i)
                    added = juce::jmax (added, (double) std::abs (buffer.getSample (c, i) - input.getSample (c, i)));
            // Same measure as in playSession: a difference above 0.01 marks the whole block as
            // heard.
            if (added > 0.01)
            {
                heardSeconds += blockSize / rate;
                if (firstHeard < 0.0)
                    firstHeard = (double) time / rate;
            }
            time += blockSize;
            next += 1000.0 * blockSize / rate;
            const auto wait = next - juce::Time::getMillisecondCounterHiRes();
            if (wait > 1.0)
                juce::Thread::sleep ((int) wait);
        }
        if (firstHeard >= 0.0)
            say ("live: the artist's voice was heard from " + juce::String (firstHeard, 2) + " s, for "
                 + juce::String (heardSeconds, 2) + " s in all");
        else
            say ("live: the artist's voice was not heard");
        plugin.releaseResources();
        plugin.setPlayHead (nullptr);
    }
};

// Lives on the message thread. initialise() only starts the script and returns, so that the
// message loop can serve the calls the script posts; shutdown() collects the result.
class HostApplication final : public juce::JUCEApplicationBase
{
public:
    const juce::String getApplicationName() override { return "quenwick-host"; }
    const juce::String getApplicationVersion() override { return "0.2.15"; }
    // Lets several runs go on side by side, each with its own process and exit code.
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}
    void suspended() override {}
    void resumed() override {}
    void systemRequestedQuit() override { quit(); }
    void unhandledException (const std::exception*, const juce::String&, int) override {}

    void initialise (const juce::String&) override
    {
        auto args = getCommandLineParameterArray();
        // The default comes from the build; --plugin replaces it.
        juce::String pluginPath = QW_BUNDLE_PATH;
        // A relative --snapshot path is taken from the current directory and an absolute one is
        // used as it is. Left empty, it tells openEditor to take no snapshot.
        juce::File snapshot;
        bool strict = false;
        double sessionSeconds = 0.0, voiceSeconds = 0.0;
        for (int i = 0; i < args.size(); ++i)
        {
            // An option that needs a value only matches when another argument follows, and ++i
            // then consumes that argument. As the last word on the line it is ignored, as are
            // unknown options.
            if (args[i] == "--plugin" && i + 1 < args.size())
                pluginPath = args[++i];
            else if (args[i] == "--snapshot" && i + 1 < args.size())
                snapshot = juce::File::getCurrentWorkingDirectory().getChildFile (args[++i]);
            else if (args[i] == "--check")
                strict = true;
            else if (args[i] == "--session" && i + 1 < args.size())
                sessionSeconds = juce::jlimit (0.0, 600.0, args[++i].getDoubleValue());
            else if (args[i] == "--live" && i + 1 < args.size())
                voiceSeconds = juce::jlimit (0.0, 600.0, args[++i].getDoubleValue());
        }

        script = std::make_unique<HostScript> (pluginPath, strict, snapshot, sessionSeconds);
        script->voiceSeconds = voiceSeconds;
        script->startThread();
    }

    void shutdown() override
    {
        if (script != nullptr)
        {
            // Asks the thread to end and gives it up to 10 s. After a normal run it has finished
            // or is about to, so this hardly waits.
            script->stopThread (10000);
            setApplicationReturnValue (script->failures == 0 ? 0 : 1);
        }
    }

private:
    std::unique_ptr<HostScript> script;
};

} // namespace

// Supplies the program's entry point, which creates the HostApplication and runs the message loop
// that onMessageThread depends on.
START_JUCE_APPLICATION (HostApplication)
