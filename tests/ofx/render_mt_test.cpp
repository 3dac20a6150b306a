// Renders of several instances, and of one instance at several times, from
// several host threads at once give exactly what the same renders give one
// after another.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "render_fixture.hpp"

namespace {

using ofxhost::Image;
using ofxhost::Instance;
using ofxrender::Render;

constexpr OfxRectI kFrame{0, 0, 192, 108};  // more than one chunk of the adapters
// The split into halves below also works for an odd count: with 5, integer division gives times 0
// to 1 and 2 to 4.
constexpr int kTimes = 4;

struct Job {
    std::unique_ptr<Instance> fx;
    std::shared_ptr<Image> source;
    std::map<int, std::shared_ptr<Image>> outputs;  // by render time
};

// Call build() once, then freshOutputs() before each set of renders. Worker threads hold
// references into jobs, so the vector must not grow while they run.
class ConcurrentRenders : public Render {
protected:
    // Instances that differ in model, encoding, layout, path, output and inputs.
    void build() {
        struct Variant {
            double algorithm, encoding, backend, output, mix, maskMode;
            int components;
            const char* premultiplication;
            bool mask;
        };
        // The position of a row matters: the cancellation test aborts the even ones (0, 2 and 4)
        // and expects 1 and 3 to finish. Both rows with a mask are therefore among those that
        // finish.
        const Variant variants[] = {
            {0, 0, 0, 0, 1.0, 0, 4, kOfxImageUnPreMultiplied, false},
            {1, 4, 1, 0, 0.7, 1, 4, kOfxImagePreMultiplied, true},
            {1, 6, 0, 1, 1.0, 0, 3, kOfxImageOpaque, false},
            {0, 3, 0, 0, 1.0, 2, 3, kOfxImageOpaque, true},
            {1, 1, 0, 0, 0.0, 0, 4, kOfxImageUnPreMultiplied, false},  // the raw bypass
        };
        for (const Variant& v : variants) {
            Job job;
            job.source = ofxrender::frame(kFrame, v.components, v.premultiplication);
            job.fx = make(job.source);
            // make() has already set algorithm to 0, so this must come after it.
            job.fx->setParam("algorithm", v.algorithm);
            job.fx->setParam("encoding", v.encoding);
            job.fx->setParam("render_backend", v.backend);
            job.fx->setParam("vespira_output", v.output);
            job.fx->setParam("mix", v.mix);
            job.fx->setParam("mask_mode", v.maskMode);
            job.fx->setParam("vespira_twinkle", 0.8);
            if (v.mask) {
                job.fx->clip("Mask").setImage(ofxrender::frame(kFrame, 1));
                job.fx->clip("Mask").rod = {0, 0, 192, 108};
                job.fx->clip("Mask").connect(true);
            }
            // A Job owns its instance through a unique_ptr and can only be moved.
            jobs.push_back(std::move(job));
        }
    }

    // One output image per render time, so that renders of one instance at
    // different times may run at once.
    void freshOutputs(Job& job) {
        job.outputs.clear();
        for (int t = 0; t < kTimes; ++t) {
            auto out = Image::make(kFrame, 4);
            // The output is RGB only for an RGB source with vespira_output 0. Row 3 gets three
            // components, while row 2, also RGB but with vespira_output 1, gets four and is
            // declared unpremultiplied.
            if (job.source->components == 3 && job.fx->param("vespira_output").valueAt(0) == 0.0) {
                out = Image::make(kFrame, 3);
            }
            const std::string premultiplication = job.source->props.string(kOfxImageEffectPropPreMultiplication);
            out->setPremultiplication(job.fx->param("vespira_output").valueAt(0) == 1.0 ? kOfxImageUnPreMultiplied
                                                                                       : premultiplication);
            job.outputs[t] = out;
        }
        job.fx->setOutput(job.outputs[0]);
        // The callback keeps its own copy of the map, so it never touches job.outputs while
        // threads render. The copied pointers share the images, so results still appear in
        // job.outputs. A time outside 0 to kTimes - 1 makes at() throw.
        std::map<int, std::shared_ptr<Image>> byTime = job.outputs;
        job.fx->clip("Output").images = [byTime](OfxTime t) { return byTime.at(static_cast<int>(t)); };
    }

    std::vector<Job> jobs;
};

TEST_F(ConcurrentRenders, MatchSerialRendersBitForBit) {
    build();
    // Serial first.
    std::vector<std::vector<std::vector<unsigned char>>> serial(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        freshOutputs(jobs[j]);
        for (int t = 0; t < kTimes; ++t) {
            ASSERT_EQ(jobs[j].fx->render(t, kFrame), kOfxStatOK);
            serial[j].push_back(ofxrender::bytesOf(*jobs[j].outputs[t]));
        }
    }

    // New images in each round keep results of the serial pass or the previous round from passing
    // as this round's.
    for (int round = 0; round < 2; ++round) {
        for (Job& job : jobs) freshOutputs(job);
        // Workers only count failures, because an ASSERT inside the lambda would leave just that
        // lambda. The check follows on the main thread after the joins.
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        // Every instance on its own thread, and the second half of each
        // instance's times on another thread at the same time.
        for (Job& job : jobs) {
            for (int half = 0; half < 2; ++half) {
                threads.emplace_back([&job, half, &failures] {
                    // With kTimes = 4, half 0 renders times 0 and 1 and half 1 renders 2 and 3,
                    // which makes ten threads for five instances, two on each.
                    for (int t = half * kTimes / 2; t < (half + 1) * kTimes / 2; ++t) {
                        if (job.fx->render(t, kFrame) != kOfxStatOK) ++failures;
                    }
                });
            }
        }
        // Joining comes before any assertion that can return, since destroying a joinable
        // std::thread terminates the process. It also makes the output bytes ready to read.
        for (std::thread& thread : threads) thread.join();
        ASSERT_EQ(failures.load(), 0);
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            for (int t = 0; t < kTimes; ++t) {
                EXPECT_EQ(ofxrender::bytesOf(*jobs[j].outputs[t]), serial[j][static_cast<std::size_t>(t)])
                    << "instance " << j << " at " << t << ", round " << round;
            }
        }
    }
    EXPECT_EQ(host.held(), 0);
}

TEST_F(ConcurrentRenders, CancelledRendersBesideFinishingOnesLeaveThemAlone) {
    build();
    std::vector<std::vector<unsigned char>> serial;
    for (Job& job : jobs) {
        freshOutputs(job);
        ASSERT_EQ(job.fx->render(0, kFrame), kOfxStatOK);
        serial.push_back(ofxrender::bytesOf(*job.outputs[0]));
    }
    for (Job& job : jobs) freshOutputs(job);
    // Every other instance is aborted partway; the rest must not notice.
    for (std::size_t j = 0; j < jobs.size(); j += 2) jobs[j].fx->abortFrom(4);
    std::vector<std::vector<unsigned char>> before;
    // The snapshot has to come after freshOutputs and before the threads start, as it is what an
    // aborted render must leave behind.
    for (Job& job : jobs) before.push_back(ofxrender::bytesOf(*job.outputs[0]));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (Job& job : jobs) {
        threads.emplace_back([&job, &failures] {
            if (job.fx->render(0, kFrame) != kOfxStatOK) ++failures;
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Aborted renders are expected to return kOfxStatOK too, so the status does not tell them from
    // finished ones; the bytes do.
    EXPECT_EQ(failures.load(), 0);
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        // Even instances must still hold their untouched output, and odd ones must match their
        // serial render.
        EXPECT_EQ(ofxrender::bytesOf(*jobs[j].outputs[0]), j % 2 == 0 ? before[j] : serial[j]) << j;
    }
    EXPECT_EQ(host.held(), 0);
}

}  // namespace
