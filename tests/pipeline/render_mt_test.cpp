/*
 * Renders the same twelve jobs on several threads at once and compares the images byte for byte
 * with ones rendered alone beforehand. The expected images are made first, on the main thread; the
 * workers then share the request, its images and the job list for reading and append to their own
 * result list. The main thread compares after the join, so the test itself needs no lock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "fake_families.hpp"
#include "orvanta/render.hpp"

namespace orvanta {
namespace {

using kelvra::Pixel;

// Several renders at once share only the catalog and read the same inputs;
// each must give the result a lone render gives.
TEST(PipelineThreads, ConcurrentRendersMatchALoneRender) {
    const int w = 300;
    const int h = 200;
    Image source(w, h, Pixel{});
    Image mask(w / 3, h / 3, Pixel{});
    for (std::size_t i = 0; i < source.pixels.size(); ++i) {
        const float v = static_cast<float>(i % 97) / 96.0f;
        source.pixels[i] = Pixel{v, 1.0f - v, 0.5f * v, 0.5f + 0.5f * v};
    }
    for (std::size_t i = 0; i < mask.pixels.size(); ++i) mask.pixels[i].a = static_cast<float>(i % 5) / 4.0f;
    fake::reset([](Product, const Request& view, const Settings&) {
        Image out = *view.source;
        for (Pixel& p : out.pixels) p = Pixel{p.g * 2.0f, p.r, p.b + 0.25f, p.a * 0.75f};
        return out;
    });

    struct Job {
        Product product;
        Settings settings;
    };
    std::vector<Job> jobs;
    for (Product product : {Vespira, Mirell, Nestrel, Calvane}) {
        for (int mode : {0, 1, 2}) {
            Settings s;
            s.values = {{"mask_mode", mode}, {"mix", 0.7}, {"mask_rotation", 15.0}};
            jobs.push_back(Job{product, s});
        }
    }
    Request request;
    request.source = &source;
    request.mask = &mask;
    std::vector<Image> expected;
    for (const Job& job : jobs) expected.push_back(render(job.product, request, job.settings));

    const int threads = 4;
    // Sized before the threads start, so the outer vector does not reallocate while a thread
    // appends to its own entry.
    std::vector<std::vector<Image>> results(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t j = 0; j < jobs.size(); ++j) {
                    // Each thread starts at a different job, so that different products and mask
                    // modes tend to run at the same moment instead of the threads moving in step.
                    const std::size_t k = (j + static_cast<std::size_t>(t)) % jobs.size();
                    results[t].push_back(render(jobs[k].product, request, jobs[k].settings));
                }
            }
        });
    }
    for (std::thread& th : pool) th.join();

    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(results[t].size(), 3 * jobs.size());
        for (std::size_t i = 0; i < results[t].size(); ++i) {
            // Undoes the thread's shift. With 12 jobs, thread 2 and i = 23 give j = 11 in the
            // second round, and (11 + 2) % 12 = 1 is the job that was rendered there.
            const Image& want = expected[(i % jobs.size() + static_cast<std::size_t>(t)) % jobs.size()];
            const Image& got = results[t][i];
            ASSERT_EQ(got.pixels.size(), want.pixels.size());
            EXPECT_EQ(std::memcmp(got.pixels.data(), want.pixels.data(), got.pixels.size() * sizeof(Pixel)), 0)
                << t << " " << i;
        }
    }
    fake::reset();
}

}  // namespace
}  // namespace orvanta
