#pragma once

#include "platform/WinHttp.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qw::test
{

/** A scripted network layer: each session (each connection a WebSocket makes) follows the next
    Script handed to it, so tests can make any step fail, answer with any status, deliver any
    sequence of receive results and fail sends. A receive with nothing left to deliver blocks
    until its handle is closed, as the real layer does.

    Threads: every call may come from any thread; the test thread scripts and inspects. */
class FakeWinHttp final : public WinHttp
{
public:
    enum class Step { none, open, connect, openRequest, upgradeOption, sendRequest, receiveResponse, completeUpgrade };

    struct Receipt
    {
        std::uint32_t code = errorNone;
        BufferType type = BufferType::binaryMessage;
        std::string bytes;
    };

    struct Script
    {
        Step failAt = Step::none;
        std::uint32_t failCode = errorCannotConnect;
        bool statusQueryFails = false;
        std::uint32_t status = 101;
        std::vector<Receipt> receipts;
        std::uint32_t sendError = errorNone;
        bool holdResponse = false; // receiveResponse waits for releaseResponses()
    };

    /** What one session was asked to reach. */
    struct Target
    {
        juce::String agent, host, verb, path;
        std::uint16_t port = 0;
        bool secure = false;
        std::vector<int> timeouts;
        bool upgradeAsked = false;
        int receiveTimeout = -1;
        int socketReceiveTimeout = -1; // the one the upgraded socket took over
    };

    struct Sent
    {
        int session = 0;
        BufferType type = BufferType::binaryMessage;
        std::string bytes;
    };

    void addScript (Script script);
    /** A script for every request to this path (taking over from the session's own script once
        the request is opened), whichever order the connections reach the layer in. */
    void addScriptForPath (const juce::String& path, Script script);
    void releaseResponses();

    std::vector<Target> targets();
    std::vector<Sent> sent();
    int openHandles();
    int receiveCalls();
    /** Waits (up to timeoutMs, on the real clock: threads are waited for, not time windows). */
    bool waitFor (const std::function<bool (FakeWinHttp&)>& done, int timeoutMs = 5000);

    std::map<std::uint32_t, juce::String> texts { { errorCannotConnect, "cannot connect" } };

    Handle open (const juce::String& userAgent) override;
    bool setTimeouts (Handle session, int resolveMs, int connectMs, int sendMs, int receiveMs) override;
    Handle connect (Handle session, const juce::String& host, std::uint16_t port) override;
    Handle openRequest (Handle connection, const juce::String& verb, const juce::String& path, bool secure) override;
    bool setUpgradeToWebSocket (Handle request) override;
    bool sendRequest (Handle request) override;
    bool receiveResponse (Handle request) override;
    bool queryStatusCode (Handle request, std::uint32_t& status) override;
    bool setReceiveTimeout (Handle request, int receiveMs) override;
    Handle completeUpgrade (Handle request) override;
    std::uint32_t webSocketReceive (Handle socket, void* buffer, std::uint32_t size, std::uint32_t& bytesRead,
                                    BufferType& type) override;
    std::uint32_t webSocketSend (Handle socket, BufferType type, const void* data, std::size_t size) override;
    bool closeHandle (Handle handle) override;
    std::uint32_t lastError() override;
    juce::String errorMessage (std::uint32_t code) override;

private:
    struct Session
    {
        Script script;
        Target target;
        size_t nextReceipt = 0;
    };

    /** Under lock: the session of a live handle, or null (and the thread's error set). */
    Session* sessionOf (Handle handle);
    bool failsAt (Session& s, Step step);
    Handle newHandle (int session);

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Script> scripts;
    std::map<juce::String, Script> pathScripts;
    std::vector<Session> sessions;
    std::map<Handle, int> live; // handle -> session index
    std::vector<Sent> sentMessages;
    Handle lastHandle = 0;
    int receives = 0;
    bool responsesReleased = false;
};

} // namespace qw::test
