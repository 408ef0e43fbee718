// SPDX-License-Identifier: MIT
#include "host/SerialDaemon.h"

#include <sys/prctl.h>

#include <chrono>
#include <utility>

#include "cTarnlog.h"
#include "host/CallingClient.h"

namespace {
log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

// Holds the daemon's POSIX mutex for a scope. No capability: the library's
// servicers take that mutex too, out of the analysis's sight (DaemonObj.h).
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

SerialDaemon::SerialDaemon(DeviceLine deviceLine, std::unique_ptr<Framer> framer, Stats* stats, HandlerWatch* watch,
                           std::unique_ptr<GatewayCache> cache)
    : stats_(stats),
      watch_(watch),
      framer_(std::move(framer)),
      device_(std::move(deviceLine)),
      forwarder_(framer_.get(), stats, std::move(cache)),
      renewing_(this),
      state_(State::Away),
      everOpened_(false),
      outageLogged_(false),
      stopping_(false)
{
    SetConnected(framer_->AnswersWhileAway());
}

SerialDaemon::~SerialDaemon()
{
    StopReconnecting();
    DeviceLock lock(mutex);
    SetConnected(false);
    device_.device->Close();
    state_ = State::Away;
    deviceFd = -1;
}

bool SerialDaemon::Connect()
{
    std::string error;
    return ConnectAndTell(&error) == Device::OpenResult::Opened;
}

Device::OpenResult SerialDaemon::ConnectAndTell(std::string* error, bool atStart)
{
    MutexLock opening(openMutex_);
    if (state_ != State::Away)
        return Device::OpenResult::Opened;
    // Away: no handler touches the device, so the open (a connect may take
    // the whole timeout) runs without the mutex.
    Device::OpenResult result = device_.device->Open(error);
    DeviceLock lock(mutex);
    const std::string name = device_.device->Name();
    if (result == Device::OpenResult::Opened) {
        PutToUse();
    } else if (atStart && result == Device::OpenResult::Unsuitable) {
        // The caller stops the daemon with this reason.
    } else if (!outageLogged_) {
        Log().error("%s not available (%s); trying again every second", name.c_str(), error->c_str());
        outageLogged_ = true;
    } else {
        Log().debug("%s still not available (%s)", name.c_str(), error->c_str());
    }
    return result;
}

void SerialDaemon::PutToUse(bool again)
{
    device_.line->Reset();
    forwarder_.ForgetDevice();
    deviceFd = device_.device->fd();
    state_ = State::Open;
    SetConnected(true);
    // Logged once requests are served: a reader of the log may send at once.
    if (again)
        Log().debug("%s connected again", device_.device->Name().c_str());
    else
        Log().info(everOpened_ ? "%s is back" : "%s open", device_.device->Name().c_str());
    everOpened_ = true;
    outageLogged_ = false;
}

void SerialDaemon::CloseForRenewal()
{
    device_.device->Close();
    deviceFd = -1;
    state_ = State::IdleClosed;
}

bool SerialDaemon::Renew(std::string* error)
{
    renewing_.mayRenew = false;
    CloseForRenewal();
    if (device_.device->Reopen(error) != Device::OpenResult::Opened)
        return false;
    PutToUse(true);
    return true;
}

Line::Outcome SerialDaemon::RenewingLine::Exchange(const unsigned char* request, int length, bool awaitAnswer,
                                                   unsigned char* answer, int* answerLength, uint64_t* lateBytes,
                                                   std::string* error)
{
    Line& line = *owner_->device_.line;
    Outcome outcome = line.Exchange(request, length, awaitAnswer, answer, answerLength, lateBytes, error);
    if (outcome != Outcome::Lost || line.AfterExchange() != Connection::SendAgain || !mayRenew)
        return outcome;
    Log().debug("%s ended the connection before answering (%s); sending the request again on a new connection",
                owner_->device_.device->Name().c_str(), error->c_str());
    std::string why;
    if (!owner_->Renew(&why)) {
        *error = "closed the connection, and connecting again failed: " + why;
        return Outcome::Lost;
    }
    outcome = line.Exchange(request, length, awaitAnswer, answer, answerLength, lateBytes, error);
    if (outcome == Outcome::Lost && line.AfterExchange() == Connection::SendAgain)
        *error = "closed the new connection too before answering (" + *error + ")";
    return outcome;
}

void SerialDaemon::RenewingLine::MarkDirty()
{
    owner_->device_.line->MarkDirty();
}

void SerialDaemon::RenewingLine::Reset()
{
    owner_->device_.line->Reset();
}

Line::Connection SerialDaemon::RenewingLine::AfterExchange() const
{
    return owner_->device_.line->AfterExchange();
}

bool SerialDaemon::RenewingLine::HasBroadcast() const
{
    return owner_->device_.line->HasBroadcast();
}

void SerialDaemon::LoseDevice(const std::string& why)
{
    SetConnected(framer_->AnswersWhileAway());
    device_.device->Close();
    deviceFd = -1;
    forwarder_.ForgetDevice();  // what it said before may no longer hold when it is back
    state_ = State::Away;       // last: from here on the reconnect thread may open it
    stats_->AddDeviceLoss();
    Log().error("%s lost (%s); trying to open it again every second", device_.device->Name().c_str(), why.c_str());
    outageLogged_ = true;
}

void SerialDaemon::CheckDevice()
{
    switch (device_.device->Check()) {
        case Device::Health::Up:
            break;
        case Device::Health::ClosedByPeer:
            // Many network devices end a connection that has been idle a
            // while: no loss, the next request connects again at once.
            CloseForRenewal();
            Log().debug("%s closed the idle connection; connecting again with the next request",
                        device_.device->Name().c_str());
            break;
        case Device::Health::Lost:
            LoseDevice("hang-up");
            break;
    }
}

void SerialDaemon::HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                                 int* responseLength)
{
    HandlerWatch::Scope busy(watch_);
    if (requestLength <= 0)
        return;  // a client's wake-up marker, not a request
    renewing_.mayRenew = true;
    if (state_ == State::Open)
        CheckDevice();  // a close found now costs no request
    if (state_ == State::IdleClosed) {
        std::string error;
        if (!Renew(&error))
            LoseDevice("closed the idle connection, and connecting again failed: " + error);
    }
    if (state_ != State::Open) {
        // Away, or lost between the library's check of `connected` and this call.
        forwarder_.Unavailable(request, requestLength, response, responseLength);
        return;
    }
    // An answer ends with a timed wait of --gap-ms; the kernel's default timer
    // slack (50 us) would lengthen every exchange by that much. Set once on
    // each request servicer thread, the only threads that call in here.
    static thread_local bool preciseTimers = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
    (void)preciseTimers;
    std::string error;
    if (!forwarder_.Forward(&renewing_, request, requestLength, response, responseLength, &error, CallingClient())) {
        LoseDevice(error);
    } else if (device_.line->AfterExchange() == Line::Connection::Renew) {
        // The stream lost its place: the next request connects again.
        CloseForRenewal();
        Log().debug("%s: part of a frame left at the timeout; connecting again with the next request",
                    device_.device->Name().c_str());
    }
}

void SerialDaemon::StartReconnecting()
{
    reconnect_ = std::thread(&SerialDaemon::ReconnectThread, this);
}

void SerialDaemon::StopReconnecting()
{
    {
        MutexLock lock(stopMutex_);
        stopping_ = true;
        stopCond_.notify_all();
    }
    if (reconnect_.joinable())
        reconnect_.join();
}

void SerialDaemon::ReconnectThread()
{
    Log().debug("Starting reconnect thread");
    UniqueLock stopLock(stopMutex_);
    // Each pass: one open attempt while the device is away, or one hang-up
    // check while it is up and no handler holds it.
    while (!stopLock.WaitFor(stopCond_, std::chrono::seconds(1), [this]() REQUIRES(stopMutex_) { return stopping_; })) {
        stopLock.Unlock();
        if (state_ == State::Away) {
            Connect();
        } else if (pthread_mutex_trylock(&mutex) == 0) {
            // A busy handler finds a hang-up itself; only an idle line is checked.
            if (state_ == State::Open)
                CheckDevice();
            pthread_mutex_unlock(&mutex);
        }
        stopLock.Lock();
    }
    Log().debug("Ending reconnect thread");
}
