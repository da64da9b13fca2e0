#pragma once
// The server's activity channel: every subscription has a queue of its own that receives the changes
// of its own application's transfers only, as they are sent, whatever its task is doing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/executor.hpp"

namespace rpc_api {

// One item of the activity channel: a change or removal of a transfer, with the notification payload
// already written (or the reason it could not be written).
struct TransferActivity {
    enum class Kind { TransferUpdated, TransferRemoved };
    Kind kind = Kind::TransferUpdated;
    std::string app_id;  // the application the transfer was started under
    // The transfer and its status: a newer update of the same transfer in the same status may take the
    // place of one still waiting to be sent (never when the identifier is empty).
    std::string transfer_id;
    int status = 0;
    std::shared_ptr<const std::expected<std::string, std::string>> payload;
    // The debug rendering of the event (secrets masked), built only when a log line needs it.
    std::function<std::string()> debug;
};

// Sending never waits. A receiver holds at most `capacity` items; when more are waiting the oldest
// are lost and the receiver is told how many once. While its subscription sends promptly, an update
// takes the place of a waiting update of the same transfer in the same status (every change of
// status and the latest figures stay); while the subscription waits for its connection (the page
// reads slowly), every item is kept apart, so a page that stops reading falls `capacity` items behind.
class ActivityChannel {
    struct Shared;
    struct Queue;

public:
    struct Lagged {
        std::uint64_t missed;
    };
    struct Closed {};
    // What a receiver takes at once: the waiting items in order (none: nothing waits), the items it
    // lost, or the channel's end.
    using Taken = std::variant<std::vector<TransferActivity>, Lagged, Closed>;

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        ~Receiver();

        // Without waiting: a lag first, then every waiting item, then the end once the channel is gone.
        Taken take();
        // Completes once there is something to take (a cancelled wait ends at once).
        core::executor::Task<void> ready();
        // Set while the subscription waits for its connection to take a notification.
        void set_waiting_for_page(bool waiting);
        bool lagged() const;

    private:
        friend class ActivityChannel;
        Receiver(std::shared_ptr<Shared> shared, std::shared_ptr<Queue> queue);
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Queue> q_;
    };

    explicit ActivityChannel(std::size_t capacity);
    ~ActivityChannel();  // ends every receiver's reading
    ActivityChannel(const ActivityChannel&) = delete;
    ActivityChannel& operator=(const ActivityChannel&) = delete;

    // A receiver of the items of `app_id` (compared byte for byte) sent from now on.
    Receiver subscribe(std::string app_id);
    std::size_t receiver_count() const;
    bool has_receiver_for(std::string_view app_id) const;
    // Offers the item to the receivers of its application; answers the number of receivers of all
    // applications.
    std::size_t send(const TransferActivity& item);
    // `missed` items of the application were lost before they could be offered: each of its
    // receivers is told so (as a lag) before anything else.
    void lose(std::string_view app_id, std::uint64_t missed);

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace rpc_api
