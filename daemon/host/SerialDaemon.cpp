// SPDX-License-Identifier: MIT
#include "host/SerialDaemon.h"

#include <sys/prctl.h>

#include <chrono>
#include <utility>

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

SerialDaemon::SerialDaemon(const SerialPort::Settings& port, const LineExchange::Timing& timing, int turnaroundMs,
                           std::unique_ptr<Framer> framer, Stats* stats, HandlerWatch* watch,
                           std::unique_ptr<GatewayCache> cache)
    : stats_(stats),
      watch_(watch),
      framer_(std::move(framer)),
      port_(port),
      line_(&port_, timing, framer_->Policy(port.line, turnaroundMs)),
      forwarder_(framer_.get(), stats, std::move(cache)),
      portOpen_(false),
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
    port_.Close();
    portOpen_ = false;
    deviceFd = -1;
}

bool SerialDaemon::Connect()
{
    std::string error;
    return ConnectAndTell(&error) == SerialPort::OpenResult::Opened;
}

SerialPort::OpenResult SerialDaemon::ConnectAndTell(std::string* error, bool atStart)
{
    DeviceLock lock(mutex);
    if (port_.IsOpen())
        return SerialPort::OpenResult::Opened;
    SerialPort::OpenResult result = port_.Open(error);
    const char* path = port_.settings().path.c_str();
    if (result == SerialPort::OpenResult::Opened) {
        line_.Reset();
        deviceFd = port_.fd();
        if (everOpened_)
            Log().info("Serial device %s is back", path);
        else
            Log().info("Serial device %s open", path);
        everOpened_ = true;
        outageLogged_ = false;
        portOpen_ = true;
        SetConnected(true);
    } else if (atStart && result == SerialPort::OpenResult::Unsuitable) {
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
    SetConnected(framer_->AnswersWhileAway());
    port_.Close();
    portOpen_ = false;
    deviceFd = -1;
    forwarder_.DeviceLost();  // what it said before may no longer hold when it is back
    stats_->AddDeviceLoss();
    Log().error("Serial device %s lost (%s); trying to open it again every second", port_.settings().path.c_str(),
                why.c_str());
    outageLogged_ = true;
}

void SerialDaemon::HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                                 int* responseLength)
{
    HandlerWatch::Scope busy(watch_);
    if (requestLength <= 0)
        return;  // a client's wake-up marker, not a request
    if (!port_.IsOpen()) {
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
    if (!forwarder_.Forward(&line_, request, requestLength, response, responseLength, &error))
        LoseDevice(error);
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
        if (!portOpen_) {
            Connect();
        } else if (pthread_mutex_trylock(&mutex) == 0) {
            // A busy handler finds a hang-up itself; only an idle line is checked.
            if (port_.HungUp())
                LoseDevice("hang-up");
            pthread_mutex_unlock(&mutex);
        }
        stopLock.lock();
    }
    Log().debug("Ending reconnect thread");
}
