// SPDX-License-Identifier: MIT
// tarnbench-handoff: what one hand-over between two threads costs on this
// machine, the unit the service's design spends per request.
//
// A request crosses two queue hand-overs inside the service (receive
// listener -> request servicer -> transmit servicer), each a push onto a
// locked queue that wakes a consumer blocked on its condition variable, and
// with several clients the daemon's mutex passes from one blocked request
// servicer to the next. This measures those three hand-overs between two
// threads, with the receiver asleep each time (as it is between requests):
//   queue_us         push under the queue's mutex, notify while holding it
//   queue_unlocked_us the same, notify after the unlock
//   mutex_us          a pthread mutex released to a thread blocked on it
// Each figure is the median time from the sender's act to the receiver
// running. Output, one line: "queue_us=.. queue_unlocked_us=.. mutex_us=..".

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int64_t NowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void Pause()
{
    // Long enough for the receiver to be asleep again, as between requests.
    timespec pause{0, 200000};
    nanosleep(&pause, nullptr);
}

double MedianUs(std::vector<int64_t>& samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2] / 1000.0;
}

// A push onto a locked queue that wakes its one consumer.
double QueueHandOff(int rounds, bool notifyUnderLock)
{
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<int64_t> queue;  // guarded by mutex; sender pushes, receiver pops
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(rounds));
    std::thread receiver([&] {
        for (int i = 0; i < rounds; ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            while (queue.empty())
                cond.wait(lock);
            int64_t sentAt = queue.front();
            queue.pop_front();
            samples.push_back(NowNs() - sentAt);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        Pause();
        if (notifyUnderLock) {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(NowNs());
            cond.notify_one();
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex);
                queue.push_back(NowNs());
            }
            cond.notify_one();
        }
    }
    receiver.join();
    return MedianUs(samples);
}

// A pthread mutex released by its holder to a thread blocked on it.
double MutexHandOff(int rounds)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int64_t> releasedAt{0};  // written by the holder, read by the waiter
    std::atomic<int> turn{0};            // which round the waiter is in
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(rounds));
    pthread_mutex_lock(&mutex);
    std::thread waiter([&] {
        for (int i = 0; i < rounds; ++i) {
            turn.store(i + 1);
            pthread_mutex_lock(&mutex);  // blocks until the holder releases it
            samples.push_back(NowNs() - releasedAt.load());
            pthread_mutex_unlock(&mutex);
            while (turn.load() != -(i + 1))  // the holder has it again
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        while (turn.load() != i + 1)
            std::this_thread::yield();
        Pause();  // the waiter is blocked in the kernel by now
        releasedAt.store(NowNs());
        pthread_mutex_unlock(&mutex);
        // Take it back once the waiter has measured and released it.
        for (;;) {
            pthread_mutex_lock(&mutex);
            if (samples.size() == static_cast<size_t>(i + 1))
                break;
            pthread_mutex_unlock(&mutex);
            std::this_thread::yield();
        }
        turn.store(-(i + 1));
    }
    waiter.join();
    pthread_mutex_unlock(&mutex);
    return MedianUs(samples);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 2000;
    if (argc == 3 && std::string_view(argv[1]) == "-n")
        rounds = std::max(10, std::atoi(argv[2]));
    else if (argc != 1) {
        std::fprintf(stderr, "usage: tarnbench-handoff [-n ROUNDS]\n");
        return 2;
    }
    double queue = QueueHandOff(rounds, true);
    double queueUnlocked = QueueHandOff(rounds, false);
    double mutex = MutexHandOff(rounds);
    std::printf("queue_us=%.1f queue_unlocked_us=%.1f mutex_us=%.1f rounds=%d\n", queue, queueUnlocked, mutex, rounds);
    return 0;
}
