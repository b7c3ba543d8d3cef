// Which answer a GET gets from its Accept header, for the headers real clients send.
#include "main/http/accept.h"

#include <gtest/gtest.h>

namespace vg {
namespace {

TEST(Accept, WhatRealClientsGet) {
    struct Case {
        const char* who;
        const char* accept;
        GetKind kind;
    } cases[] = {
        {"no header", "", GetKind::Identity},
        {"curl", "*/*", GetKind::Identity},
        {"a JSON client", "application/json", GetKind::Identity},
        {"Chromium", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
                     "image/webp,image/apng,*/*;q=0.8", GetKind::Page},
        {"Firefox", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
         GetKind::Page},
        {"Prometheus 2.42", "application/openmetrics-text;version=1.0.0,"
                            "application/openmetrics-text;version=0.0.1;q=0.75,"
                            "text/plain;version=0.0.4;q=0.5,*/*;q=0.1", GetKind::OpenMetrics},
        {"an older scraper", "text/plain;version=0.0.4;q=1,*/*;q=0.1", GetKind::Prometheus},
        {"plain text is not the exposition", "text/plain", GetKind::Identity},
        {"a health probe", "application/health+json", GetKind::Health},
        {"weights, not order", "text/html;q=0.2, application/health+json", GetKind::Health},
        {"an excluded type", "text/html;q=0", GetKind::Identity},
        {"letter case", "TEXT/HTML", GetKind::Page},
        {"EventSource", "text/event-stream", GetKind::Stream},
    };
    for (const Case& c : cases) EXPECT_EQ(negotiate(c.accept), c.kind) << c.who;
}

TEST(Accept, ListsATypeOnlyByName) {
    struct Case {
        const char* accept;
        bool listed;
    } cases[] = {
        {"application/x-npy", true},
        {"application/json, Application/X-NPY;q=0.5", true},
        {"application/x-npy; q=0", false},
        {"*/*", false},
        {"application/*", false},
        {"application/x-npy-not", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lists_type(c.accept, "application/x-npy"), c.listed) << c.accept;
    }
}

}  // namespace
}  // namespace vg
