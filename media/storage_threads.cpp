/*
 * Runs the storage daemon's background threads. OneShotThreads starts named jobs, joins the
 * finished ones whenever a job is started or counted, and joins the rest once it is closed.
 * PeriodicThread repeats a pass at a fixed period. SlotPresenceWatch has one thread that takes
 * slot ids from a shared queue and forwards each valid id to that slot's own thread, which waits
 * for the medium to settle and then calls the initialise callback. Every body runs through
 * RunLogged, so an exception is logged and does not end the process, and a shared_future tells the
 * looping threads when to stop.
 */
#include "media/storage_threads.h"

#include "common/daemon/daemon_thread.h"
#include "common/errors.h"

namespace vorn {
namespace {

// Runs `body`, logging what it throws.
void RunLogged(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        ExceptionHandler(true);
    }
}

// A zero wait only polls the future, so the loops can test for stop between requests without
// blocking.
bool StopAsked(const std::shared_future<void>& stop) {
    return stop.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The names of the slots' own presence threads, by slot id (at most 15
// characters: the kernel keeps no more of a thread's name).
constexpr std::array<const char*, kStorageSlotCount> kSlotPresenceThreads = {"presence_sd1", "presence_sd2",
                                                                              "presence_hdd"};

}  // namespace

OneShotThreads::~OneShotThreads() { JoinAll(); }

bool OneShotThreads::Start(const std::string& name, std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once JoinAll has run, no new thread is started and the caller gets false.
    if (closed_) return false;
    ReapLocked();
    // Each job gets its own done flag. ReapLocked reads it to join only the jobs that have
    // finished, so the mutex is never held across a long join.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = StartThread(name, [body = std::move(body), done] {
        RunLogged(body);
        done->store(true);
    });
    threads_.push_back(Entry{std::move(thread), std::move(done)});
    return true;
}

void OneShotThreads::JoinAll() {
    std::list<Entry> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        // The list is swapped out under the lock and joined outside it, so a running body that
        // calls Start or Running is not blocked behind this join; Start then returns false because
        // closed_ is already set.
        running.swap(threads_);
    }
    for (Entry& entry : running) {
        if (entry.thread.joinable()) entry.thread.join();
    }
}

std::size_t OneShotThreads::Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished jobs are joined first, so the count holds only threads whose body has not yet set
    // its flag.
    ReapLocked();
    return threads_.size();
}

void OneShotThreads::ReapLocked() {
    for (auto entry = threads_.begin(); entry != threads_.end();) {
        if (entry->done->load()) {
            entry->thread.join();
            entry = threads_.erase(entry);
        } else {
            ++entry;
        }
    }
}

PeriodicThread::PeriodicThread(std::string name, std::chrono::milliseconds period, bool firstPassAtOnce,
                               std::function<void()> pass)
    : name_(std::move(name)), period_(period), firstPassAtOnce_(firstPassAtOnce), pass_(std::move(pass)) {}

PeriodicThread::~PeriodicThread() { Join(); }

void PeriodicThread::Start(std::shared_future<void> stop) {
    thread_ = StartThread(name_, [this, stop] { Run(stop); });
}

void PeriodicThread::Join() {
    if (thread_.joinable()) thread_.join();
}

void PeriodicThread::Run(std::shared_future<void> stop) {
    auto next = std::chrono::steady_clock::now();
    // With firstPassAtOnce_ false, the first pass waits one whole period.
    if (!firstPassAtOnce_) next += period_;
    for (;;) {
        // wait_until returns as soon as stop is ready, so a stop ends the loop during a wait; a
        // pass that is already running finishes first.
        if (stop.wait_until(next) == std::future_status::ready) return;
        next += period_;
        RunLogged(pass_);
        // A pass that overran its period does not make the next ones crowd in.
        const auto now = std::chrono::steady_clock::now();
        // With a 1 s period and a pass that took 3 s, next would be 2 s in the past. It is moved
        // to now, so one pass runs at once and the following ones come a period apart, rather than
        // three passes running back to back.
        if (next < now) next = now;
    }
}

SlotPresenceWatch::SlotPresenceWatch(SlotRequestQueue& requests, std::function<void(int)> initialise, Settle settle)
    : requests_(requests), initialise_(std::move(initialise)), settle_(settle) {}

SlotPresenceWatch::~SlotPresenceWatch() { Join(); }

void SlotPresenceWatch::Start(std::shared_future<void> stop) {
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        slotThreads_[slot] = StartThread(kSlotPresenceThreads[slot], [this, slot, stop] { RunSlot(slot, stop); });
    }
    thread_ = StartThread("storage_presence", [this, stop] { Run(stop); });
}

void SlotPresenceWatch::Join() {
    if (thread_.joinable()) {
        // The pushed id only unblocks Pop. The loop then ends only if stop is already ready, so
        // stop must be set before Join.
        requests_.Push(0);  // wakes a thread waiting for a request
        thread_.join();
    }
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
        if (!slotThreads_[slot].joinable()) continue;
        // The slot thread wakes from Pop, and its settle wait returns at once because stop is
        // ready.
        slotRequests_[slot].Push(0);
        slotThreads_[slot].join();
    }
}

void SlotPresenceWatch::Run(std::shared_future<void> stop) {
    while (!StopAsked(stop)) {
        const std::int64_t slot = requests_.Pop();
        // An id that names no slot has no medium to check.
        if (slot < 0 || slot >= static_cast<std::int64_t>(kSlots)) continue;
        slotRequests_[static_cast<std::size_t>(slot)].Push(slot);
    }
}

void SlotPresenceWatch::RunSlot(std::size_t slot, std::shared_future<void> stop) {
    SlotRequestQueue& requests = slotRequests_[slot];
    // The HDD slot waits the disk settle time; the card slots wait the card settle time.
    const auto settle = slot == STORAGE_SLOT_HDD ? settle_.disk : settle_.card;
    while (!StopAsked(stop)) {
        requests.Pop();
        // The settle wait ends early if stop becomes ready, and no initialisation runs after a
        // stop.
        if (stop.wait_for(settle) == std::future_status::ready) return;
        // Requests that came while the medium settled are answered by this
        // initialisation; one that comes during it asks for another.
        requests.Clear();
        RunLogged([&] { initialise_(static_cast<int>(slot)); });
    }
}

}  // namespace vorn
