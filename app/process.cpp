#include "app/process.hpp"

#include <csignal>

namespace quorel::app {

void prepare_process() {
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace quorel::app
