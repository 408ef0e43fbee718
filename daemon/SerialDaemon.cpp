#include "SerialDaemon.h"

#include <sys/prctl.h>

#include <chrono>

#include "Clock.h"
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

SerialDaemon::SerialDaemon(const SerialDevice::Settings& settings, Stats* stats)
    : stats_(stats), device_(settings), everOpened_(false), outageLogged_(false), stopping_(false)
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
    if (requestLength <= 0)
        return;  // a client's wake-up marker, not a request
    if (!device_.IsOpen())
        return;  // lost between the library's check of `connected` and this call
    // An answer ends with a timed wait of --gap-ms; the kernel's default timer
    // slack (50 us) would lengthen every exchange by that much. Set once on
    // each request servicer thread, the only threads that call in here.
    static thread_local bool preciseTimers = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
    (void)preciseTimers;
    int64_t start = MonotonicNs();
    uint64_t lateBytes = 0;
    std::string error;
    SerialDevice::Outcome outcome =
        device_.Exchange(request, requestLength, response, responseLength, &lateBytes, &error);
    if (lateBytes > 0) {
        stats_->AddLateBytes(lateBytes);
        Log().debug("Discarded %llu late bytes", static_cast<unsigned long long>(lateBytes));
    }
    if (outcome == SerialDevice::Outcome::Lost)
        LoseDevice(error);
    else if (outcome == SerialDevice::Outcome::NoAnswer)
        Log().debug("No answer to a request of %d bytes", requestLength);
    stats_->RecordRequest(outcome == SerialDevice::Outcome::Answered, outcome == SerialDevice::Outcome::NoAnswer,
                          static_cast<uint64_t>(MonotonicNs() - start));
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
