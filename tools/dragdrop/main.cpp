// Stand-in drag-and-drop helper: orvanedragdrop THREAD WINDOW MESSAGE_WINDOW, with the bridge's
// channel as descriptor 3. On start it reports the window registered; it answers the bridge's
// initialisation and clean-up messages; when the browser process (THREAD, a process identifier here)
// ends it reports the exit and ends. Drops come from a script: with ORVANEDRAGDROP_CONTROL_DIR set it
// makes the FIFO <dir>/<THREAD> and reads lines from it:
//   drop PATH            a file dropped on the window (sent as WM_COPYDATA, UTF-16LE)
//   raw HEX              the copy-data payload given as hexadecimal bytes
//   error CAT CTX        a helper error report (numbers, 0x prefix allowed)
//   created HWND | destroyed HWND   window notices
//   big                  an oversized frame (dropped by the bridge)
//   exit                 report the process exit and end
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "drag_drop/drag_drop.hpp"

namespace {

using namespace drag_drop;

bool send_frame(std::uint32_t msg, std::uint64_t w, std::uint64_t l, const std::string& data = {}) {
    auto bytes = encode_frame(Frame{msg, w, l, data});
    return ::send(3, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
}

std::uint64_t number(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 0); }

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    signal(SIGPIPE, SIG_IGN);
    const auto browser = static_cast<pid_t>(number(argv[1]));
    const std::uint64_t window = number(argv[2]);
    send_frame(WM_LINKOR_INFO, INFO_MESSAGE_REGISTER_OK, window);

    int control = -1;
    std::string fifo;
    if (const char* dir = std::getenv("ORVANEDRAGDROP_CONTROL_DIR")) {
        fifo = std::string(dir) + "/" + std::to_string(browser);
        ::mkfifo(fifo.c_str(), 0600);
        control = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // read-write: never sees end of file
    }
    std::string pending;
    while (true) {
        pollfd fds[2] = {{3, POLLIN, 0}, {control, POLLIN, 0}};
        int r = ::poll(fds, control >= 0 ? 2 : 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (!alive(browser)) {
            send_frame(WM_LINKOR_INFO, INFO_MESSAGE_PROCESS_EXIT, static_cast<std::uint64_t>(browser));
            break;
        }
        if (r <= 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[kMaxFrame];
            ssize_t n = ::recv(3, buf, sizeof buf, 0);
            if (n <= 0) break;  // the program is gone
            if (auto f = decode_frame(std::string_view(buf, static_cast<std::size_t>(n)))) {
                if (f->message == WM_LINKOR_INIT_DRAGDROP) send_frame(WM_LINKOR_INFO, INFO_MESSAGE_REGISTER_OK, f->lparam);
                if (f->message == WM_LINKOR_CLEANWINDOW) send_frame(WM_LINKOR_INFO, INFO_MESSAGE_CLEANUP_RECEIVED, 0);
            }
        }
        if (control >= 0 && (fds[1].revents & POLLIN)) {
            char buf[4096];
            ssize_t n = ::read(control, buf, sizeof buf);
            if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            bool done = false;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::istringstream in(line);
                std::string cmd;
                in >> cmd;
                std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : std::string();
                if (cmd == "drop") {
                    send_frame(WM_LINKOR_INFO, INFO_MESSAGE_DROP, 0);
                    send_frame(WM_COPYDATA, window, 0, utf8_to_utf16le(rest) + std::string(2, '\0'));
                } else if (cmd == "raw") {
                    send_frame(WM_COPYDATA, window, 0, from_hex(rest));
                } else if (cmd == "error") {
                    std::string a, b;
                    in >> a >> b;
                    send_frame(WM_LINKOR_ERROR, number(a), number(b));
                } else if (cmd == "created" || cmd == "destroyed") {
                    send_frame(WM_LINKOR_INFO, cmd == "created" ? INFO_MESSAGE_WINDOW_CREATED : INFO_MESSAGE_WINDOW_DESTROYED,
                               number(rest));
                } else if (cmd == "big") {
                    send_frame(WM_COPYDATA, window, 0, std::string(kMaxFrame + 16, 'x'));
                } else if (cmd == "exit") {
                    send_frame(WM_LINKOR_INFO, INFO_MESSAGE_PROCESS_EXIT, static_cast<std::uint64_t>(browser));
                    done = true;
                }
            }
            if (done) break;
        }
    }
    if (!fifo.empty()) ::unlink(fifo.c_str());
    return 0;
}
