// SPDX-License-Identifier: MIT
#include "host/SerialDaemon.h"

#include <sys/prctl.h>

#include <chrono>
#include <cstring>

#include "util/Clock.h"
#include "protocol/ModbusFrame.h"
#include "cTarnlog.h"

namespace {
log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

// Holds the daemon's POSIX mutex for a scope.
class DeviceLock {
public:
    explicit DeviceLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~DeviceLock() { pthread_mutex_unlock(&mutex_); }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

private:
    pthread_mutex_t& mutex_;
};
}  // namespace

SerialDaemon::SerialDaemon(const SerialDevice::Settings& settings, Stats* stats, Protocol protocol,
                           HandlerWatch* watch)
    : stats_(stats), watch_(watch), protocol_(protocol), device_(settings), everOpened_(false), outageLogged_(false), stopping_(false)
{
}

SerialDaemon::~SerialDaemon()
{
    StopReconnecting();
    DeviceLock lock(mutex);
    SetConnected(false);
    device_.Close();
    deviceFd = -1;
}

bool SerialDaemon::Connect()
{
    std::string error;
    return ConnectAndTell(&error) == SerialDevice::OpenResult::Opened;
}

SerialDevice::OpenResult SerialDaemon::ConnectAndTell(std::string* error, bool atStart)
{
    DeviceLock lock(mutex);
    if (device_.IsOpen())
        return SerialDevice::OpenResult::Opened;
    SerialDevice::OpenResult result = device_.Open(error);
    const char* path = device_.settings().path.c_str();
    if (result == SerialDevice::OpenResult::Opened) {
        deviceFd = device_.fd();
        if (everOpened_)
            Log().info("Serial device %s is back", path);
        else
            Log().info("Serial device %s open", path);
        everOpened_ = true;
        outageLogged_ = false;
        SetConnected(true);
    } else if (atStart && result == SerialDevice::OpenResult::Unsuitable) {
        // The caller stops the daemon with this reason.
    } else if (!outageLogged_) {
        Log().error("Serial device %s not available (%s); trying again every second", path, error->c_str());
        outageLogged_ = true;
    } else {
        Log().debug("Serial device %s still not available (%s)", path, error->c_str());
    }
    return result;
}

void SerialDaemon::LoseDevice(const std::string& why)
{
    SetConnected(false);
    device_.Close();
    deviceFd = -1;
    stats_->AddDeviceLoss();
    Log().error("Serial device %s lost (%s); trying to open it again every second", device_.settings().path.c_str(),
                why.c_str());
    outageLogged_ = true;
}

void SerialDaemon::HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                                 int* responseLength)
{
    HandlerWatch::Scope busy(watch_);
    if (requestLength <= 0)
        return;  // a client's wake-up marker, not a request
    if (!device_.IsOpen())
        return;  // lost between the library's check of `connected` and this call
    // An answer ends with a timed wait of --gap-ms; the kernel's default timer
    // slack (50 us) would lengthen every exchange by that much. Set once on
    // each request servicer thread, the only threads that call in here.
    static thread_local bool preciseTimers = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
    (void)preciseTimers;
    switch (protocol_) {
        case Protocol::Raw:
            HandleRaw(request, requestLength, response, responseLength);
            break;
        case Protocol::ModbusRtu:
            HandleRtu(request, requestLength, response, responseLength);
            break;
        case Protocol::ModbusTcp:
            HandleTcp(request, requestLength, response, responseLength);
            break;
    }
}

void SerialDaemon::HandleRaw(const unsigned char* request, int requestLength, unsigned char* response,
                             int* responseLength)
{
    int64_t start = MonotonicNs();
    uint64_t lateBytes = 0;
    std::string error;
    SerialDevice::Outcome outcome =
        device_.Exchange(request, requestLength, response, responseLength, &lateBytes, &error);
    if (lateBytes > 0) {
        stats_->AddLateBytes(lateBytes);
        Log().debug("Discarded %llu late bytes", static_cast<unsigned long long>(lateBytes));
    }
    if (outcome == SerialDevice::Outcome::Lost) {
        LoseDevice(error);
    } else if (outcome == SerialDevice::Outcome::NoAnswer) {
        Log().debug("No answer to a request of %d bytes", requestLength);
    } else if (outcome == SerialDevice::Outcome::Cut) {
        stats_->AddEvent(Stats::Event::Truncated);
        Log().debug("Dropped an answer still coming at the exchange's deadline");
    }
    stats_->RecordRequest(outcome == SerialDevice::Outcome::Answered, outcome == SerialDevice::Outcome::NoAnswer,
                          static_cast<uint64_t>(MonotonicNs() - start));
}

bool SerialDaemon::ExchangeFrame(const unsigned char* frame, int frameLength, unsigned char* answer,
                                 int* answerLength)
{
    int64_t start = MonotonicNs();
    uint64_t lateBytes = 0;
    std::string error;
    SerialDevice::Expect expect;
    expect.answerLength = &modbus::AnswerLength;
    expect.answer = frame[0] != modbus::kBroadcast;
    SerialDevice::Outcome outcome =
        device_.Exchange(frame, frameLength, answer, answerLength, expect, &lateBytes, &error);
    if (lateBytes > 0) {
        stats_->AddLateBytes(lateBytes);
        Log().debug("Discarded %llu late bytes", static_cast<unsigned long long>(lateBytes));
    }
    bool good = false;
    switch (outcome) {
        case SerialDevice::Outcome::Lost:
            LoseDevice(error);
            break;
        case SerialDevice::Outcome::NoAnswer:
            Log().debug("No answer from unit %d to function %d", frame[0], frame[1]);
            break;
        case SerialDevice::Outcome::Sent:
            stats_->AddEvent(Stats::Event::Broadcast);
            break;
        case SerialDevice::Outcome::Cut:
            stats_->AddEvent(Stats::Event::Truncated);
            Log().debug("Dropped an incomplete answer from unit %d to function %d", frame[0], frame[1]);
            break;
        case SerialDevice::Outcome::Answered: {
            modbus::Verdict verdict = modbus::CheckAnswer(frame, frameLength, answer, *answerLength);
            good = verdict == modbus::Verdict::Good;
            if (!good) {
                stats_->AddEvent(verdict == modbus::Verdict::BadCrc ? Stats::Event::CrcError : Stats::Event::Mismatch);
                Log().debug("Dropped an answer of %d bytes to unit %d, function %d: %s", *answerLength, frame[0],
                            frame[1], modbus::VerdictName(verdict));
                device_.MarkDirty();  // whatever else comes is read away first
            }
            break;
        }
    }
    if (!good)
        *answerLength = 0;
    if (outcome != SerialDevice::Outcome::Sent)
        stats_->RecordRequest(good, outcome == SerialDevice::Outcome::NoAnswer,
                              static_cast<uint64_t>(MonotonicNs() - start));
    return outcome != SerialDevice::Outcome::Lost;
}

void SerialDaemon::AppendAnswer(unsigned char* response, int* out, const unsigned char* answer, int length)
{
    if (length > SerialDevice::kMaxResponse - *out) {
        stats_->AddEvent(Stats::Event::Rejected);
        Log().debug("Dropped an answer of %d bytes: no room beside the ones before", length);
        return;
    }
    std::memcpy(response + *out, answer, static_cast<size_t>(length));
    *out += length;
}

void SerialDaemon::HandleRtu(const unsigned char* request, int requestLength, unsigned char* response,
                             int* responseLength)
{
    // Frame by frame in order; the answers go back together while they fit.
    int offset = 0;
    int out = 0;
    while (offset < requestLength) {
        int frameLength = 0;
        modbus::Verdict verdict = modbus::SplitRequest(request + offset, requestLength - offset, &frameLength);
        if (verdict != modbus::Verdict::Good) {
            stats_->AddEvent(Stats::Event::Rejected);
            Log().debug("Rejected a request of %d bytes: %s", requestLength - offset, modbus::VerdictName(verdict));
            break;  // no frame boundary to go on from
        }
        const unsigned char* frame = request + offset;
        offset += frameLength;
        int most = modbus::MaxAnswerLength(frame, frameLength);
        if (out > 0 && most > SerialDevice::kMaxResponse - out) {
            stats_->AddEvent(Stats::Event::Rejected);
            Log().debug("Rejected a request to unit %d: its answer would not fit beside the ones before", frame[0]);
            continue;
        }
        unsigned char answer[SerialDevice::kMaxResponse];
        int answerLength = 0;
        if (!ExchangeFrame(frame, frameLength, answer, &answerLength))
            break;
        AppendAnswer(response, &out, answer, answerLength);
    }
    *responseLength = out;
}

void SerialDaemon::HandleTcp(const unsigned char* request, int requestLength, unsigned char* response,
                             int* responseLength)
{
    // An MBAP answer is its RTU answer without the CRC, with the 6 header bytes.
    constexpr int kMbapExtra = 4;
    int offset = 0;
    int out = 0;
    while (offset < requestLength) {
        int mbapLength = 0;
        modbus::Verdict verdict = modbus::SplitMbap(request + offset, requestLength - offset, &mbapLength);
        if (verdict != modbus::Verdict::Good) {
            stats_->AddEvent(Stats::Event::Rejected);
            Log().debug("Rejected a Modbus TCP request of %d bytes: %s", requestLength - offset,
                        modbus::VerdictName(verdict));
            break;
        }
        const unsigned char* mbap = request + offset;
        offset += mbapLength;
        unsigned char reply[SerialDevice::kMaxResponse];
        int replyLength = 0;
        unsigned char rtu[modbus::kMaxFrame];
        int rtuLength = modbus::MbapToRtu(mbap, mbapLength, rtu);
        int most = modbus::MaxAnswerLength(rtu, rtuLength);
        if (rtu[0] > modbus::kMaxUnit) {
            // 255 (and the other reserved ids) address the gateway itself,
            // which has no data of its own.
            stats_->AddEvent(Stats::Event::Rejected);
            replyLength = modbus::MbapException(mbap, modbus::kGatewayPathUnavailable, reply);
        } else if (most + kMbapExtra > SerialDevice::kMaxResponse) {
            // Its answer could not come back whole: refused without the line.
            stats_->AddEvent(Stats::Event::Rejected);
            replyLength = modbus::MbapException(mbap, modbus::kIllegalValue, reply);
        } else {
            unsigned char answer[SerialDevice::kMaxResponse];
            int answerLength = 0;
            if (!ExchangeFrame(rtu, rtuLength, answer, &answerLength))
                break;
            if (answerLength > 0 && answerLength + kMbapExtra > SerialDevice::kMaxResponse) {
                stats_->AddEvent(Stats::Event::Rejected);
                Log().debug("Dropped an answer of %d bytes: too long for Modbus TCP here", answerLength);
            } else if (answerLength > 0) {
                replyLength = modbus::RtuToMbap(mbap, answer, answerLength, reply);
            }
        }
        AppendAnswer(response, &out, reply, replyLength);
    }
    *responseLength = out;
}

void SerialDaemon::StartReconnecting()
{
    reconnect_ = std::thread(&SerialDaemon::ReconnectThread, this);
}

void SerialDaemon::StopReconnecting()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
        stopCond_.notify_all();
    }
    if (reconnect_.joinable())
        reconnect_.join();
}

void SerialDaemon::ReconnectThread()
{
    Log().debug("Starting reconnect thread");
    std::unique_lock<std::mutex> stopLock(stopMutex_);
    // Each pass: one open attempt while the device is away, or one hang-up
    // check while it is up and no handler holds it.
    while (!stopCond_.wait_for(stopLock, std::chrono::seconds(1), [this] { return stopping_; })) {
        stopLock.unlock();
        if (!IsConnected()) {
            Connect();
        } else if (pthread_mutex_trylock(&mutex) == 0) {
            // A busy handler finds a hang-up itself; only an idle line is checked.
            if (device_.HungUp())
                LoseDevice("hang-up");
            pthread_mutex_unlock(&mutex);
        }
        stopLock.lock();
    }
    Log().debug("Ending reconnect thread");
}
