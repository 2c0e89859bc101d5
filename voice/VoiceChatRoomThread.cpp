/*
 * Keeps the plug-in in its voice room from a thread of its own. run() repeats pass(), which
 * compares the wanted target with the applied one, joins, leaves or retries, and then lets
 * process() move the waiting samples through resamplers and the audio module to the published
 * tracks. Incoming voice goes the other way, from the library's callback through receiveVoice into
 * remoteVoiceFifo. Joining, publishing and sending go through client(), so that release() can tell
 * a stall in the library from engine code and, past its time limit, cut the thread off from the
 * engine. The library itself is shared through a process-wide count of users.
 */
#include "voice/VoiceChatRoomThread.h"

#include "platform/DetachedThreads.h"

#include <cmath>
#include <thread>

namespace qw
{

std::mutex VoiceChat::RoomThread::libraryUsersLock;
int VoiceChat::RoomThread::libraryUsers = 0;
// Room threads that release() handed to a detached thread and that have not been deleted yet.
std::atomic<int> VoiceChat::RoomThread::held { 0 };

namespace
{
    bool libraryReady = false; // under VoiceChat::RoomThread::libraryUsersLock

    constexpr int roomRate = 48000;
    // 480 samples at 48000 per second make one frame 10 ms long.
    constexpr int frameSamples = 480;
    constexpr int captureTimeoutMs = 20;
    const std::string voiceTrack = "voice", musicTrack = "music";

    voiceroom::RoomOptions roomOptions()
    {
        voiceroom::RoomOptions o;
        o.setByte (0, 1);
        o.setByte (2, 0);
        o.setByte (3, 0);
        o.setByte (88, 0);
        o.setByte (128, 0);
        o.setByte (140, 0);
        o.setByte (144, 1);
        o.setInt64 (152, 8000);
        o.setByte (160, 1);
        o.setByte (200, 0);
        return o;
    }

    voiceroom::TrackPublishOptions publishOptions (bool music)
    {
        voiceroom::TrackPublishOptions o;
        o.setByte (16, 0);
        if (music)
            o.setInt64 (24, 96000);
        o.setByte (32, music ? 1 : 0);
        o.setByte (44, 0);
        o.setByte (48, music ? 0 : 1);
        o.setByte (49, 1);
        if (music)
            o.setByte (50, 1);
        o.setByte (51, music ? 1 : 0);
        o.setByte (53, 0);
        o.setInt32 (56, music ? 4 : 2);
        o.setByte (60, 1);
        o.setByte (96, 0);
        o.setByte (105, 0);
        o.setInt32 (109, 0);
        o.setByte (120, 0);
        o.setByte (128, 0);
        return o;
    }

    voiceroom::AudioStreamOptions streamOptions()
    {
        voiceroom::AudioStreamOptions o;
        o.head.setInt64 (0, 0);
        return o;
    }

    // Both limits count as usable. Zero and NaN fail, so emitFrames never divides by a zero rate.
    bool isUsableRate (double rate) noexcept { return rate >= 8000.0 && rate <= 384000.0; }
} // namespace

//==============================================================================
void VoiceChat::RoomThreadRelease::operator() (RoomThread* thread) const noexcept
{
    RoomThread::release (thread);
}

VoiceChat::RoomThread::RoomThread (VoiceChat& ownerIn, RoomStart start) : juce::Thread ("Quenwick voice"), owner (ownerIn)
{
    // Started in the body, when the members have been constructed, because run() uses them at
    // once.
    if (start == RoomStart::run)
        startThread();
}

VoiceChat::RoomThread::~RoomThread()
{
    if (isThreadRunning())
    {
        // Not reached through release: wait as long as it takes rather than free what the thread uses.
        signalThreadShouldExit();
        cancelJoin();
        waitForThreadToExit (-1);
    }
    // Serves an object stepped by hand, where begin() ran and end() did not. Both ways out of
    // run() that it handles set ended, so an abandoned thread's object is deleted without touching
    // the engine here.
    if (begun && ! ended)
        end();
}

void VoiceChat::RoomThread::release (RoomThread* thread) noexcept
{
    if (thread == nullptr)
        return;
    const auto& clock = thread->owner.clock;
    const uint32_t start = clock.millisecondCounter();
    thread->signalThreadShouldExit();
    thread->cancelJoin();
    // Never killed: the loop ends after its current pass, and the client's calls keep their limits.
    while (! thread->waitForThreadToExit (5))
    {
        // The unsigned difference stays right when the counter wraps: from 4294967290 to 10 it
        // gives 16 ms. When abandon() returns false the wait simply goes on, in steps of 5 ms.
        if ((uint32_t) (clock.millisecondCounter() - start) >= (uint32_t) stopWaitMs && thread->abandon())
        {
            // The client holds the thread past its limits: it ends by itself, away from the engine.
            ++held;
            // From here the detached thread owns the object. It cannot be deleted before the
            // stalled call returns, since that call still uses its members.
            DetachedThreads::start ([thread] {
                thread->waitForThreadToExit (-1);
                delete thread;
                --held;
            });
            return;
        }
    }
    delete thread;
}

void VoiceChat::RoomThread::cancelJoin()
{
    // open() clears joining under this same lock before it resets the room, so the pointer stays
    // valid for the whole cancelConnect call.
    std::lock_guard<std::mutex> g (joiningLock);
    if (joining != nullptr)
        joining->cancelConnect();
}

bool VoiceChat::RoomThread::abandon()
{
    {
        // The test and the flag share one lock with leaveClient(). The room thread has therefore
        // either left the library already, and false is returned, or it will find abandoned set on
        // its way out and throw before it gets back to engine code.
        std::lock_guard<std::mutex> g (clientLock);
        if (insideClient == 0)
            return false; // in the engine's own code, which ends soon
        abandoned = true;
    }
    voiceGateClosed = true;
    // The gate is closed before the count is read, while the callback raises the count before it
    // reads the gate. A callback is thus either waited for here or finds the gate closed, and none
    // uses the engine after the return.
    while (voiceCallsInside.load() > 0)
        std::this_thread::yield(); // a receive callback in progress: the engine's own short code
    return true;
}

// Runs one library call with insideClient raised and passes on its result or exception. If the
// thread was abandoned meanwhile, the result is discarded and Abandoned is thrown instead, so
// statements after a client() call may still use owner.
template <typename Call>
auto VoiceChat::RoomThread::client (Call&& call) -> decltype (call())
{
    {
        std::lock_guard<std::mutex> g (clientLock);
        ++insideClient;
    }
    try
    {
        if constexpr (std::is_void_v<decltype (call())>)
        {
            call();
            leaveClient();
        }
        else
        {
            auto result = call();
            leaveClient();
            return result;
        }
    }
    catch (const Abandoned&)
    {
        // Thrown by leaveClient(), which has already lowered the count; the handler below would
        // lower it a second time.
        throw;
    }
    catch (...)
    {
        leaveClient();
        throw;
    }
}

void VoiceChat::RoomThread::leaveClient()
{
    std::lock_guard<std::mutex> g (clientLock);
    --insideClient;
    if (abandoned)
        throw Abandoned {};
}

void VoiceChat::RoomThread::setTarget (const juce::String& url, const juce::String& token)
{
    std::string u = url.toStdString(), t = token.toStdString();
    // Both strings change under one lock, so pass() cannot pair a new url with an old token. The
    // conversion is done beforehand to keep the lock short.
    std::lock_guard<std::mutex> g (targetLock);
    targetUrl = std::move (u);
    targetToken = std::move (t);
}

void VoiceChat::RoomThread::run()
{
    try
    {
        begin();
        while (! threadShouldExit())
        {
            pass();
            wait (5);
        }
        end();
    }
    catch (const Abandoned&)
    {
        // The engine may be gone: only what this thread holds of the client is let go.
        ended = true;
        room.reset();
        musicSource.reset();
        voiceSource.reset();
        apm.reset();
        releaseLibrary();
    }
}

// The first user loads the library and later ones share its result, with the lock held so that
// they wait for the load. A failed load is tried again only after the count has returned to zero.
void VoiceChat::RoomThread::begin()
{
    std::lock_guard<std::mutex> g (libraryUsersLock);
    if (libraryUsers == 0)
    {
        libraryReady = voiceroom::loadLibrary();
        if (libraryReady)
            voiceroom::initialize (3);
    }
    // Counted even when loading failed, because releaseLibrary() lowers the count in either case.
    ++libraryUsers;
    libraryLoaded = libraryReady;
    begun = true;
}

void VoiceChat::RoomThread::end()
{
    if (! begun || ended)
        return;
    ended = true;
    try
    {
        close();
    }
    catch (const Abandoned&)
    {
        throw;
    }
    catch (...)
    {
        room.reset();
        voiceSource.reset();
        musicSource.reset();
        owner.remotePresent = false;
        owner.state = (int) State::idle;
    }
    releaseLibrary();
}

// With two users the count goes 2, 1, 0 and only the last step shuts the library down. An
// abandoned thread gets here only after its stalled call has returned, so the library stays up
// while that call is inside it.
void VoiceChat::RoomThread::releaseLibrary()
{
    std::lock_guard<std::mutex> g (libraryUsersLock);
    if (--libraryUsers == 0 && libraryReady)
    {
        voiceroom::shutdown();
        libraryReady = false;
    }
}

void VoiceChat::RoomThread::markFailed()
{
    owner.state = (int) State::failed;
    failedAtMs = owner.clock.millisecondCounter();
}

void VoiceChat::RoomThread::dropOrFail (bool earlyCountsAsFailure)
{
    close();
    if (earlyCountsAsFailure)
        markFailed(); // a room that drops soon after the join is retried after the pause, not at once
    else if (! appliedUrl.empty())
        open (appliedUrl, appliedToken);
}

void VoiceChat::RoomThread::pass()
{
    try
    {
        std::string url, token;
        {
            std::lock_guard<std::mutex> g (targetLock);
            url = targetUrl;
            token = targetToken;
        }
        const uint32_t now = owner.clock.millisecondCounter();
        const bool dropped = room != nullptr && client ([this] { return room->connectionState(); }) == 0;
        if (moduleFailuresInRow >= failuresForDrop)
        {
            moduleFailuresInRow = 0;
            apm.reset(); // a module that keeps refusing frames is made afresh below
        }
        // Voice and music share this counter, so it takes 50 refused frames with no accepted one
        // between them to give up the room.
        const bool failing = sendFailuresInRow >= failuresForDrop;
        if (failing)
            sendFailuresInRow = 0;

        if (url != appliedUrl || token != appliedToken)
        {
            // Recorded before the join is tried: if it fails, later passes see an unchanged target
            // and wait out the retry pause instead of joining again every 5 ms.
            appliedUrl = url;
            appliedToken = token;
            close();
            if (! appliedUrl.empty())
                open (appliedUrl, appliedToken);
        }
        else if (dropped || (failing && room != nullptr))
        {
            // A room joined at 1000 and lost at 9000 lasted 8000 ms, under the 10000 limit, and is
            // marked failed. Lost at 12000, it is joined again in this same pass.
            dropOrFail ((uint32_t) (now - joinedAtMs) < (uint32_t) earlyDropMs);
        }
        else if (owner.getState() == State::failed && (uint32_t) (now - failedAtMs) >= (uint32_t) retryMs)
        {
            // close() also turns failed into idle, so with an empty target this branch is not
            // taken again.
            close();
            if (! appliedUrl.empty())
                open (appliedUrl, appliedToken);
        }
        process();
    }
    catch (const Abandoned&)
    {
        throw;
    }
    catch (...)
    {
        ++passFailures;
        try
        {
            close();
        }
        catch (const Abandoned&)
        {
            throw;
        }
        catch (...)
        {
            client ([this] { room.reset(); });
        }
        // Has to follow close(), which sets the state to idle and would hide the failure.
        markFailed();
    }
}

bool VoiceChat::RoomThread::open (const std::string& url, const std::string& token)
{
    owner.state = (int) State::connecting;
    if (! libraryLoaded)
    {
        markFailed(); // no library: no room call at all
        return false;
    }
    const auto identity = owner.remoteIdentity.toStdString();
    client ([&] {
        room.reset();
        room = std::make_unique<voiceroom::Room>();
        // Registered before connect(), so that voice arriving right after the join already has a
        // receiver.
        room->setOnAudioFrameCallback (identity, voiceTrack, [this] (const voiceroom::AudioFrame& f) {
            // Through the gate: once release has abandoned the thread, the engine may be gone.
            ++voiceCallsInside;
            if (! voiceGateClosed)
                receiveVoice (f);
            --voiceCallsInside;
        }, streamOptions());
    });

    bool joined = false;
    {
        std::lock_guard<std::mutex> g (joiningLock);
        // release() sets the exit flag before it calls cancelJoin(). If cancelJoin() took the lock
        // first, the flag is seen here and no join starts; if this block came first, cancelJoin()
        // finds the room and cancels it.
        joining = threadShouldExit() ? nullptr : room.get();
    }
    if (joining != nullptr)
    {
        try
        {
            joined = client ([&] { return room->connect (url, token, roomOptions()); });
        }
        catch (const Abandoned&)
        {
            throw;
        }
        catch (...)
        {
            joined = false;
        }
        std::lock_guard<std::mutex> g (joiningLock);
        joining = nullptr;
    }
    if (! joined)
    {
        client ([this] { room.reset(); });
        markFailed();
        return false;
    }

    bool published = false;
    try
    {
        published = client ([this] {
            voiceSource = std::make_shared<voiceroom::AudioSource> (roomRate, 1, 0);
            auto track = voiceroom::LocalAudioTrack::createLocalAudioTrack (voiceTrack, voiceSource);
            auto local = room->localParticipant().lock();
            if (local == nullptr)
                return false;
            local->publishTrack (track, publishOptions (false));
            return true;
        });
    }
    catch (const Abandoned&)
    {
        throw;
    }
    catch (...)
    {
        published = false;
    }
    if (! published)
    {
        close();
        markFailed();
        return false;
    }

    // For any other identity musicSource stays null, and process() still empties the music queue
    // but sends nothing from it.
    if (identity == "artist")
    {
        try
        {
            client ([this] {
                musicSource = std::make_shared<voiceroom::AudioSource> (roomRate, 1, 0);
                auto track = voiceroom::LocalAudioTrack::createLocalAudioTrack (musicTrack, musicSource);
                if (auto local = room->localParticipant().lock())
                    local->publishTrack (track, publishOptions (true));
                else
                    musicSource.reset();
            });
        }
        catch (const Abandoned&)
        {
            throw;
        }
        catch (...)
        {
            client ([this] { musicSource.reset(); }); // the room stays joined without live music
        }
    }

    joinedAtMs = owner.clock.millisecondCounter();
    sendFailuresInRow = 0;
    owner.state = (int) State::connected;
    return true;
}

void VoiceChat::RoomThread::close()
{
    const auto identity = owner.remoteIdentity.toStdString();
    client ([&] {
        if (room != nullptr)
        {
            // The callback captures this object, so it is taken off before the room is
            // disconnected and destroyed.
            room->clearOnAudioFrameCallback (identity, voiceTrack);
            room->disconnect (1);
        }
        room.reset();
        musicSource.reset();
        voiceSource.reset();
    });
    owner.remotePresent = false;
    owner.state = (int) State::idle;
}

//==============================================================================
bool VoiceChat::RoomThread::frameCall (int& inRow, const std::function<void()>& call)
{
    // One accepted frame clears the run: 49 refusals, a success and 49 more refusals do not reach
    // failuresForDrop.
    try
    {
        call();
        inRow = 0;
        return true;
    }
    catch (const Abandoned&)
    {
        // Must reach run(). Counted as a dropped frame, it would let the loop go on with an engine
        // that may be gone.
        throw;
    }
    catch (...)
    {
        ++framesDropped;
        ++inRow;
        return false;
    }
}

template <typename Sink>
void VoiceChat::RoomThread::drain (SampleFifo& queue, Resampler& into, double rate, Sink&& sink)
{
    float piece[1024];
    for (;;)
    {
        const int got = queue.read (piece, 1024);
        if (got <= 0)
            break;
        into.input.insert (into.input.end(), piece, piece + got);
    }
    // Samples too few for a whole frame stay in the resampler's input and lead the next pass.
    into.emitFrames (rate, (double) roomRate, frameSamples, sink);
}

void VoiceChat::RoomThread::process()
{
    if (! libraryLoaded)
    {
        // Without the library nothing can go anywhere, but the queues keep moving.
        float piece[1024];
        for (auto* queue : { &owner.referenceFifo, &owner.micFifo, &owner.liveMusicFifo })
            while (queue->read (piece, 1024) > 0)
            {
            }
        return;
    }

    const bool wantEcho = owner.echoCancellation.load();
    // Built on the first pass, after pass() has dropped a failing module, and when the echo
    // setting changes.
    if (apm == nullptr || apmEchoCancellation != wantEcho)
    {
        apmEchoCancellation = wantEcho;
        voiceroom::AudioProcessingModule::Options options;
        options.echoCancellation = wantEcho ? 1 : 0;
        options.noiseSuppression = 1;
        options.highPassFilter = 1;
        options.gainControl = 0;
        auto next = std::make_unique<voiceroom::AudioProcessingModule> (options);
        apm = std::move (next);
    }

    // The reference goes in ahead of the microphone, so that the module knows what was played
    // before it looks for the echo of it.
    drain (owner.referenceFifo, referenceResampler, owner.referenceRate.load(), [this] (std::vector<float>& frame) {
        frameCall (moduleFailuresInRow, [&] { apm->processReverseStream (toAudioFrame (frame)); });
    });

    drain (owner.micFifo, micResampler, owner.micRate.load(), [this] (std::vector<float>& frame) {
        auto out = toAudioFrame (frame);
        // Microphone frames pass through the module even while talk is off, which keeps its
        // processing running. A frame it refuses is not sent unprocessed.
        if (! frameCall (moduleFailuresInRow, [&] { apm->processStream (out); }))
            return;
        if (voiceSource != nullptr && owner.talk.load())
            frameCall (sendFailuresInRow, [&] { client ([&] { voiceSource->captureFrame (out, captureTimeoutMs); }); });
    });

    const uint32_t now = owner.clock.millisecondCounter();
    drain (owner.liveMusicFifo, liveMusicResampler, owner.musicRate.load(), [this, now] (std::vector<float>& frame) {
        const auto range = juce::FloatVectorOperations::findMinAndMax (frame.data(), (int) frame.size());
        if (range.getEnd() > liveMusicGate || range.getStart() < -liveMusicGate)
        {
            lastLiveMusicMs = now;
            liveMusicHeard = true;
        }
        // Quiet frames still go out for a while after music: last heard at 20000, they are sent up
        // to 20999 and stop at 21000. liveMusicHeard is needed because lastLiveMusicMs starts at
        // 0, which at a clock reading of 500 would look like music 500 ms ago.
        if (musicSource != nullptr && owner.sendMusic.load() && liveMusicHeard
            && (uint32_t) (now - lastLiveMusicMs) < liveMusicHoldMs)
            if (frameCall (sendFailuresInRow, [&] {
                    const auto out = toAudioFrame (frame);
                    client ([&] { musicSource->captureFrame (out, captureTimeoutMs); });
                }))
                owner.lastMusicSentMs = now;
    });

    if (room != nullptr)
    {
        const auto identity = owner.remoteIdentity.toStdString();
        owner.remotePresent = client ([&] { return room->remoteParticipant (identity).lock() != nullptr; });
    }
}

voiceroom::AudioFrame VoiceChat::RoomThread::toAudioFrame (const std::vector<float>& frame)
{
    std::vector<int16_t> samples (frame.size());
    for (size_t i = 0; i < frame.size(); ++i)
    {
        float v = frame[i] * 32767.0f;
        // NaN would pass both limits below, and converting it to an integer is undefined.
        // Otherwise 0.5 becomes 16383, 1.5 is held at 32767 and -2.0 at -32768.
        if (std::isnan (v))
            v = 0.0f;
        v = v < -32768.0f ? -32768.0f : std::min (v, 32767.0f);
        samples[i] = (int16_t) v;
    }
    // Taken before the vector is moved from, as its size could be gone by the time the arguments
    // are evaluated.
    const int n = (int) samples.size();
    return voiceroom::AudioFrame (std::move (samples), roomRate, 1, n);
}

void VoiceChat::RoomThread::receiveVoice (const voiceroom::AudioFrame& frame)
{
    if (! frame.isWellFormed())
    {
        ++framesDropped;
        return;
    }
    try
    {
        const int channels = juce::jmax (1, frame.numChannels());
        const int n = frame.samplesPerChannel();
        voiceScratch.resize ((size_t) n);
        const auto& data = frame.data();
        // Averages the channels and scales to -1..1 in one division: stereo samples 16384 and 8192
        // give 24576 / 65536 = 0.375.
        const float scale = (float) channels * 32768.0f;
        for (int i = 0; i < n; ++i)
        {
            int sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += data[(size_t) (i * channels + c)];
            voiceScratch[(size_t) i] = (float) sum / scale;
        }
        remoteVoiceResampler.input.insert (remoteVoiceResampler.input.end(), voiceScratch.begin(), voiceScratch.end());
        remoteVoiceResampler.emitFrames ((double) frame.sampleRate(), owner.outputRate.load(), 64,
                                         [this] (std::vector<float>& out) { owner.remoteVoiceFifo.write (out.data(), (int) out.size()); });
    }
    catch (...)
    {
        ++framesDropped; // nothing escapes into the library's thread
    }
}

void VoiceChat::RoomThread::Resampler::emitFrames (double inRate, double outRate, int frameSize,
                                             const std::function<void (std::vector<float>&)>& sink)
{
    if (! isUsableRate (inRate) || ! isUsableRate (outRate) || frameSize <= 0)
    {
        input.clear(); // a rate that cannot be resampled drops what waits rather than loop or pile up
        return;
    }
    const double ratio = inRate / outRate;
    frame.resize ((size_t) frameSize);
    // Input that must wait before a frame is made, with four samples to spare. From 96000 to 48000
    // the ratio is 2, so a 480-sample frame needs 964.
    const int need = (int) std::ceil (frameSize * ratio) + 4;
    // What the frames used is dropped from the front once, after the loop: erasing it frame by
    // frame would move the whole backlog again for every frame.
    size_t offset = 0;
    while ((int) (input.size() - offset) >= need)
    {
        const int used = interpolator.process (ratio, input.data() + offset, frame.data(), frameSize,
                                               (int) (input.size() - offset), 0);
        // Without progress the offset would stand still and the loop would not end.
        if (used <= 0)
            break;
        offset += (size_t) used;
        sink (frame);
    }
    input.erase (input.begin(), input.begin() + (std::ptrdiff_t) offset);
}

} // namespace qw
