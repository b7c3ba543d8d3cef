#include "main/session/session_probe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace vg {

namespace {

using Clock = std::chrono::steady_clock;

// How long a thread that runs looks waits for the next one before it ends. Longer than the
// usual scrape interval: under Wine starting a thread costs more than a look.
constexpr std::chrono::seconds kIdleLife{120};
// How long looks may stay queued behind busy threads before more are called in.
constexpr std::chrono::milliseconds kTopUp{50};

struct Answer {
    Reach reach = Reach::Failed;
    bool connected = false, trade_allowed = false;
    std::optional<AccountInfo> account;
    std::optional<int32_t> positions;
};

// The looks one caller waits for: a count of those not done yet, so that the caller wakes once
// when the last one is in rather than once per look.
struct Round {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;  // guarded by mu
};

// One look in progress, shared by everyone who waits for it and by the thread that runs it.
struct Pending {
    std::mutex mu;
    bool done = false;  // guarded by mu, as are answer and rounds
    Answer answer;
    std::vector<std::shared_ptr<Round>> rounds;  // waiting for it

    void complete(Answer a) {
        std::vector<std::shared_ptr<Round>> waiting;
        {
            std::lock_guard lock(mu);
            answer = std::move(a);
            done = true;
            waiting.swap(rounds);
        }
        for (const auto& r : waiting) {
            std::lock_guard lock(r->mu);
            if (--r->left == 0) r->cv.notify_all();
        }
    }
};

// Threads that run looks, kept for the next round. A round's looks are queued together and
// taken by up to kAwake threads, each taking the next look as soon as it is done with one: more
// threads at once cost more in wake-ups than they save. A look may hang for the pipe's
// time-out, so whoever waits for looks still queued calls more threads in (top_up) every
// kTopUp: a hung terminal holds up the others that long at most. Never destroyed: a hung look
// may still run while the process exits.
class Askers {
  public:
    static constexpr size_t kAwake = 8;

    void run_all(std::vector<std::function<void()>> tasks) {
        if (tasks.empty()) return;
        {
            std::lock_guard lock(mu_);
            for (auto& t : tasks) tasks_.push_back(std::move(t));
        }
        top_up();
    }

    // Up to kAwake more threads for the looks still queued, woken or started.
    void top_up() {
        size_t wake = 0, start = 0;
        {
            std::lock_guard lock(mu_);
            const size_t want = std::min(tasks_.size(), kAwake);
            wake = std::min(idle_, want);
            start = want - wake;
        }
        for (size_t i = 0; i < wake; ++i) cv_.notify_one();
        for (size_t i = 0; i < start; ++i) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error&) {
                // No thread to be had: the looks wait for one to come free, and their callers'
                // deadline passes meanwhile.
                break;
            }
        }
    }

  private:
    void loop() {
        std::unique_lock lock(mu_);
        while (true) {
            ++idle_;
            const bool got = cv_.wait_for(lock, kIdleLife, [&] { return !tasks_.empty(); });
            --idle_;
            if (!got) return;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;  // guarded by mu_, as is idle_
    size_t idle_ = 0;
};

Askers& askers() {
    static Askers* a = new Askers;
    return *a;
}

Answer ask(PipePool& pool, ProbeDepth depth) {
    Answer a;
    // A look is no caller's call: ending the session does not wait for it (the terminal is
    // killed and its read fails).
    auto lease = pool.checkout_background();
    if (!lease) return a;
    if (auto info = lease->client().terminal_info()) {
        a.reach = Reach::Answered;
        a.connected = info->connected;
        a.trade_allowed = info->trade_allowed;
    }
    if (depth == ProbeDepth::Figures) {
        if (auto acc = lease->client().account_info()) a.account = std::move(*acc);
        if (auto n = lease->client().positions_total()) a.positions = static_cast<int32_t>(*n);
    }
    return a;
}

// The looks in progress by pool and depth. A pool is held by its look, so its address cannot be
// reused by another pool while the look is listed.
class InFlight {
  public:
    // The look at `pool` in progress, or a new one whose work is added to `to_run`.
    std::shared_ptr<Pending> start(const std::shared_ptr<PipePool>& pool, ProbeDepth depth,
                                   std::vector<std::function<void()>>& to_run) {
        std::lock_guard lock(mu_);
        // A look that asks for the figures also answers one that wants the terminal record.
        if (depth == ProbeDepth::Terminal) {
            if (auto it = looks_.find({pool.get(), ProbeDepth::Figures}); it != looks_.end()) {
                return it->second;
            }
        }
        auto& slot = looks_[{pool.get(), depth}];
        if (slot) return slot;
        auto pending = std::make_shared<Pending>();
        slot = pending;
        to_run.emplace_back([this, pool, depth, pending] {
            Answer a = ask(*pool, depth);
            {
                std::lock_guard done(mu_);
                auto it = looks_.find({pool.get(), depth});
                if (it != looks_.end() && it->second == pending) looks_.erase(it);
            }
            pending->complete(std::move(a));
        });
        return pending;
    }

  private:
    std::mutex mu_;
    std::map<std::pair<const PipePool*, ProbeDepth>, std::shared_ptr<Pending>> looks_;  // mu_
};

InFlight& in_flight() {
    static InFlight* f = new InFlight;
    return *f;
}

// The first half of a look, once the watch is read: the look, joined or to be started (its work
// added to `to_run`); null when there is nothing to ask.
std::shared_ptr<Pending> begin(SessionProbe& p, ProbeDepth depth,
                               std::vector<std::function<void()>>& to_run) {
    if (!p.s.pool || (p.watch && !p.watch->serving)) return nullptr;
    return in_flight().start(p.s.pool, depth, to_run);
}

// The second half: what each look said by `until` (a null look: nothing was asked).
void finish(std::vector<SessionProbe*> probes, const std::vector<std::shared_ptr<Pending>>& looks,
            Clock::time_point until) {
    auto round = std::make_shared<Round>();
    for (const auto& look : looks) {
        if (!look) continue;
        std::lock_guard lock(look->mu);
        if (look->done) continue;
        {
            std::lock_guard counting(round->mu);
            ++round->left;
        }
        look->rounds.push_back(round);
    }
    {
        std::unique_lock lock(round->mu);
        while (round->left != 0) {
            const auto next = std::min(until, Clock::now() + kTopUp);
            if (round->cv.wait_until(lock, next, [&] { return round->left == 0; })) break;
            if (Clock::now() >= until) break;
            lock.unlock();
            askers().top_up();
            lock.lock();
        }
    }
    for (size_t i = 0; i < looks.size(); ++i) {
        if (!looks[i]) continue;
        SessionProbe& p = *probes[i];
        std::lock_guard lock(looks[i]->mu);
        if (!looks[i]->done) {
            p.reach = Reach::NotAnswering;
            continue;
        }
        const Answer& a = looks[i]->answer;
        p.reach = a.reach;
        p.connected = a.connected;
        p.trade_allowed = a.trade_allowed;
        p.account = a.account;
        p.positions = a.positions;
    }
}

}  // namespace

SessionProbe probe_session(SessionListing s, ProbeDepth depth, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    SessionProbe p;
    p.s = std::move(s);
    if (p.s.watch) p.watch = p.s.watch->view();
    std::vector<std::function<void()>> to_run;
    std::shared_ptr<Pending> look = begin(p, depth, to_run);
    askers().run_all(std::move(to_run));
    finish({&p}, {look}, until);
    return p;
}

std::vector<SessionProbe> probe_sessions(SessionRegistry& registry, ProbeDepth depth,
                                         std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    std::vector<SessionProbe> out;
    bool watched = false;
    for (SessionListing& s : registry.listing()) {
        SessionProbe& p = out.emplace_back();
        p.s = std::move(s);
        if (p.s.watch) {
            p.watch = p.s.watch->view();
            watched = true;
        }
    }
    // A watch that is seen serving registered its terminal before it said so: the pool listed
    // now is that terminal's, where the first listing may hold the one it replaced.
    if (watched) {
        std::unordered_map<std::string, SessionListing> now;
        for (SessionListing& s : registry.listing()) now.emplace(s.id, std::move(s));
        for (SessionProbe& p : out) {
            if (!p.watch) continue;
            auto it = now.find(p.s.id);
            if (it != now.end() && it->second.watch == p.s.watch) {
                p.s.pool = it->second.pool;
                p.s.pid = it->second.pid;
            }
        }
    }
    std::vector<SessionProbe*> probes;
    std::vector<std::shared_ptr<Pending>> looks;
    std::vector<std::function<void()>> to_run;
    probes.reserve(out.size());
    looks.reserve(out.size());
    for (SessionProbe& p : out) {
        probes.push_back(&p);
        looks.push_back(begin(p, depth, to_run));
    }
    askers().run_all(std::move(to_run));
    finish(std::move(probes), looks, until);
    return out;
}

}  // namespace vg
