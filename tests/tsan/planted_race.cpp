// Shows that the ThreadSanitizer runs can see a race inside a parallel loop:
// a plain thread and the loop's bodies write one variable with nothing
// ordering them. Before that, a loop whose data are written before it and
// read after it, in the ordinary way, must pass unreported; so the first
// report, and with halt_on_error the only one, names the planted variable.
// The test expects that report and fails if the run ends without it.
#include <tbb/parallel_for.h>

#include <cstdio>
#include <numeric>
#include <thread>
#include <vector>

int quorel_planted_race_target = 0;

namespace {

[[gnu::noinline]] void write_target(int value) { quorel_planted_race_target = value; }

}  // namespace

int main() {
    std::vector<int> in(1 << 16);
    std::vector<int> out(in.size());
    for (int round = 0; round < 8; ++round) {
        std::iota(in.begin(), in.end(), round);
        tbb::parallel_for(std::size_t{0}, in.size(), [&](std::size_t i) { out[i] = 2 * in[i]; });
        if (std::accumulate(out.begin(), out.end(), 0L) == 0) {
            return 2;
        }
    }
    std::thread outside([] { write_target(-1); });
    tbb::parallel_for(0, 1 << 12, [](int i) { write_target(i); });
    outside.join();
    std::puts("no race reported");
    return 0;
}
