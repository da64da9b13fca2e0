#include <csignal>
#include <cstdio>

#include "core/executor.hpp"
#include "telemetry/telemetry.hpp"

int main() {
    OV_INFO("orvane_desktop", "========== Starting Zelmora Orvane for desktop ==========");
    executor::Runtime runtime;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
