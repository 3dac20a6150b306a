/*
 * Computes noise, dust, cloud, galaxy, twinkle and star colour values once on the calling thread,
 * then repeats the same work on several threads that share one const scene. Each thread appends to
 * its own vector, so no locking is needed. The serial run is the reference for exact comparison
 * once the threads have finished.
 */
#include "products/sky/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "products/sky/scene.hpp"

namespace orvanta {
namespace {

// The scene models are pure: the same point and seed give the same bits on
// every thread, however many evaluate them at once.
TEST(SkyModelsThreads, SameValuesOnEveryThread) {
    Settings settings;
    settings.values["algorithm"] = 2;
    settings.values["vespira_galaxy"] = 1.5;
    const SkyScene scene = skyScene(settings);
    constexpr int kPoints = 300;
    auto evaluate = [&scene](std::vector<double>& out) {
        for (int i = 0; i < kPoints; ++i) {
            const SkyVec d = skyNormalised(SkyVec{std::sin(i * 0.37), std::cos(i * 0.11) * 0.3,
                                                  std::cos(i * 0.37)});
            const SkyVec g = skyGalactic(scene, d);
            double r = 0, gg = 0, b = 0;
            scene.photographicGalaxy(d, r, gg, b);
            out.push_back(skyNoise(SkyVec{d.x * 40, d.y * 40, d.z * 40}, scene.seed));
            out.push_back(scene.measuredDustCoordinates(g, std::asin(g.y)));
            out.push_back(scene.photographicCloudCoordinates(g));
            out.push_back(r + gg + b);
            out.push_back(scintillation(static_cast<std::uint32_t>(i) * 2654435761u, i * 0.1, 1.0,
                                        0.22, 0.02, d));
            out.push_back(stellarColor(3000.0 + i * 40.0, 0.55).b);
        }
    };
    std::vector<double> serial;
    evaluate(serial);
    constexpr int kThreads = 6;
    // Sized before the first thread starts, because the lambdas index into it while running and a
    // later resize would move the elements under them.
    std::vector<std::vector<double>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { evaluate(results[t]); });
    // Joining must come before the checks: a failed ASSERT_EQ returns from the test, and
    // destroying a std::thread that is still joinable terminates the program.
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(results[t].size(), serial.size());
        for (std::size_t i = 0; i < serial.size(); ++i) {
            EXPECT_EQ(results[t][i], serial[i]) << t << " " << i;
        }
    }
}

}  // namespace
}  // namespace orvanta
