/*
 * Queues transfer changes for a reader, merging repeated updates and dropping the oldest item when
 * a push exceeds the capacity. A push appends under the lock and takes the waiters to wake; ready
 * waits for an item, a loss or the close, and take then empties everything in one step. Items are
 * numbered consecutively, so a number minus head is the index in the queue.
 */
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "transfer_manager/transfer_manager.hpp"

namespace transfer_manager {

using core::executor::detail::WaitList;

struct ChangeFeed::State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::size_t capacity;  // under m
    std::mutex m;
    std::deque<Item> items;
    std::uint64_t head = 0;  // the sequence number of items.front()
    // The sequence number of each transfer's newest waiting change (an entry goes with its item).
    std::unordered_map<std::string, std::uint64_t> newest;
    std::map<std::string, std::uint64_t> lost;  // per application
    bool closed = false;
    WaitList waiters;
};

ChangeFeed::ChangeFeed(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}

ChangeFeed::Taken ChangeFeed::take() {
    std::lock_guard lock(s_->m);
    Taken out;
    out.items.assign(std::make_move_iterator(s_->items.begin()), std::make_move_iterator(s_->items.end()));
    // Head must advance before the clear so that numbering continues: head 5 with 3 items becomes
    // 8.
    s_->head += s_->items.size();
    s_->items.clear();
    s_->newest.clear();
    out.lost.assign(s_->lost.begin(), s_->lost.end());
    s_->lost.clear();
    out.closed = s_->closed;
    return out;
}

core::executor::Task<void> ChangeFeed::ready() {
    // The coroutine's own reference keeps the state alive if the feed is destroyed during the
    // wait.
    auto s = s_;
    auto has_news = [s] { return !s->items.empty() || !s->lost.empty() || s->closed; };
    co_await s->waiters.wait(s, s->m, std::move(has_news));
}

void ChangeFeed::push(TransferChange::Kind kind, std::shared_ptr<const TransferProperties> transfer) {
    if (!transfer) return;
    WaitList::Woken woken;  // resumed once the lock is released
    std::lock_guard lock(s_->m);
    if (s_->closed) return;
    if (kind == TransferChange::Kind::Updated) {
        if (auto it = s_->newest.find(transfer->id); it != s_->newest.end()) {
            auto& waiting = s_->items[it->second - s_->head];
            if (waiting.kind == TransferChange::Kind::Updated && waiting.transfer->status == transfer->status) {
                waiting.transfer = std::move(transfer);  // the reader was woken for the waiting one already
                return;
            }
        }
    }
    const std::string id = transfer->id;
    s_->items.push_back(Item{kind, std::move(transfer)});
    s_->newest[id] = s_->head + s_->items.size() - 1;
    if (s_->items.size() > s_->capacity) {
        const auto& gone = s_->items.front();
        ++s_->lost[gone.transfer->app_id];
        // The entry goes only if it names the dropped item: with head 5 and entry 7, a later
        // change of this transfer still waits.
        if (auto it = s_->newest.find(gone.transfer->id); it != s_->newest.end() && it->second == s_->head) s_->newest.erase(it);
        s_->items.pop_front();
        ++s_->head;
    }
    woken = s_->waiters.take_all();
}

void ChangeFeed::set_capacity(std::size_t capacity) {
    std::lock_guard lock(s_->m);
    // Nothing is trimmed here: push drops at most one item per call, so a longer queue shrinks
    // only through take.
    s_->capacity = capacity == 0 ? 1 : capacity;
}

void ChangeFeed::close() {
    WaitList::Woken woken;
    std::lock_guard lock(s_->m);
    s_->closed = true;
    woken = s_->waiters.take_all();
}

}  // namespace transfer_manager
