#include "TcpConnectionListener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#pragma GCC visibility push(default)  // the host's class keeps the host's visibility
#include "cTarnlog.h"
#pragma GCC visibility pop

namespace {
log4cpp::Category& ListenerLog()
{
    return cTarnlog::getLog("TcpConnectionListener");
}

// How long the destructor lets the woken accept loop end by itself before
// it cancels the listener thread.
constexpr std::chrono::milliseconds kLoopEndGrace(3000);
// Pause after a failed accept: a lasting failure (EMFILE) must not spin a
// core or flood the log; service resumes once accept succeeds again.
constexpr long kAcceptRetryPauseNs = 100L * 1000 * 1000;
constexpr int kListenBacklog = 10;
} // namespace

// Opened first in ClientListenerThread(): marks the loop as active for the
// destructor, and runs it with cancellation disabled except inside accept,
// so that a cancellation never unwinds through a log call.
class ListenerLoopScope {
public:
    explicit ListenerLoopScope(TcpConnectionListener* listener) : listener_(listener)
    {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &savedCancelState_);
        std::lock_guard<std::mutex> lock(listener_->lifeMutex);
        listener_->loopActive = true;
    }
    ~ListenerLoopScope()
    {
        {
            std::lock_guard<std::mutex> lock(listener_->lifeMutex);
            listener_->loopActive = false;
            listener_->lifeCond.notify_all();
        }
        pthread_setcancelstate(savedCancelState_, nullptr);
    }
    ListenerLoopScope(const ListenerLoopScope&) = delete;
    ListenerLoopScope& operator=(const ListenerLoopScope&) = delete;

private:
    TcpConnectionListener* listener_;
    int savedCancelState_ = PTHREAD_CANCEL_ENABLE;
};

TcpConnectionListener::TcpConnectionListener(int listenPort, DaemonObj* daemonObj)
    : self(this),
      listenerThread(0),
      daemon(daemonObj),
      port(listenPort),
      listenSocket(-1),
      clientAddrLen(0),
      serverAddr(),
      clientAddr(),
      running(false),
      loopActive(false),
      listening(false),
      closing(false),
      socketOpen(false)
{
}

void* TcpConnectionListener::ListenerCaller(void* object)
{
    static_cast<TcpConnectionListener*>(object)->ClientListenerThread();
    return nullptr;
}

void TcpConnectionListener::Start()
{
    {
        // Active before the thread exists, so that a destructor that comes
        // early still waits for it.
        std::lock_guard<std::mutex> lock(lifeMutex);
        loopActive = true;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &ListenerCaller, self) != 0) {
        std::lock_guard<std::mutex> lock(lifeMutex);
        loopActive = false;
        lifeCond.notify_all();
        return;
    }
    listenerThread = thread;
    pthread_detach(thread);
}

void TcpConnectionListener::ClientListenerThread()
{
    ListenerLoopScope scope(self);
    if (!SetUpServer()) {
        ListenerLog().error("ClientListener could not be set up");
        return;
    }
    running = true;
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        if (closing)
            return;
        listening = true;
    }
    while (running && !closing)
        WaitForClient();
}

int TcpConnectionListener::SetUpServer()
{
    listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSocket == -1) {
        int socketErrno = errno;
        ListenerLog().error("Error initializing socket %d\n", socketErrno);
        return 0;
    }
    socketOpen = true;
    // A failed setup keeps the number in listenSocket but closes the socket
    // at once; socketOpen makes sure the number is never closed twice.
    auto fail = [this](const char* format) {
        int setupErrno = errno;
        ListenerLog().error(format, setupErrno);
        close(listenSocket);
        socketOpen = false;
        return 0;
    };
    int enable = 1;
    if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) == -1)
        return fail("Error setting options %d\n");
    if (setsockopt(listenSocket, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof enable) == -1)
        return fail("Error setting options %d\n");
    std::memset(&serverAddr, 0, sizeof serverAddr);
    serverAddr.sin_family = AF_INET;
    serverAddr.sin_port = htons(static_cast<uint16_t>(port));
    serverAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listenSocket, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr) == -1)
        return fail("Error binding to socket, make sure nothing else is listening on this port %d\n");
    if (listen(listenSocket, kListenBacklog) == -1)
        return fail("Error listening %d\n");
    clientAddrLen = sizeof(sockaddr_in);
    return 1;
}

void TcpConnectionListener::WaitForClient()
{
    ListenerLog().info("Waiting for a connection");
    int saved;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &saved);
    int accepted = accept4(listenSocket, reinterpret_cast<sockaddr*>(&clientAddr), &clientAddrLen, SOCK_CLOEXEC);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved);
    if (accepted == -1) {
        if (closing)
            return; // woken by the destructor, not a failure
        ListenerLog().info("Failed Connection");
        timespec pause{0, kAcceptRetryPauseNs};
        nanosleep(&pause, nullptr);
        return;
    }
    // glibc keeps inet_ntoa's buffer per thread.
    ListenerLog().info("Received connection from %s", inet_ntoa(clientAddr.sin_addr));  // NOLINT(concurrency-mt-unsafe)

    // Prune: finished clients leave the registry under the lock and are
    // deleted outside it, so Stop() never waits behind a destructor.
    std::list<ConnectedClientObj*> finished;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (auto it = clients.begin(); it != clients.end();) {
            auto next = std::next(it);
            if (!(*it)->running)
                finished.splice(finished.end(), clients, it);
            it = next;
        }
    }
    for (ConnectedClientObj* client : finished)
        delete client;

    // The registry node is allocated before the client starts, so that
    // nothing can fail between its start and its registration.
    std::list<ConnectedClientObj*> entry;
    ConnectedClientObj* client = nullptr;
    try {
        entry.push_back(nullptr);
        client = new ConnectedClientObj(accepted, daemon);
    } catch (...) {
        close(accepted);
        throw;
    }
    client->StartClient();
    entry.front() = client;
    std::lock_guard<std::mutex> lock(clientsMutex);
    clients.splice(clients.end(), entry);
}

void TcpConnectionListener::Stop()
{
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (ConnectedClientObj* client : clients)
            client->running = false;
    }
    running = false;
}

TcpConnectionListener::~TcpConnectionListener()
{
    Stop();
    sleep(1);  // NOLINT(concurrency-mt-unsafe): only the calling thread sleeps
    {
        // Wake the loop out of accept and let it end by itself; cancel the
        // listener thread only if it does not end in time.
        std::unique_lock<std::mutex> lock(lifeMutex);
        closing = true;
        if (listening)
            shutdown(listenSocket, SHUT_RDWR);
        if (loopActive && !lifeCond.wait_for(lock, kLoopEndGrace, [this] { return !loopActive; })) {
            pthread_t thread = listenerThread;
            if (thread != 0)
                pthread_cancel(thread);
            lifeCond.wait(lock, [this] { return !loopActive; });
        }
    }
    // The loop has ended: nothing else touches the registry now.
    for (;;) {
        ConnectedClientObj* client;
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            if (clients.empty())
                break;
            client = clients.front();
            clients.pop_front();
        }
        delete client;
    }
    if (socketOpen) {
        close(listenSocket);
        socketOpen = false;
    }
}
