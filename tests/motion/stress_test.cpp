// Several threads command one mover at once while its loop runs; run under
// ThreadSanitizer this shows the state is guarded and deliveries are safe.
#include "motion_test_util.hpp"
#include "yolvara/motion/detail/mover_core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <random>
#include <thread>
#include <vector>

namespace yolvara::motion {
namespace {

using detail::_step_joystick;
using detail::_step_route;
using detail::_step_static;
using testing::Rig;
using testing::straight;

// Four threads wait at a latch, then send one mover randomly drawn commands, reads and direct
// calls of its step functions until a shared deadline passes. Because the steps are called from
// these threads while the mover's loop runs, a step can meet another step and not just a command.
// Once the threads are joined, the main thread checks the reported mode and the recorder's counts,
// then shuts the mover down.
TEST(motion_stress, ConcurrentCommandsWhileTheLoopRuns) {
    Rig rig(MoverLoop::run);
    Mover& m = rig.mover;
    std::latch go(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's number, each thread draws the same sequence on every run;
            // the interleaving and the point where it stops still vary.
            std::mt19937 gen(static_cast<unsigned>(t));
            std::uniform_int_distribution<int> pick(0, 11);
            go.wait();
            // The deadline ends this loop, not the count: 100000 rounds hold 1563 sleeps of at
            // least 1 ms, more than the 1200 ms allowed.
            for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
                // Pacing, not waiting for anything: room for the run loop's own
                // steps between bursts of commands.
                if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                switch (pick(gen)) {
                    case 0:
                        m.teleport(41.0 + 0.001 * t, 29.0, i % 2 == 0);
                        break;
                    // Threads 0 to 3 pass 5, 15, 25 and 35 here, and odd threads ask for "loop"
                    // where even ones ask for "pingpong", so competing routes differ.
                    case 1:
                        m.start_route(straight(5, 20.0, 45.0 * t), 5.0 + 10 * t,
                                      t % 2 ? "loop" : "pingpong", i % 3 != 0,
                                      std::vector<double>{5, 6, 7, 8});
                        break;
                    case 2:
                        m.set_speed(3.0 * i);
                        break;
                    case 3:
                        m.pause(i % 2 == 0);
                        break;
                    case 4:
                        // The first argument is not wrapped: i = 10 already passes 370.
                        m.joystick(37.0 * i, i % 4 != 0, 8.0);
                        break;
                    case 5:
                        m.stop();
                        break;
                    case 6:
                        if (i % 50 == 0) m.forget();
                        break;
                    case 7:
                        (void)m.snapshot();
                        break;
                    case 8:
                        (void)m.position();
                        break;
                    case 9:
                        _step_route(m, 0.3);
                        break;
                    case 10:
                        _step_joystick(m, 0.1);
                        break;
                    default:
                        _step_static(m, 0.5);
                        break;
                }
            }
        });
    }
    go.count_down();
    for (auto& th : threads) th.join();

    const auto s = m.snapshot();
    EXPECT_TRUE(s.mode == "idle" || s.mode == "static" || s.mode == "route" ||
                s.mode == "joystick");
    EXPECT_GT(rig.rec->send_count(), 0u);
    EXPECT_GT(rig.rec->update_count(), 0u);
    m.shutdown();
}

}  // namespace
}  // namespace yolvara::motion
