/*
 * Fans transfer changes out to one queue per subscription, which the subscription's task drains by
 * awaiting ready and then calling take. send and lose hold the shared mutex while they lock each
 * matching queue in turn; code that needs both mutexes takes them in that order. push may
 * overwrite a waiting update, otherwise appends, and turns overflow into a count that take reports
 * as a lag.
 */
#include "rpc_api/activity_channel.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace rpc_api {

using core::executor::detail::WaitList;

struct ActivityChannel::Queue {
    // With a capacity of 0, push would drop each item right after appending it, so the least is 1.
    Queue(std::string app, std::size_t cap) : app_id(std::move(app)), capacity(cap == 0 ? 1 : cap) {}

    const std::string app_id;
    const std::size_t capacity;
    std::mutex m;
    std::deque<TransferActivity> items;
    std::uint64_t head = 0;  // the sequence number of items.front()
    // The sequence number of each transfer's newest waiting item (an entry goes with its item).
    std::unordered_map<std::string, std::uint64_t> newest;
    std::uint64_t missed = 0;
    bool waiting_for_page = false;
    bool closed = false;
    WaitList waiters;

    bool has_news() const { return !items.empty() || missed != 0 || closed; }

    // Under m.
    [[nodiscard]] WaitList::Woken push(const TransferActivity& item) {
        if (closed) return {};
        const bool keyed = !item.transfer_id.empty();
        if (keyed && !waiting_for_page && item.kind == TransferActivity::Kind::TransferUpdated) {
            if (auto it = newest.find(item.transfer_id); it != newest.end()) {
                // Sequence numbers have no gaps, so subtracting head gives the index: with head 5
                // and three items waiting, number 7 is items[2]. As only the newest item is
                // compared, a removal or another status in between prevents a merge.
                auto& waiting = items[it->second - head];
                if (waiting.kind == TransferActivity::Kind::TransferUpdated && waiting.status == item.status) {
                    // The task has been woken for the waiting item already.
                    waiting = item;
                    return {};
                }
            }
        }
        items.push_back(item);
        if (keyed) newest[item.transfer_id] = head + items.size() - 1;
        if (items.size() > capacity) {
            const auto& lost = items.front();
            // The entry goes only if it still names the leaving item; a later item of the same
            // transfer has overwritten it. With capacity 2 and head 0, a third item gets number 2,
            // number 0 leaves and head becomes 1.
            if (auto it = newest.find(lost.transfer_id); it != newest.end() && it->second == head) newest.erase(it);
            items.pop_front();
            ++head;
            ++missed;
        }
        return waiters.take_all();
    }
};

struct ActivityChannel::Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    mutable std::mutex m;
    std::vector<std::shared_ptr<Queue>> queues;
    bool closed = false;
};

ActivityChannel::ActivityChannel(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

ActivityChannel::~ActivityChannel() {
    // Declared before the lock and so destroyed after it; the other way round, tasks would resume
    // under the mutexes that their next calls need.
    std::vector<WaitList::Woken> woken;  // resumed once the locks are released
    {
        std::lock_guard lock(shared_->m);
        shared_->closed = true;
        for (auto& q : shared_->queues) {
            std::lock_guard ql(q->m);
            q->closed = true;
            woken.push_back(q->waiters.take_all());
        }
    }
}

ActivityChannel::Receiver ActivityChannel::subscribe(std::string app_id) {
    auto q = std::make_shared<Queue>(std::move(app_id), shared_->capacity);
    std::lock_guard lock(shared_->m);
    // Read under the mutex the destructor holds while closing, so a queue is either listed in time
    // to be closed there or starts out closed.
    q->closed = shared_->closed;
    shared_->queues.push_back(q);
    return Receiver(shared_, std::move(q));
}

std::size_t ActivityChannel::receiver_count() const {
    std::lock_guard lock(shared_->m);
    return shared_->queues.size();
}

bool ActivityChannel::has_receiver_for(std::string_view app_id) const {
    std::lock_guard lock(shared_->m);
    return std::ranges::any_of(shared_->queues, [&](const auto& q) { return q->app_id == app_id; });
}

std::size_t ActivityChannel::send(const TransferActivity& item) {
    std::vector<WaitList::Woken> woken;  // resumed once the locks are released
    std::lock_guard lock(shared_->m);
    for (auto& q : shared_->queues) {
        if (q->app_id != item.app_id) continue;
        std::lock_guard ql(q->m);
        if (auto w = q->push(item); !w.empty()) woken.push_back(std::move(w));
    }
    return shared_->queues.size();
}

void ActivityChannel::lose(std::string_view app_id, std::uint64_t missed) {
    if (missed == 0) return;
    std::vector<WaitList::Woken> woken;  // resumed once the locks are released
    std::lock_guard lock(shared_->m);
    for (auto& q : shared_->queues) {
        if (q->app_id != app_id) continue;
        std::lock_guard ql(q->m);
        if (q->closed) continue;
        // Joins a lag not yet taken: 2 pending and 3 more are reported as one Lagged of 5. Waiting
        // items stay.
        q->missed += missed;
        if (auto w = q->waiters.take_all(); !w.empty()) woken.push_back(std::move(w));
    }
}

ActivityChannel::Receiver::Receiver(std::shared_ptr<Shared> shared, std::shared_ptr<Queue> queue)
    : shared_(std::move(shared)), q_(std::move(queue)) {}

ActivityChannel::Receiver::~Receiver() {
    // A receiver that was moved from holds null pointers and has nothing to unregister.
    if (!shared_) return;
    std::lock_guard lock(shared_->m);
    std::erase(shared_->queues, q_);
}

ActivityChannel::Taken ActivityChannel::Receiver::take() {
    std::lock_guard lock(q_->m);
    // Items still waiting are left for the next call.
    if (q_->missed != 0) return Lagged{std::exchange(q_->missed, 0)};
    if (!q_->items.empty()) {
        std::vector<TransferActivity> out(std::make_move_iterator(q_->items.begin()), std::make_move_iterator(q_->items.end()));
        // Numbering continues past the taken items: head 4 with three items becomes 7, the number
        // the next push assigns. The entries in newest must go too, as they would now lie below
        // head and give a wrong index.
        q_->head += q_->items.size();
        q_->items.clear();
        q_->newest.clear();
        return out;
    }
    if (q_->closed) return Closed{};
    return std::vector<TransferActivity>{};
}

core::executor::Task<void> ActivityChannel::Receiver::ready() {
    // The coroutine's own reference keeps the queue, with its mutex and waiters, alive during the
    // wait even if the receiver goes.
    auto q = q_;
    auto has_news = [q] { return q->has_news(); };
    co_await q->waiters.wait(q, q->m, std::move(has_news));
}

void ActivityChannel::Receiver::set_waiting_for_page(bool waiting) {
    std::lock_guard lock(q_->m);
    q_->waiting_for_page = waiting;
}

bool ActivityChannel::Receiver::lagged() const {
    std::lock_guard lock(q_->m);
    return q_->missed != 0;
}

}  // namespace rpc_api
