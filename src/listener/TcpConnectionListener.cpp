// SPDX-License-Identifier: MIT
#include "TcpConnectionListener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>

#include "TurnQueue.h"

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
}  // namespace

// Opened first in ClientListenerThread(): marks the loop as active for the
// destructor, and runs it with cancellation disabled except inside accept,
// so that a cancellation never unwinds through a log call. Lets the loop run
// only once, and not at all once the destructor has begun.
class ListenerLoopScope {
public:
    explicit ListenerLoopScope(TcpConnectionListener* listener) : listener_(listener)
    {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &savedCancelState_);
        std::lock_guard<std::mutex> lock(listener_->lifeMutex);
        if (listener_->loopState != TcpConnectionListener::LoopState::NotEntered)
            return;  // a second run: the first one owns the loop
        if (listener_->closing) {
            // Entered after the destructor began: nothing to do, but the
            // destructor waits for this word before it frees the object.
            listener_->loopState = TcpConnectionListener::LoopState::Ended;
            listener_->lifeCond.notify_all();
            return;
        }
        listener_->loopState = TcpConnectionListener::LoopState::Entered;
        entered_ = true;
    }
    ~ListenerLoopScope()
    {
        if (entered_) {
            std::lock_guard<std::mutex> lock(listener_->lifeMutex);
            listener_->loopState = TcpConnectionListener::LoopState::Ended;
            listener_->lifeCond.notify_all();
        }
        // The object may be gone from here on.
        pthread_setcancelstate(savedCancelState_, nullptr);
    }
    bool Entered() const { return entered_; }
    ListenerLoopScope(const ListenerLoopScope&) = delete;
    ListenerLoopScope& operator=(const ListenerLoopScope&) = delete;

private:
    TcpConnectionListener* listener_;
    int savedCancelState_ = PTHREAD_CANCEL_ENABLE;
    bool entered_ = false;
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
      loopState(LoopState::NotEntered),
      startState(StartState::NotCalled),
      closing(false),
      socketOpen(false),
      turns(new TurnQueue())
{
}

void* TcpConnectionListener::ListenerCaller(void* object)
{
    auto* listener = static_cast<TcpConnectionListener*>(object);
    // Marks Start()'s thread as gone, its last access to the listener, also
    // when it is cancelled in accept.
    struct Done {
        TcpConnectionListener* listener;
        ~Done()
        {
            std::lock_guard<std::mutex> lock(listener->lifeMutex);
            listener->startState = StartState::Left;
            listener->lifeCond.notify_all();
        }
    } done{listener};
    listener->ClientListenerThread();
    return nullptr;
}

void TcpConnectionListener::Start()
{
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        if (startState != StartState::NotCalled || loopState != LoopState::NotEntered || closing)
            return;
        // Before the thread exists, so that a destructor that comes early
        // still waits for it.
        startState = StartState::Creating;
    }
    pthread_t thread;
    int createError = pthread_create(&thread, nullptr, &ListenerCaller, self);
    if (createError != 0) {
        ListenerLog().error("Error creating the listener thread %d\n", createError);
        std::lock_guard<std::mutex> lock(lifeMutex);
        startState = StartState::Failed;
        lifeCond.notify_all();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        // The thread may have been and gone already.
        if (startState == StartState::Creating)
            startState = StartState::Running;
        listenerThread = thread;
    }
    pthread_detach(thread);
}

void TcpConnectionListener::ClientListenerThread()
{
    ListenerLoopScope scope(self);
    if (!scope.Entered())
        return;
    if (!SetUpServer()) {
        ListenerLog().error("ClientListener could not be set up");
        return;
    }
    running = true;
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        if (closing)
            return;
        loopState = LoopState::Listening;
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
        int acceptErrno = errno;
        if (closing)
            return;  // woken by the destructor, not a failure
        ListenerLog().info("Failed Connection");
        ListenerLog().debug("accept failed, errno %d", acceptErrno);
        timespec pause{0, kAcceptRetryPauseNs};
        nanosleep(&pause, nullptr);
        return;
    }
    // glibc keeps inet_ntoa's buffer per thread.
    ListenerLog().info("Received connection from %s", inet_ntoa(clientAddr.sin_addr));  // NOLINT(concurrency-mt-unsafe)

    PruneFinished();

    // The registry node is allocated before the client starts, so that
    // nothing can fail between its start and its registration.
    std::list<ConnectedClientObj*> entry;
    ConnectedClientObj* client = nullptr;
    try {
        entry.push_back(nullptr);
        client = new ConnectedClientObj(accepted, daemon);
    } catch (const std::bad_alloc&) {
        // Out of memory: this connection cannot be served. Like a failed
        // accept, pause so that the loop does not spin, and go on.
        close(accepted);
        ListenerLog().error("Out of memory, connection closed");
        timespec pause{0, kAcceptRetryPauseNs};
        nanosleep(&pause, nullptr);
        return;
    } catch (...) {
        close(accepted);
        throw;
    }
    client->framing = framing;
    client->turns = turns;
    client->StartClient();
    entry.front() = client;
    std::lock_guard<std::mutex> lock(clientsMutex);
    clients.splice(clients.end(), entry);
}

void TcpConnectionListener::PruneFinished()
{
    // Finished clients leave the registry under the lock; nothing is deleted
    // under it, so Stop() never waits behind a destructor.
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
    // Only clients whose threads have all ended are deleted here: deleting
    // one whose handler still runs would hold up every new connection. The
    // others are woken and kept aside, without allocating, until a later
    // prune or the destructor.
    retired.splice(retired.end(), finished);
    for (auto it = retired.begin(); it != retired.end();) {
        auto next = std::next(it);
        ConnectedClientObj* client = *it;
        if (client->ThreadsEnded()) {
            retired.erase(it);
            delete client;
        } else {
            client->BeginDestroy();
        }
        it = next;
    }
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
        // Wake the loop out of accept and wait until it has left the object:
        // a host thread that stored its handle but has not entered the loop
        // yet is waited for too. Only the thread that Start() created is
        // ever cancelled, and only inside accept, if it does not end in time.
        std::unique_lock<std::mutex> lock(lifeMutex);
        closing = true;
        if (loopState == LoopState::Listening)
            shutdown(listenSocket, SHUT_RDWR);
        auto loopActive = [this] { return loopState == LoopState::Entered || loopState == LoopState::Listening; };
        auto loopDone = [&] {
            bool startPending = startState == StartState::Creating || startState == StartState::Running;
            return !loopActive() && !startPending && (listenerThread == 0 || loopState == LoopState::Ended);
        };
        if (!lifeCond.wait_for(lock, kLoopEndGrace, loopDone)) {
            pthread_t thread = listenerThread;
            if (startState == StartState::Running && loopActive() && thread != 0)
                pthread_cancel(thread);
            lifeCond.wait(lock, loopDone);
        }
    }
    // The loop has ended: nothing else changes the registry now. Wake every
    // client at once, then wait for each: the waits overlap, so stopping
    // takes one handler call, not one per client.
    std::list<ConnectedClientObj*> all;
    all.splice(all.end(), retired);
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        all.splice(all.end(), clients);
    }
    for (ConnectedClientObj* client : all)
        if (client != nullptr)
            client->BeginDestroy();
    while (!all.empty()) {
        ConnectedClientObj* client = all.front();
        all.pop_front();
        delete client;
    }
    // Every client has gone: nobody waits for a turn any more.
    delete turns;
    if (socketOpen) {
        close(listenSocket);
        socketOpen = false;
    }
}
