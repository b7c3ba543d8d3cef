#include "main/session/session_probe.h"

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

struct Answer {
    Reach reach = Reach::Failed;
    bool connected = false, trade_allowed = false;
    std::optional<AccountInfo> account;
    std::optional<int32_t> positions;
};

// One look in progress, shared by everyone who waits for it and by the thread that runs it.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu, as is answer
    Answer answer;
};

// Threads that run looks, each look on a thread of its own at once (a look may hang for the
// pipe's time-out), kept for the next round. Never destroyed: a hung look may still run while
// the process exits.
class Askers {
  public:
    void run(std::function<void()> task) {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
        if (idle_ >= tasks_.size()) {
            cv_.notify_one();
            return;
        }
        try {
            std::thread([this] { loop(); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the look waits for one to come free, and its callers' deadline
            // passes meanwhile.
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
    auto lease = pool.checkout();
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
    std::shared_ptr<Pending> start(const std::shared_ptr<PipePool>& pool, ProbeDepth depth) {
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
        askers().run([this, pool, depth, pending] {
            Answer a = ask(*pool, depth);
            {
                std::lock_guard done(mu_);
                auto it = looks_.find({pool.get(), depth});
                if (it != looks_.end() && it->second == pending) looks_.erase(it);
            }
            {
                std::lock_guard done(pending->mu);
                pending->answer = std::move(a);
                pending->done = true;
            }
            pending->cv.notify_all();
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

// The first half of a look: the watch read, and the look started when there is one to make.
std::shared_ptr<Pending> begin(SessionProbe& p, ProbeDepth depth) {
    if (!p.s.pool || (p.watch && !p.watch->serving)) return nullptr;
    return in_flight().start(p.s.pool, depth);
}

// The second half: what the look said by `until`.
void finish(SessionProbe& p, const std::shared_ptr<Pending>& pending, Clock::time_point until) {
    if (!pending) return;
    std::unique_lock lock(pending->mu);
    if (!pending->cv.wait_until(lock, until, [&] { return pending->done; })) {
        p.reach = Reach::NotAnswering;
        return;
    }
    const Answer& a = pending->answer;
    p.reach = a.reach;
    p.connected = a.connected;
    p.trade_allowed = a.trade_allowed;
    p.account = a.account;
    p.positions = a.positions;
}

}  // namespace

SessionProbe probe_session(SessionListing s, ProbeDepth depth, std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    SessionProbe p;
    p.s = std::move(s);
    if (p.s.watch) p.watch = p.s.watch->view();
    finish(p, begin(p, depth), until);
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
    std::vector<std::shared_ptr<Pending>> looks;
    looks.reserve(out.size());
    for (SessionProbe& p : out) looks.push_back(begin(p, depth));
    for (size_t i = 0; i < out.size(); ++i) finish(out[i], looks[i], until);
    return out;
}

}  // namespace vg
