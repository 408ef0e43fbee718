// SPDX-License-Identifier: MIT
// The turn queue on its own, driven by real threads: turns go in rounds
// over the clients and in order of arrival within a round, waiters are
// parked (not spinning) while they wait, a waiter whose
// client is destroyed leaves at once wherever it stands, and the daemon's
// mutex is taken, given up for a client being destroyed, or reported broken.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestKit.h"
#include "TurnQueue.h"

using namespace testkit;
using Clock = std::chrono::steady_clock;

namespace {

// Servicers named by a letter, each a thread that keeps one waiter for its
// life, as a client's request servicer does: at each arrival it waits for a
// turn, holds it until the test lets it go, and leaves. `log` records each
// Enter() as it returns: the letter for a turn, the letter in lower case for
// a waiter that left because its client is being destroyed.
class Servicers {
public:
    ~Servicers()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& entry : servicers_) {
                entry.second.release = true;
                entry.second.quit = true;
            }
        }
        changed_.notify_all();
        for (auto& entry : servicers_) {
            entry.second.deleting = true;
            queue_.Wake(&entry.second);
        }
        for (auto& entry : servicers_)
            entry.second.thread.join();
    }

    // `name` enters the queue: its thread starts, or, if it has had a turn
    // and left it, enters again. Returns once it holds the turn or is parked
    // in the queue.
    void Arrive(char name)
    {
        Servicer& servicer = servicers_[name];
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return servicer.idle; }))
                << name << " still holds or waits for a turn";
            servicer.idle = false;
            ++servicer.arrivals;
        }
        changed_.notify_all();
        if (!servicer.thread.joinable()) {
            servicer.name = name;
            servicer.thread = std::thread([this, &servicer] { Run(servicer); });
        }
        ASSERT_TRUE(WaitUntil([&] {
            pid_t tid = servicer.tid;
            return Holder() == name || (tid != 0 && ThreadState(tid) == 'S' && Entering(servicer));
        })) << name
            << " neither got the turn nor parked";
    }
    // Sets the flag of `name`'s client and wakes it, as its destroyer does.
    void Destroy(char name)
    {
        Flag(name);
        queue_.Wake(&servicers_[name]);
    }
    // Only the flag: the destroyer has not come to the wake yet.
    void Flag(char name) { servicers_[name].deleting = true; }
    // The servicer holding the turn leaves it.
    void Leave()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_NE(holder_, 0) << "nobody holds the turn";
        servicers_[holder_].release = true;
        holder_ = 0;
        changed_.notify_all();
    }
    // `expected` may give several logs, split by '|', where threads that
    // wake together log in either order.
    bool LogBecomes(const std::string& expected)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return ("|" + expected + "|").find("|" + log_ + "|") != std::string::npos; });
    }
    std::string Log()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    // Whether every servicer that is still waiting is parked.
    bool WaitersParked()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : servicers_)
            if (entry.second.entering && ThreadState(entry.second.tid) != 'S')
                return false;
        return true;
    }

private:
    struct Servicer {
        char name = 0;
        std::atomic<pid_t> tid{0};
        std::atomic<bool> deleting{false};
        // Guarded by mutex_: arrivals asked for and taken; in Enter(); done
        // with its last arrival; let go of its turn; to end.
        int arrivals = 0;
        int taken = 0;
        bool entering = false;
        bool idle = true;
        bool release = false;
        bool quit = false;
        std::thread thread;
    };

    char Holder()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return holder_;
    }
    bool Entering(Servicer& servicer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return servicer.entering;
    }

    void Run(Servicer& servicer)
    {
        servicer.tid = static_cast<pid_t>(syscall(SYS_gettid));
        TurnQueue::Waiter waiter(&servicer, servicer.deleting);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return servicer.quit || servicer.arrivals > servicer.taken; });
            if (servicer.arrivals == servicer.taken)
                return;
            ++servicer.taken;
            servicer.entering = true;
            lock.unlock();
            bool granted = queue_.Enter(waiter);
            lock.lock();
            servicer.entering = false;
            log_ += granted ? servicer.name : static_cast<char>(std::tolower(servicer.name));
            if (granted)
                holder_ = servicer.name;
            changed_.notify_all();
            if (granted) {
                changed_.wait(lock, [&] { return servicer.release; });
                servicer.release = false;
                lock.unlock();
                queue_.Leave();
                lock.lock();
            }
            servicer.idle = true;
            changed_.notify_all();
            if (!granted)
                return;  // its client is gone
        }
    }

    TurnQueue queue_;
    std::map<char, Servicer> servicers_;  // filled by the test thread only, before each thread starts
    std::mutex mutex_;                    // guards log_, holder_ and the fields above
    std::condition_variable changed_;
    std::string log_;
    char holder_ = 0;
};

struct Step {
    enum Kind { Arrive, Destroy, Flag, Leave } kind;
    char name;
    const char* logAfter;  // the log once the step has taken effect
};

struct OrderCase {
    const char* name;
    std::vector<Step> steps;
};

}  // namespace

TEST(TurnQueueTest, TurnsGoInRoundsInOrderOfArrivalAndADestroyedWaiterLeavesAtOnce)
{
    using S = Step;
    const OrderCase cases[] = {
        {"first come, first served",
         {{S::Arrive, 'A', "A"},
          {S::Arrive, 'B', "A"},
          {S::Arrive, 'C', "A"},
          {S::Arrive, 'D', "A"},
          {S::Leave, 0, "AB"},
          {S::Leave, 0, "ABC"},
          {S::Leave, 0, "ABCD"},
          {S::Leave, 0, "ABCD"},
          {S::Arrive, 'E', "ABCDE"}}},
        // A client that had its turn in this round comes back at once, as
        // one that pipelines does: it waits behind D, which came later but
        // has not had a turn yet.
        {"a client that had its turn waits for the next round",
         {{S::Arrive, 'A', "A"},
          {S::Arrive, 'B', "A"},
          {S::Arrive, 'C', "A"},
          {S::Leave, 0, "AB"},
          {S::Arrive, 'A', "AB"},
          {S::Arrive, 'D', "AB"},
          {S::Leave, 0, "ABC"},
          {S::Leave, 0, "ABCD"},
          {S::Leave, 0, "ABCDA"}}},
        // Each round in order of arrival; B, back first, opens the next.
        {"the next round begins in its order of arrival",
         {{S::Arrive, 'A', "A"},
          {S::Arrive, 'B', "A"},
          {S::Leave, 0, "AB"},
          {S::Arrive, 'A', "AB"},
          {S::Leave, 0, "ABA"},
          {S::Arrive, 'B', "ABA"},
          {S::Arrive, 'C', "ABA"},
          {S::Leave, 0, "ABAB"},
          {S::Arrive, 'A', "ABAB"},
          {S::Leave, 0, "ABABC"},
          {S::Leave, 0, "ABABCA"}}},
        // With nobody else waiting, a client takes the turn again at once.
        {"a client alone takes turn after turn",
         {{S::Arrive, 'A', "A"}, {S::Leave, 0, "A"}, {S::Arrive, 'A', "AA"}, {S::Leave, 0, "AA"}}},
        // The waiter that the next turn goes to: the turn passes over it.
        {"the front waiter destroyed",
         {{S::Arrive, 'A', "A"},
          {S::Arrive, 'B', "A"},
          {S::Arrive, 'C', "A"},
          {S::Destroy, 'B', "Ab"},
          {S::Leave, 0, "AbC"}}},
        {"a waiter in the middle destroyed",
         {{S::Arrive, 'A', "A"},
          {S::Arrive, 'B', "A"},
          {S::Arrive, 'C', "A"},
          {S::Arrive, 'D', "A"},
          {S::Destroy, 'C', "Ac"},
          {S::Leave, 0, "AcB"},
          {S::Leave, 0, "AcBD"}}},
        // The queue ends empty: the next arrival gets the turn at once.
        {"the only waiter destroyed",
         {{S::Arrive, 'A', "A"},
          {S::Arrive, 'B', "A"},
          {S::Destroy, 'B', "Ab"},
          {S::Leave, 0, "Ab"},
          {S::Arrive, 'C', "AbC"}}},
        // A destroyed waiter leaves while the holder keeps the turn; it does
        // not wait for any call.
        {"every waiter destroyed",
         {{S::Arrive, 'A', "A"},
          {S::Arrive, 'B', "A"},
          {S::Arrive, 'C', "A"},
          {S::Destroy, 'C', "Ac"},
          {S::Destroy, 'B', "Acb"},
          {S::Leave, 0, "Acb"},
          {S::Arrive, 'D', "AcbD"}}},
        // Flagged, but its wake not yet seen: the turn passes over it all
        // the same and goes to the first live waiter.
        {"the front waiter flagged before its wake",
         {{S::Arrive, 'A', "A"},
          {S::Arrive, 'B', "A"},
          {S::Arrive, 'C', "A"},
          {S::Arrive, 'D', "A"},
          {S::Flag, 'B', "A"},
          {S::Flag, 'C', "A"},
          {S::Leave, 0, "AbcD|AcbD|AbDc|AcDb|ADbc|ADcb"}}},
    };
    for (const OrderCase& test : cases) {
        SCOPED_TRACE(test.name);
        Servicers servicers;
        for (const Step& step : test.steps) {
            if (step.kind == Step::Arrive)
                servicers.Arrive(step.name);
            else if (step.kind == Step::Destroy)
                servicers.Destroy(step.name);
            else if (step.kind == Step::Flag)
                servicers.Flag(step.name);
            else
                servicers.Leave();
            EXPECT_TRUE(servicers.LogBecomes(step.logAfter))
                << "after step " << &step - test.steps.data() << ": " << servicers.Log();
            EXPECT_TRUE(servicers.WaitersParked()) << "a waiter is not parked";
        }
    }
}

namespace {

// A robust mutex, as a host may give its daemon, where the system has one.
struct RobustMutex {
    RobustMutex() : robust(InitRobustMutex(&mutex)) {}
    ~RobustMutex() { pthread_mutex_destroy(&mutex); }
    void OwnerDies() { DieHolding(&mutex); }
    pthread_mutex_t mutex;
    const bool robust;
};

struct LockCase {
    const char* name;
    // Prepares the mutex; may start `holder`, which the case joins.
    void (*prepare)(RobustMutex& mutex, std::atomic<bool>& deleting, std::thread& holder);
    TurnQueue::LockResult result;
    int error;  // 0, or the error of a robust mutex
};

// Holds the mutex on another thread for `ms`, then lets it go or, with
// `deleteAfter`, first sets the client's flag.
void HoldFor(RobustMutex& mutex, std::atomic<bool>& deleting, std::thread& holder, int ms, bool deleteAfter)
{
    std::atomic<bool> locked{false};
    holder = std::thread([&mutex, &deleting, &locked, ms, deleteAfter] {
        pthread_mutex_lock(&mutex.mutex);
        locked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (deleteAfter)
            deleting = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(deleteAfter ? 3 * ms : 0));
        pthread_mutex_unlock(&mutex.mutex);
    });
    while (!locked)
        std::this_thread::yield();
}

}  // namespace

TEST(TurnQueueTest, TheDaemonMutexIsTakenGivenUpForADestroyedClientOrReportedBroken)
{
    using R = TurnQueue::LockResult;
    const LockCase cases[] = {
        {"free", [](RobustMutex&, std::atomic<bool>&, std::thread&) {}, R::Locked, 0},
        {"held by a host thread for a while",
         [](RobustMutex& m, std::atomic<bool>& d, std::thread& h) { HoldFor(m, d, h, 120, false); }, R::Locked, 0},
        {"held while the client is destroyed",
         [](RobustMutex& m, std::atomic<bool>& d, std::thread& h) { HoldFor(m, d, h, 120, true); }, R::Deleting, 0},
        {"client destroyed before", [](RobustMutex&, std::atomic<bool>& d, std::thread&) { d = true; }, R::Deleting, 0},
        {"its holder died", [](RobustMutex& m, std::atomic<bool>&, std::thread&) { m.OwnerDies(); }, R::Failed,
         EOWNERDEAD},
        // The death left unrepaired: the mutex is broken for good.
        {"not recoverable",
         [](RobustMutex& m, std::atomic<bool>&, std::thread&) {
             m.OwnerDies();
             if (pthread_mutex_lock(&m.mutex) == EOWNERDEAD)
                 pthread_mutex_unlock(&m.mutex);
         },
         R::Failed, ENOTRECOVERABLE},
    };
    for (const LockCase& test : cases) {
        SCOPED_TRACE(test.name);
        RobustMutex mutex;
        if (test.error != 0 && !mutex.robust) {
            std::cout << "[ skipped  ] " << test.name << ": no robust mutexes here\n";
            continue;
        }
        std::atomic<bool> deleting{false};
        std::thread holder;
        test.prepare(mutex, deleting, holder);
        int error = 0;
        auto started = Clock::now();
        R result = TurnQueue::LockUnlessDeleting(mutex.mutex, deleting, &error);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        EXPECT_EQ(static_cast<int>(result), static_cast<int>(test.result));
        EXPECT_EQ(error, test.error);
        EXPECT_LT(took, 2000 + TimeSlackMs()) << "ms to return";
        if (result == R::Locked)
            pthread_mutex_unlock(&mutex.mutex);
        if (holder.joinable())
            holder.join();
        // Whatever the outcome, the mutex is not left held by this thread.
        int probe = pthread_mutex_trylock(&mutex.mutex);
        EXPECT_NE(probe, EDEADLK);
        EXPECT_NE(probe, EBUSY);
        if (probe == 0 || probe == EOWNERDEAD)
            pthread_mutex_unlock(&mutex.mutex);
    }
}
