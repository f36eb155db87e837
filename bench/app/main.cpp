// SPDX-License-Identifier: Apache-2.0
// main.cpp
//
// zol_app: runs the diagram editor on the object model and as written by
// hand, interleaved (the order alternates each round), for every drag count
// asked for, and prints each run, the medians and the ratio object model /
// hand-written. Exits with 1 when a run's own checks fail.
//
// usage: zol_app [--drags N[,N...]] [--rounds R] [--shapes S] [--gesture G]
//                [--frame-us F] [--side zol|std|both]
// --frame-us: the UI's frame period (default 1000); 0 lets the UI redraw
// whenever a redraw waits, as often as the document's lock lets it in.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diagram_app.h"

namespace {

struct Options {
    std::vector<std::size_t> drags{10000, 100000};
    int rounds = 3;
    diagram::Scenario scenario;
    std::string side = "both";
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "zol_app: %s\nusage: zol_app [--drags N[,N...]] [--rounds R] [--shapes S] "
                 "[--gesture G] [--frame-us F] [--side zol|std|both]\n",
                 why);
    std::exit(2);
}

std::size_t number(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') usage("not a number");
    return static_cast<std::size_t>(value);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage("an option needs a value");
        const char* value = argv[++i];
        if (arg == "--drags") {
            options.drags.clear();
            std::string list = value;
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                options.drags.push_back(number(list.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        } else if (arg == "--rounds") {
            options.rounds = static_cast<int>(number(value));
        } else if (arg == "--shapes") {
            options.scenario.shapes = number(value);
        } else if (arg == "--gesture") {
            options.scenario.gesture = number(value);
        } else if (arg == "--frame-us") {
            options.scenario.frame = std::chrono::microseconds(number(value));
        } else if (arg == "--side") {
            options.side = value;
            if (options.side != "zol" && options.side != "std" && options.side != "both") {
                usage("--side takes zol, std or both");
            }
        } else {
            usage("unknown option");
        }
    }
    if (options.scenario.shapes == 0) usage("--shapes must be at least 1");
    return options;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
    std::vector<double> drag;
    std::vector<double> undo;
};

bool report(const char* side, int round, const diagram::Outcome& outcome, std::size_t drags,
            Series& into) {
    std::printf(
        "  round %d %-4s drags %9.3f ms (%7.1f ns/drag, %llu redraws)  undo+redo %9.3f ms\n", round,
        side, outcome.dragSeconds * 1e3,
        drags == 0 ? 0.0 : outcome.dragSeconds * 1e9 / static_cast<double>(drags),
        static_cast<unsigned long long>(outcome.redraws), outcome.undoSeconds * 1e3);
    into.drag.push_back(outcome.dragSeconds);
    into.undo.push_back(outcome.undoSeconds);
    for (const auto& failure : outcome.failures)
        std::fprintf(stderr, "  FAILED %s\n", failure.c_str());
    return outcome.failures.empty();
}

}  // namespace

int main(int argc, char** argv) {
    // libstdc++ skips shared_ptr's atomic operations until a second thread has
    // existed; both sides start threads anyway, this makes it so from the first.
    std::thread([] {}).join();
    const Options options = parse(argc, argv);
    const bool zol = options.side != "std";
    const bool hand = options.side != "zol";
    bool ok = true;
    const std::string frame = options.scenario.frame.count() == 0
                                  ? std::string("the UI redraws whenever a redraw waits")
                                  : "the UI redraws at most once a frame of " +
                                        std::to_string(options.scenario.frame.count()) + " us";
    std::printf(
        "diagram editor: %zu shapes with a label each, %s, %s, %d rounds\n",
        options.scenario.shapes,
        options.scenario.gesture == 0
            ? "one gesture merging every drag"
            : ("gestures of " + std::to_string(options.scenario.gesture) + " drags").c_str(),
        frame.c_str(), options.rounds);
    for (std::size_t drags : options.drags) {
        diagram::Scenario scenario = options.scenario;
        scenario.drags = drags;
        Series ours;
        Series theirs;
        std::printf("%zu drags\n", drags);
        for (int round = 1; round <= options.rounds; ++round) {
            // The side that runs first alternates, so neither always meets a warm cache.
            const bool zolFirst = round % 2 == 1;
            for (int turn = 0; turn < 2; ++turn) {
                if (zolFirst == (turn == 0)) {
                    if (zol)
                        ok &= report("zol", round, diagram::runObjectModel(scenario), drags, ours);
                } else {
                    if (hand)
                        ok &=
                            report("std", round, diagram::runHandWritten(scenario), drags, theirs);
                }
            }
        }
        if (zol && hand) {
            const double dz = median(ours.drag), ds = median(theirs.drag);
            const double uz = median(ours.undo), us = median(theirs.undo);
            std::printf("  median   drags zol %.3f ms, std %.3f ms, zol/std %.2f\n", dz * 1e3,
                        ds * 1e3, ds > 0 ? dz / ds : 0.0);
            std::printf("  median   undo+redo zol %.3f ms, std %.3f ms, zol/std %.2f\n", uz * 1e3,
                        us * 1e3, us > 0 ? uz / us : 0.0);
        }
    }
    return ok ? 0 : 1;
}
