#pragma once
// A real OpenSSH server for tests and benchmarks: /usr/sbin/sshd on 127.0.0.1 with its default
// algorithms, generated host keys (ed25519 unless asked for others), generated client keys (one
// protected by a passphrase; RSA keys in every form on request) and a temporary configuration, run
// as a child process until the object is dropped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace testutil {

// Runs a program with arguments (no shell), waits, and returns its exit status.
inline int run_program(const std::vector<std::string>& args, const std::filesystem::path& output = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Which keys SshKeys makes beyond the ed25519 ones.
struct SshKeyOptions {
    // The server's host keys, by ssh-keygen type: "ed25519", "ecdsa" (256 bits), "rsa" (3072 bits).
    std::vector<std::string> host_key_types = {"ed25519"};
    // One authorized RSA 3072 key, as ssh-keygen writes it in each of its forms, without and with
    // `passphrase` (see SshKeys::rsa_keys).
    bool rsa_client_keys = false;
};

// Host and client keys made with ssh-keygen in a folder of the caller.
struct SshKeys {
    // A client key file in one of the forms ssh-keygen writes.
    struct KeyFile {
        std::string name;  // "OpenSSH", "PEM with a passphrase", …
        std::filesystem::path path;
        bool locked = false;  // protected by `passphrase`
    };

    std::filesystem::path host_key;        // the server's first key (ed25519 unless told otherwise)
    std::vector<std::filesystem::path> host_keys;  // all of the server's keys
    std::filesystem::path client_key;      // ed25519, no passphrase, authorized
    std::filesystem::path locked_key;      // ed25519 with `passphrase`, authorized
    std::filesystem::path stranger_key;    // ed25519, not authorized
    std::vector<KeyFile> rsa_keys;         // with SshKeyOptions::rsa_client_keys: authorized
    std::filesystem::path authorized_keys;
    std::string passphrase = "correct horse battery";

    explicit SshKeys(const std::filesystem::path& dir, const SshKeyOptions& options = {}) {
        std::filesystem::create_directories(dir);
        for (const auto& type : options.host_key_types) {
            host_keys.push_back(dir / ("host_" + type));
            keygen(host_keys.back(), "", type);
        }
        host_key = host_keys.empty() ? std::filesystem::path() : host_keys.front();
        client_key = dir / "client_ed25519";
        locked_key = dir / "locked_ed25519";
        stranger_key = dir / "stranger_ed25519";
        authorized_keys = dir / "authorized_keys";
        keygen(client_key, "");
        keygen(locked_key, passphrase);
        keygen(stranger_key, "");
        std::vector<std::filesystem::path> authorized = {client_key, locked_key};
        if (options.rsa_client_keys) {
            // One key made once, rewritten in each form: ssh-keygen -p with -m writes the form asked for.
            const auto made = dir / "client_rsa";
            keygen(made, "", "rsa");
            authorized.push_back(made);
            // No -m: ssh-keygen's own form for private keys.
            const std::pair<const char*, const char*> forms[] = {{"OpenSSH", nullptr}, {"PEM", "PEM"}, {"PKCS8", "PKCS8"}};
            for (const auto& [name, form] : forms)
                for (const bool locked : {false, true}) {
                    KeyFile k{std::string(name) + (locked ? " with a passphrase" : ""),
                              dir / (std::string("rsa_") + name + (locked ? "_locked" : "")), locked};
                    std::filesystem::copy_file(made, k.path, std::filesystem::copy_options::overwrite_existing);
                    std::filesystem::permissions(k.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
                    std::vector<std::string> args = {"ssh-keygen", "-q", "-p", "-P", "", "-N", locked ? passphrase : "", "-f",
                                                     k.path.string()};
                    if (form) args.insert(args.begin() + 3, {"-m", form});
                    if (run_program(args) != 0)
                        throw std::runtime_error("ssh-keygen -p failed for " + k.path.string());
                    rsa_keys.push_back(std::move(k));
                }
        }
        std::ofstream out(authorized_keys);
        for (const auto& k : authorized) {
            std::ifstream in(k.string() + ".pub");
            out << in.rdbuf();
        }
    }

private:
    static void keygen(const std::filesystem::path& file, const std::string& passphrase, const std::string& type = "ed25519") {
        std::vector<std::string> args = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "test", "-f", file.string()};
        if (type == "rsa") args.insert(args.begin() + 4, {"-b", "3072"});
        if (type == "ecdsa") args.insert(args.begin() + 4, {"-b", "256"});
        if (run_program(args) != 0) throw std::runtime_error("ssh-keygen failed for " + file.string());
    }
};

struct SshdOptions {
    std::optional<std::string> force_command;  // sshd's ForceCommand
    bool sftp = false;                         // Subsystem sftp internal-sftp
    bool ipv6 = false;                         // also listens on ::1 (same port)
    std::optional<int> login_grace_seconds;    // LoginGraceTime (sshd's own default: 120 s)
};

class Sshd {
public:
    Sshd(const std::filesystem::path& dir, const SshKeys& keys, SshdOptions options = {}) {
        std::filesystem::create_directories(dir);
        if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);  // privilege separation folder
        port_ = free_port();
        config_ = dir / "sshd_config";
        log_ = dir / "sshd.log";
        {
            std::ofstream c(config_);
            c << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
            for (const auto& k : keys.host_keys) c << "HostKey " << k.string() << "\n";
            c << "PidFile none\nAuthorizedKeysFile " << keys.authorized_keys.string()
              << "\nUsePAM no\nStrictModes no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                 "PubkeyAuthentication yes\nPermitRootLogin yes\nMaxStartups 100\n"
                 // Each connection ("Connection from …") and each failed login ("Failed password for …").
                 "LogLevel VERBOSE\n"
                 "PrintMotd no\n"
                 // The login shell runs the forced command; a shell level above one keeps it from
                 // reading the user's interactive start-up files, which can take seconds.
                 "SetEnv SHLVL=1\n";
            if (options.force_command) c << "ForceCommand " << *options.force_command << "\n";
            if (options.sftp) c << "Subsystem sftp internal-sftp\n";
            if (options.ipv6) c << "ListenAddress ::1\n";
            if (options.login_grace_seconds) c << "LoginGraceTime " << *options.login_grace_seconds << "\n";
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            const std::string cfg = config_.string();
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        wait_ready();
    }
    ~Sshd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& log() const { return log_; }
    // The lines of its log holding `text` so far.
    std::size_t log_lines_with(std::string_view text) const {
        std::ifstream in(log_);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
    }
    // The connections sshd is serving now: one child process each, from the connection's start until
    // it ends (also when sshd gives up on a login that took longer than its LoginGraceTime).
    std::size_t connections() const { return connection_ids().size(); }
    // The process of each of those connections: a connection that ended a moment ago may still be
    // here, and one made later has another.
    std::set<pid_t> connection_ids() const {
        std::set<pid_t> ids;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            std::getline(in, stat);
            // "pid (command) state ppid ...": the command may hold spaces and parentheses.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            long ppid = 0;
            if (rest >> state >> ppid && ppid == pid_) ids.insert(static_cast<pid_t>(std::stol(name)));
        }
        return ids;
    }
    // The user sshd lets in: the one running the tests.
    static std::string user() {
        const passwd* p = ::getpwuid(::geteuid());
        return p ? p->pw_name : "root";
    }

private:
    void wait_ready() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("sshd exited; see " + log_.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("sshd did not start; see " + log_.string());
    }

    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::filesystem::path config_, log_;
};

// sshd whose forced command is the stand-in remote command server, with a scenario file the test
// writes and the journal of every line the server received. `ipv6`: also on ::1; `login_grace_seconds`:
// how long sshd lets a connection take to log in.
class DirqSshd {
public:
    explicit DirqSshd(const std::filesystem::path& dirq_binary, bool ipv6 = false,
                      std::optional<int> login_grace_seconds = std::nullopt, const SshKeyOptions& key_options = {})
        : keys_(dir_.path() / "keys", key_options),
          scenario_(dir_.path() / "scenario"),
          journal_(dir_.path() / "journal"),
          sshd_(dir_.path() / "sshd", keys_,
                SshdOptions{dirq_binary.string() + " --scenario " + scenario_.string() + " --journal " +
                                journal_.string(),
                            false, ipv6, login_grace_seconds}) {}

    const SshKeys& keys() const { return keys_; }
    std::uint16_t port() const { return sshd_.port(); }
    const std::filesystem::path& folder() const { return dir_.path(); }
    std::size_t connections() const { return sshd_.connections(); }
    std::set<pid_t> connection_ids() const { return sshd_.connection_ids(); }
    std::size_t log_lines_with(std::string_view text) const { return sshd_.log_lines_with(text); }

    void set_scenario(const std::string& text) { std::ofstream(scenario_, std::ios::trunc) << text; }
    void clear_journal() { std::filesystem::remove(journal_); }
    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::ifstream in(journal_);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

private:
    TempDir dir_;
    SshKeys keys_;
    std::filesystem::path scenario_, journal_;
    Sshd sshd_;
};

}  // namespace testutil
