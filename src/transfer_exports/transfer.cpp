/*
 * Keeps per-file transfer statistics in an insertion-ordered table and converts transfer records
 * to and from JSON. The table stores its items in a tree of 32-way nodes, so copies can share
 * nodes and a change copies only shared nodes on its path. A hash index, which copies can share as
 * well, maps keys to positions. insert first asks the index for the key, then replaces the item
 * there or appends a new one, and keeps a running sum of the expected bytes. The JSON functions
 * leave the format to foundation::json.
 */
#include "transfer_exports/transfer.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "transfer_exports/json_records.hpp"
#include <nlohmann/json.hpp>

namespace transfer_exports {

namespace json = foundation::json;

// ---------------------------------------------------------------- the file table

struct FileStats::Item {
    FileStat stat;
    std::string own_key;  // only when the key differs from the file's path
    bool keyed = false;
    const std::string& key() const noexcept { return keyed ? own_key : stat.file; }
};

// Inner nodes hold children, leaves hold items; never changed once shared.
struct FileStats::Node {
    std::vector<std::shared_ptr<Node>> children;
    std::vector<std::shared_ptr<const Item>> items;
};

// Open addressing over (hash, position); positions only ever added, in order.
struct FileStats::Index {
    struct Slot {
        // Low 32 bits of the key's hash, kept so that grow can place the slots again without
        // reading the keys.
        std::uint32_t hash = 0;
        std::uint32_t position = 0;  // position + 1; 0 marks a free slot
    };
    // Guards slots and count, which tables that share this index read and extend.
    std::mutex m;
    std::vector<Slot> slots;
    std::size_t count = 0;  // the positions 0 .. count-1 are indexed

    void add(std::uint64_t hash, std::size_t position) {
        // Grows before more than half the slots are taken: 64 slots hold 32 positions, and the
        // 33rd makes it 128. The free slots are what ends the probing loops.
        if ((count + 1) * 2 > slots.size()) grow();
        put(static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(position + 1));
        count = position + 1;
    }

private:
    void put(std::uint32_t hash, std::uint32_t position) {
        const std::size_t mask = slots.size() - 1;
        std::size_t at = hash & mask;
        while (slots[at].position != 0) at = (at + 1) & mask;
        slots[at] = {hash, position};
    }
    void grow() {
        std::vector<Slot> old = std::move(slots);
        slots.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
        for (const auto& s : old)
            if (s.position != 0) put(s.hash, s.position);
    }
};

namespace {
constexpr unsigned kBits = 5;
constexpr std::size_t kWidth = std::size_t(1) << kBits;
constexpr std::size_t kMask = kWidth - 1;

std::uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The node itself when nothing else holds it, else a copy of it put in its place.
FileStats::Node& own(std::shared_ptr<FileStats::Node>& node) {
    if (!node) node = std::make_shared<FileStats::Node>();
    else if (node.use_count() != 1) node = std::make_shared<FileStats::Node>(*node);
    return *node;
}
}  // namespace

// Takes five bits of i per level, highest first: with shift_ 5, i = 70 goes to child 2, and item
// then picks slot 6. i must be below size_.
const FileStats::Node& FileStats::leaf_of(std::size_t i) const {
    const Node* node = root_.get();
    for (unsigned shift = shift_; shift > 0; shift -= kBits) node = node->children[(i >> shift) & kMask].get();
    return *node;
}

const FileStats::Item& FileStats::item(std::size_t i) const { return *leaf_of(i).items[i & kMask]; }

FileStats::Entry FileStats::at(std::size_t i) const {
    const Item& it = item(i);
    return {it.key(), it.stat};
}

// Replaces the item at i or, when i equals size_, appends it; i may not be larger. The 33rd item
// (i = 32) finds 32 == 32 << 0, so the single leaf becomes child 0 of a new root and the item goes
// to child 1, slot 0.
void FileStats::assign(std::size_t i, std::shared_ptr<const Item> value) {
    if (i == size_ && root_ && size_ == (kWidth << shift_)) {
        // The tree is full: it becomes the first child of a new root.
        auto top = std::make_shared<Node>();
        top->children.push_back(std::move(root_));
        root_ = std::move(top);
        shift_ += kBits;
    }
    std::shared_ptr<Node>* slot = &root_;
    for (unsigned shift = shift_;; shift -= kBits) {
        Node& node = own(*slot);
        const std::size_t k = (i >> shift) & kMask;
        if (shift == 0) {
            if (k == node.items.size()) node.items.push_back(std::move(value));
            else node.items[k] = std::move(value);
            break;
        }
        if (k == node.children.size()) node.children.emplace_back();
        slot = &node.children[k];
    }
    if (i == size_) ++size_;
}

// Returns size_ for a key that is not there. It does not lock, so the caller must hold the index's
// mutex.
std::size_t FileStats::position_of(std::string_view key, std::uint64_t hash) const {
    if (!index_ || index_->slots.empty()) return size_;
    const auto h = static_cast<std::uint32_t>(hash);
    const std::size_t mask = index_->slots.size() - 1;
    for (std::size_t at = h & mask; index_->slots[at].position != 0; at = (at + 1) & mask) {
        const auto& s = index_->slots[at];
        if (s.hash != h) continue;
        const std::size_t position = s.position - 1;
        // Positions at or past our size were added by another copy: not ours.
        if (position < size_ && item(position).key() == key) return position;
    }
    return size_;
}

void FileStats::index_new_key(std::uint64_t hash) {
    // Called with the shared index locked when it is ours to extend; otherwise a private one.
    index_->add(hash, size_);
}

void FileStats::insert(std::string key, FileStat value) {
    const std::uint64_t hash = key_hash(key);
    auto made = std::make_shared<Item>();
    made->keyed = key != value.file;
    if (made->keyed) made->own_key = std::move(key);
    const std::int64_t expected = value.bytes_expected;
    made->stat = std::move(value);
    {
        std::unique_lock<std::mutex> lock;
        if (index_) lock = std::unique_lock<std::mutex>(index_->m);
        const std::size_t position = position_of(made->key(), hash);
        if (position < size_) {
            // A replacement leaves key and position as they were, so the index needs no change.
            // The sum takes the difference while the old item is still readable: 100 replaced by
            // 250 adds 150.
            lock.unlock();
            bytes_expected_sum_ += expected - item(position).stat.bytes_expected;
            assign(position, std::move(made));
            return;
        }
        if (!index_ || index_->count != size_) {
            // Another copy extended the shared index past us (or there is none yet): ours from here.
            if (lock) lock.unlock();
            // The lock is released before this because replacing index_ may destroy the old index
            // together with its mutex.
            auto fresh = std::make_shared<Index>();
            for (std::size_t i = 0; i < size_; ++i) fresh->add(key_hash(item(i).key()), i);
            index_ = std::move(fresh);
            lock = std::unique_lock<std::mutex>(index_->m);
        }
        // Has to come before assign, which raises size_: the index records the new item at the old
        // size_.
        index_new_key(hash);
    }
    bytes_expected_sum_ += expected;
    assign(size_, std::move(made));
}

// The pointer leads into an item held by the table, so a later insert under the same key may
// invalidate it.
const FileStat* FileStats::find(std::string_view key) const {
    if (!index_) return nullptr;
    std::lock_guard lock(index_->m);
    const std::size_t position = position_of(key, key_hash(key));
    return position < size_ ? &item(position).stat : nullptr;
}

bool operator==(const FileStats& a, const FileStats& b) {
    if (a.size() != b.size()) return false;
    // A shared node is copied before a change, so one root with equal sizes means equal contents.
    // Otherwise order counts too: the same entries inserted in another order compare unequal.
    if (a.root_ == b.root_) return true;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        const auto x = *i;
        const auto y = *j;
        if (x.first != y.first || !(x.second == y.second)) return false;
    }
    return true;
}

FileStats::const_iterator::const_iterator(const FileStats* stats, std::size_t at) : stats_(stats), at_(at) {
    // leaf_of needs a position below size_, so an end iterator looks up no leaf and must not be
    // dereferenced.
    if (at_ < stats_->size_) leaf_ = &stats_->leaf_of(at_);
}

FileStats::Entry FileStats::const_iterator::operator*() const {
    const Item& it = *static_cast<const Node*>(leaf_)->items[at_ & kMask];
    return {it.key(), it.stat};
}

FileStats::const_iterator& FileStats::const_iterator::operator++() {
    ++at_;
    // Leaves hold 32 items, so a new leaf is fetched only at positions such as 32 or 64.
    if ((at_ & kMask) == 0 && at_ < stats_->size_) leaf_ = &stats_->leaf_of(at_);
    return *this;
}

std::string FileStat::serialize() const { return json::write(*this); }

json::Result<FileStats> FileStats::deserialize(std::string_view text) { return json::read<FileStats>(text); }
std::string FileStats::serialize() const { return json::write(*this); }

json::Result<SessionStats> deserialize_session_stats(std::string_view text) { return json::read<SessionStats>(text); }
std::string serialize_session_stats(const SessionStats& stats) { return json::write(stats); }

json::Result<BandwidthRateProperties> BandwidthRateProperties::deserialize(std::string_view text) {
    return json::read<BandwidthRateProperties>(text);
}
std::string BandwidthRateProperties::serialize() const { return json::write(*this); }

json::Result<DesktopSpec> DesktopSpec::deserialize(std::string_view text) { return json::read<DesktopSpec>(text); }
json::Result<DesktopSpec> DesktopSpec::from_value(const nlohmann::json& value) {
    return json::from_value<DesktopSpec>(value);
}
std::string DesktopSpec::serialize() const { return json::write(*this); }
nlohmann::json DesktopSpec::to_value() const { return json::to_value(*this); }

namespace TransferJson {

void serialize_uuid(json::ObjectWriter& object, std::string_view uuid) { object.member("uuid", uuid); }
void serialize_transfer_spec(json::ObjectWriter& object, const TransferSpec& spec) {
    object.member("transfer_spec", spec);
}
void serialize_desktop_settings(json::ObjectWriter& object, const DesktopSpec& desktop) {
    object.member("orvane_desktop_settings", desktop);
}

namespace {
// Returns one member without braces, led by a comma unless it is the first. has_members carries
// over between calls: starting from false, a uuid of "a" gives "uuid":"a", and a spec after it
// starts with ,"transfer_spec": and its value.
template <class T>
std::string member_text(bool& has_members, std::string_view name, const T& value) {
    std::string out;
    if (has_members) out += ',';
    has_members = true;
    json::append_quoted(out, name);
    out += ':';
    json::write_to(out, value);
    return out;
}
}  // namespace

std::string uuid_member(bool& has_members, std::string_view uuid) { return member_text(has_members, "uuid", uuid); }
std::string transfer_spec_member(bool& has_members, const TransferSpec& spec) {
    return member_text(has_members, "transfer_spec", spec);
}
std::string desktop_settings_member(bool& has_members, const DesktopSpec& desktop) {
    return member_text(has_members, "orvane_desktop_settings", desktop);
}

}  // namespace TransferJson

}  // namespace transfer_exports
